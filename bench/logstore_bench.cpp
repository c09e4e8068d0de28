// The log file as the store: generates a log of the given size (1 GiB by
// default) in a temporary folder for each kind of traffic, then times LoadFile
// (the file is in the page cache, as it just was written), the first append
// after it and the mean of many appends, and prints the peak resident memory
// of the process. Then entries in a colour the log's table lacks, on a disk
// that has room for them but not for the log written afresh. Memory must stay flat however large
// the log; a log written as the program writes it is extended in place at once, while one whose
// body lines hold lone CRs (binary traffic) is written afresh by its first append.
//
// Usage: logstore_bench [MiB]
#include "BenchLog.h"
#include "LogFileLayout.h"
#include "LogMarkup.h"
#include "clsRTF.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>

using namespace BenchLog;

namespace {

struct FullDisk {
    int entries = 0;
    int inFile = 0;
    int tries = 0;
    double meanUs = 0;
    double worstMs = 0;
};

FullDisk NewColourOnFullDisk(clsRTF &doc, const QByteArray &text)
{
    constexpr qint32 newColour = 12632064;
    constexpr qint64 colourEntry = 23; // "\red0\green192\blue192;"
    FullDisk result;
    result.entries = 2000;
    doc.SaveFailed = [&result](const LogSaveProblem &problem) {
        if (problem.kind == LogSaveProblem::Kind::ColorsWaiting)
            ++result.tries;
    };
    const QByteArray line = "\\cf2 " + LogMarkup::Escape(text) + LogFileLayout::CrLf;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    double total = 0;
    double worst = 0;
    const qint64 sizeBefore = QFileInfo(doc.Filename).size();
    for (int i = 0; i < result.entries; ++i) {
        rlimit full = old;
        full.rlim_cur =
            static_cast<rlim_t>(QFileInfo(doc.Filename).size() + line.size() + colourEntry / 2);
        setrlimit(RLIMIT_FSIZE, &full);
        QElapsedTimer timer;
        timer.start();
        doc.AddText(nullptr, newColour, text);
        const double took = static_cast<double>(timer.nsecsElapsed()) / 1e3;
        total += took;
        worst = std::max(worst, took);
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    doc.SaveFailed = nullptr;
    result.inFile = static_cast<int>((QFileInfo(doc.Filename).size() - sizeBefore) / line.size());
    result.meanUs = (total - worst) / (result.entries - 1);
    result.worstMs = worst / 1e3;
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    if (mib < 1) {
        std::fprintf(stderr, "usage: logstore_bench [MiB]\n");
        return 2;
    }
    QTemporaryDir dir;
    QRandomGenerator random(42);
    const QByteArray shortLine = LogMarkup::Escape(Printable(random, 20) + "\r\n");
    const QByteArray longLine = LogMarkup::Escape(Printable(random, 1 << 20));
    const struct {
        const char *name;
        std::function<QByteArray()> line;
    } kinds[] = {
        {"short lines (20 bytes + CR LF)", [&] { return shortLine; }},
        {"long lines (1 MiB, no break)", [&] { return longLine; }},
        {"binary (1 KiB chunks, lone CRs)",
         [&] { return LogMarkup::Escape(Binary(random, 1024)); }},
    };
    std::printf("log size %lld MiB; peak resident memory before: %.1f MiB\n", mib, PeakMiB());
    std::printf("%-34s %9s %13s %15s %9s\n", "traffic", "LoadFile", "first append", "append (mean)",
                "peak RSS");
    for (const auto &kind : kinds) {
        const QString path = dir.filePath(QStringLiteral("Log.rtf"));
        if (!Generate(path, mib << 20, kind.line)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        clsRTF doc;
        QElapsedTimer timer;
        timer.start();
        doc.LoadFile(path);
        const double load = static_cast<double>(timer.nsecsElapsed()) / 1e9;

        timer.start();
        doc.AddText(nullptr, 49152, "the first entry after start-up\r\n");
        const double first = static_cast<double>(timer.nsecsElapsed()) / 1e6;

        constexpr int appends = 100000;
        const QByteArray entry = Printable(random, 100);
        timer.start();
        for (int i = 0; i < appends; ++i)
            doc.AddText(nullptr, 49152, entry);
        const double mean = static_cast<double>(timer.nsecsElapsed()) / 1e3 / appends;

        // A new colour on a disk with room for the entries but not for the log
        // written afresh: before each entry the file may grow by that entry's
        // line only, so every full write fails once it has copied the log.
        // Each entry must still reach the file at about the cost of an append,
        // the full write tried only now and then.
        const FullDisk full = NewColourOnFullDisk(doc, entry);
        std::printf("%-34s %7.3f s %10.1f ms %12.2f us %6.1f MiB\n", kind.name, load, first, mean,
                    PeakMiB());
        std::printf("%-34s %d of %d entries in the file, %d full-write tries; per entry "
                    "%.2f us mean without the tries, worst %.1f ms\n",
                    "  new colour, full disk", full.inFile, full.entries, full.tries, full.meanUs,
                    full.worstMs);
        QFile::remove(path);
    }
    return 0;
}
