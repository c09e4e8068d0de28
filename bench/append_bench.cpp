// Append scaling: entries appended to the log document with the real view, as
// a long session or a large transfer makes them. An entry should cost a few
// microseconds whatever the log already holds, and a repaint what the view
// shows, not what the log holds.
//
// For the first and the last 1000 entries it prints the mean cost of an append
// alone (save and index), the mean cost per entry with the events processed
// after each one (the view's repaints, coalesced to display rate, included),
// and the cost of one repaint of the full view at the end of the log.
//
// Usage: append_bench [entries] [bytes per entry]   (run with QT_QPA_PLATFORM=offscreen)
#include "RtfLogView.h"
#include "clsRTF.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

struct Phase {
    double append = 0;     // µs per entry, the append alone
    double withEvents = 0; // µs per entry, events processed after each
    double repaint = 0;    // ms for one repaint of the full view
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int entries = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;
    const int bytes = argc > 2 ? QByteArray(argv[2]).toInt() : 60;
    constexpr int Measured = 1000;
    if (entries < 2 * Measured || bytes < 2) {
        std::fprintf(stderr, "entries: at least %d; bytes: at least 2\n", 2 * Measured);
        return 2;
    }
    QTemporaryDir dir;
    RtfLogView view;
    view.resize(800, 500);
    view.show();

    clsRTF doc;
    doc.LoadFile(dir.filePath(QStringLiteral("Log.rtf")));
    view.LoadFile(doc.Filename);

    // Printable bytes with one line feed in the middle and CR LF at the end,
    // the two sides' colours alternating, as a text protocol gives them.
    QRandomGenerator random(42);
    QByteArray chunk(bytes, Qt::Uninitialized);
    const auto next = [&] {
        for (char &c : chunk)
            c = static_cast<char>(32 + random.bounded(95));
        chunk[chunk.size() / 2] = '\n';
        chunk[chunk.size() - 2] = '\r';
        chunk[chunk.size() - 1] = '\n';
    };
    QElapsedTimer timer;
    const auto measure = [&](int count) {
        Phase phase;
        qint64 alone = 0;
        timer.start();
        for (int i = 0; i < count; ++i) {
            next();
            const qint64 before = timer.nsecsElapsed();
            doc.AddText(&view, i % 2 ? 49152 : 12632064, chunk);
            alone += timer.nsecsElapsed() - before;
            QCoreApplication::processEvents();
        }
        phase.append = static_cast<double>(alone) / count / 1e3;
        phase.withEvents = static_cast<double>(timer.nsecsElapsed()) / count / 1e3;
        timer.start();
        view.viewport()->repaint();
        phase.repaint = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        return phase;
    };

    const Phase early = measure(Measured);
    for (int i = 2 * Measured; i < entries; ++i) {
        next();
        doc.AddText(&view, i % 2 ? 49152 : 12632064, chunk);
    }
    QCoreApplication::processEvents();
    const Phase late = measure(Measured);

    std::printf("machine: %d cores; %d entries of %d bytes; log file %.1f MiB\n",
                QThread::idealThreadCount(), entries, bytes,
                static_cast<double>(QFileInfo(doc.Filename).size()) / (1 << 20));
    std::printf("%-18s %14s %18s %16s\n", "", "append alone", "with its events", "one repaint");
    std::printf("%-18s %11.1f us %15.1f us %13.2f ms\n", "first 1000", early.append,
                early.withEvents, early.repaint);
    std::printf("%-18s %11.1f us %15.1f us %13.2f ms\n", "last 1000", late.append, late.withEvents,
                late.repaint);
    std::printf("late / early: append %.2f, with events %.2f (goal: about 1)\n",
                late.append / early.append, late.withEvents / early.withEvents);
    return 0;
}
