/*
 * Test helpers: reading and writing whole files, with a failed write failing the test through
 * QTest macros; one event-loop turn; catching a thrown KvError; and a scoped file-size limit.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include <csignal>

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<cannot read " + QFile::encodeName(path) + '>';
    return file.readAll();
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // QVERIFY and QCOMPARE return from this helper on failure, so the caller goes on but the test
    // is marked failed.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void AnotherTurn()
{
    QCoreApplication::processEvents();
}

KvError ErrorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const KvError &error) {
        return error;
    }
    return KvError(0, QStringLiteral("nothing was thrown"));
}

// SIGXFSZ is ignored before the limit is lowered, so a write past it fails with an error instead
// of ending the process; the old handler is kept for the destructor.
FileSizeLimit::FileSizeLimit(rlim_t bytes) : m_handler(std::signal(SIGXFSZ, SIG_IGN))
{
    getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit small = m_old;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_handler);
}
