// Append scaling: 20,000 entries of 1 KiB into the log document with the real
// view, as a long session or a large transfer makes them. Prints the mean cost
// of an append early (entries 100 to 200) and late (19,900 to 20,000) and their
// ratio: an append should cost what it adds, not what the log already holds.
#include "RtfLogView.h"
#include "clsRTF.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int entries = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    QTemporaryDir dir;
    RtfLogView view;
    view.resize(800, 500);
    view.show();

    clsRTF doc;
    doc.LoadFile(dir.filePath(QStringLiteral("Log.rtf")));
    view.LoadFile(doc.Filename);

    QRandomGenerator random(42);
    QByteArray chunk(1024, Qt::Uninitialized);
    const auto meanMs = [&](int from, int to, int &done) {
        QElapsedTimer timer;
        double total = 0;
        for (; done < to; ++done) {
            for (char &c : chunk)
                c = static_cast<char>(32 + random.bounded(95));
            chunk[512] = '\n';
            timer.start();
            doc.AddText(&view, done % 2 ? 49152 : 12632064, chunk);
            QCoreApplication::processEvents();
            if (done >= from)
                total += static_cast<double>(timer.nsecsElapsed()) / 1e6;
        }
        return total / (to - from);
    };

    int done = 0;
    const double early = meanMs(100, 200, done);
    meanMs(entries - 100, entries - 100, done);
    const double late = meanMs(entries - 100, entries, done);
    std::printf("entries: %d of 1 KiB; log file %.1f MiB\n", entries,
                static_cast<double>(QFileInfo(doc.Filename).size()) / (1 << 20));
    std::printf("mean append, entries 100-200:     %8.3f ms\n", early);
    std::printf("mean append, entries %d-%d: %8.3f ms\n", entries - 100, entries, late);
    std::printf("ratio late/early: %.2f\n", late / early);
    return 0;
}
