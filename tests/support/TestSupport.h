#pragma once

#include "KvError.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

#include <sys/resource.h>

// The bytes of the file at path; a file that cannot be read gives a marker
// naming it, so that it never compares equal to an empty file.
QByteArray ReadFile(const QString &path);

// Replaces the file at path with bytes; a failure fails the running test.
void WriteFile(const QString &path, const QByteArray &bytes);

// Lets the event loop turn once. The log checks whether another program
// changed its file once a turn, so a test lets a turn pass after such a change,
// as it happens between two turns in a running program.
void AnotherTurn();

// The KvError that call throws; one numbered 0 when it throws none, so that a
// comparison of the number fails and shows it.
KvError ErrorOf(const std::function<void()> &call);

// The child of parent with that object name and type. A missing child is a
// fault of the test itself: it ends the program with the name.
template <typename T> T *Child(const QObject &parent, const QString &name)
{
    T *child = parent.findChild<T *>(name);
    if (!child)
        qFatal("no child named %s", qPrintable(name));
    return child;
}

template <typename T> T *Child(const QObject &parent, const char *name)
{
    return Child<T>(parent, QString::fromLatin1(name));
}

// Sets the largest file this process may write for as long as it lives, as a
// full disk would stop a write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    void (*m_handler)(int);
    rlimit m_old{};
};
