#pragma once

#include "StepTask.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QSaveFile>
#include <QString>

#include <memory>
#include <optional>

// What stopped a copy: the file it could not read or could not write.
struct CopyFailure {
    QString path;
    bool reading = false;
};

// Copies a log file byte for byte, in steps between events, so that the
// window and the relay go on while a large log is saved. The copy holds the
// file as it was when the copy started, though entries are appended
// meanwhile: an append only rewrites the file's closing bytes, which are read
// at the start, and a log written afresh is a new file, while the copy keeps
// reading the one it opened. The target is replaced only once the copy is
// complete, so a failure or a cancel leaves a file of that name as it was.
class FileCopy : public QObject {
    Q_OBJECT
public:
    explicit FileCopy(QObject *parent = nullptr);

    // Cancels a copy that runs, then copies source to target; a small file
    // is copied when this returns.
    void Start(const QString &source, const QString &target);
    void Cancel();
    bool Running() const { return m_task.Running(); }
    const QString &Target() const { return m_target; }
    // Why the last copy failed; nothing when it was done or cancelled.
    const std::optional<CopyFailure> &Failure() const { return m_failure; }

signals:
    void Progress(int percent);
    // copied: complete under the target's name; false when it failed (see
    // Failure()) or was cancelled.
    void Finished(bool copied);

private:
    bool Step();
    bool ToDisk();
    bool Fail(bool reading);

    StepTask m_task;
    QString m_source;
    QString m_target;
    std::unique_ptr<QFile> m_in;
    std::unique_ptr<QSaveFile> m_out;
    QByteArray m_end; // the closing bytes as they were at the start
    qint64 m_size = 0;
    qint64 m_copied = 0;
    std::optional<CopyFailure> m_failure;
};
