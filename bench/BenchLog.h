#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QString>

#include <functional>

// What the C++ benchmarks share: large logs in the writer's layout, the
// traffic they hold, and the process's memory.
namespace BenchLog {

// A log of at least size bytes whose body lines come from line() (RTF code,
// without \cf and line end), written in blocks as the program would have
// appended them one by one.
bool Generate(const QString &path, qint64 size, const std::function<QByteArray()> &line);
QByteArray Printable(QRandomGenerator &random, qsizetype size);
QByteArray Binary(QRandomGenerator &random, qsizetype size);
// The peak resident memory of this process so far, and what it holds now.
double PeakMiB();
double ResidentMiB();

} // namespace BenchLog
