/*
 * Builds large test logs in the writer's layout, makes random traffic for their lines and reads
 * this process's memory use. Generate writes the prefix with one colour entry, appends lines until
 * the size is reached and closes with the file end.
 */
#include "BenchLog.h"

#include "LogFileLayout.h"

#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

namespace BenchLog {

bool Generate(const QString &path, qint64 size, const std::function<QByteArray()> &line)
{
    ColorList colors;
    colors.Add(LogFileLayout::ColorEntry(0, 192, 0), "49152");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block =
        LogFileLayout::Prefix(LogFileLayout::EmptyHeader, colors) + LogFileLayout::EmptyBody;
    qint64 written = 0;
    // The loop ends once written bytes plus the pending block reach size, so the finished file
    // holds at least size bytes.
    while (written + block.size() < size) {
        block += "\\cf1 " + line() + LogFileLayout::CrLf;
        // Writing in 1 MiB blocks keeps memory bounded whatever size is asked for.
        if (block.size() >= (1 << 20)) {
            if (file.write(block) != block.size())
                return false;
            written += block.size();
            block.clear();
        }
    }
    block += LogFileLayout::FileEnd;
    return file.write(block) == block.size();
}

QByteArray Printable(QRandomGenerator &random, qsizetype size)
{
    QByteArray text(size, Qt::Uninitialized);
    for (char &c : text)
        c = static_cast<char>(32 + random.bounded(95));
    return text;
}

QByteArray Binary(QRandomGenerator &random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = static_cast<char>(random.bounded(256));
    return bytes;
}

double PeakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss counts kilobytes, so dividing by 1024 gives MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double ResidentMiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm is the resident page count; times the page size over 2^20 gives
    // MiB, and 0 when the file is unreadable or short.
    return fields.size() > 1 ? static_cast<double>(fields.at(1).toLongLong()) *
                                   static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20)
                             : 0;
}

} // namespace BenchLog
