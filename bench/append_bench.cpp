// Append scaling: 20,000 entries of 1 KiB into the log document with the real
// view, as a long session or a large transfer makes them. Prints the mean cost
// of an append early (entries 100 to 200) and late (the last 100) and their
// ratio: an append should cost what it adds, not what the log already holds.
// The append (save, render, caret to the end) and the repaint that follows it
// are timed apart, so a layout of the whole log shows wherever it happens.
//
// Usage: append_bench [entries]   (run with QT_QPA_PLATFORM=offscreen)
#include "RtfLogView.h"
#include "clsRTF.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <vector>

namespace {

struct Cost {
    double append = 0; // ms
    double paint = 0;  // ms
};

Cost Mean(const std::vector<Cost> &costs, int from, int to)
{
    Cost mean;
    for (int i = from; i < to; ++i) {
        mean.append += costs[i].append;
        mean.paint += costs[i].paint;
    }
    mean.append /= to - from;
    mean.paint /= to - from;
    return mean;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int entries = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    if (entries < 200) {
        std::fprintf(stderr, "entries: at least 200\n");
        return 2;
    }
    QTemporaryDir dir;
    RtfLogView view;
    view.resize(800, 500);
    view.show();

    clsRTF doc;
    doc.LoadFile(dir.filePath(QStringLiteral("Log.rtf")));
    view.LoadFile(doc.Filename);

    // Printable bytes with one line feed in the middle and no paragraph end,
    // as a text transfer without CR LF gives them: every entry extends one
    // long paragraph. The two colours of the two sides alternate.
    QRandomGenerator random(42);
    QByteArray chunk(1024, Qt::Uninitialized);
    std::vector<Cost> costs(static_cast<size_t>(entries));
    QElapsedTimer timer;
    for (int i = 0; i < entries; ++i) {
        for (char &c : chunk)
            c = static_cast<char>(32 + random.bounded(95));
        chunk[512] = '\n';
        timer.start();
        doc.AddText(&view, i % 2 ? 49152 : 12632064, chunk);
        costs[i].append = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        timer.start();
        QCoreApplication::processEvents();
        costs[i].paint = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    }

    const Cost early = Mean(costs, 100, 200);
    const Cost late = Mean(costs, entries - 100, entries);
    std::printf("machine: %d cores; %d entries of 1 KiB; log file %.1f MiB\n",
                QThread::idealThreadCount(), entries,
                static_cast<double>(QFileInfo(doc.Filename).size()) / (1 << 20));
    std::printf("%-22s %10s %10s %10s\n", "mean per entry", "append", "repaint", "total");
    std::printf("%-22s %10.3f %10.3f %10.3f ms\n", "entries 100-200", early.append, early.paint,
                early.append + early.paint);
    std::printf("%-22s %10.3f %10.3f %10.3f ms\n",
                qPrintable(QStringLiteral("entries %1-%2").arg(entries - 100).arg(entries)),
                late.append, late.paint, late.append + late.paint);
    std::printf("ratio late/early: %.2f (append alone %.2f)\n",
                (late.append + late.paint) / (early.append + early.paint),
                late.append / early.append);
    return 0;
}
