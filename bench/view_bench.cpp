// The log view with a large log (1 GiB by default), for each kind of traffic
// (short lines, 1 MiB lines without a break, binary):
//
// - newest: the time from LoadFile until the view shows the log's newest
//   entry, against the time until the whole file is indexed (until then the
//   view used to move with the indexing), the longest step the window waited
//   for meanwhile, and whether the view held still;
// - copy: a selection of the log's last 64 MiB of text put on the clipboard
//   as text and as a hex dump, in steps, against the same copy in one go as
//   it used to be made: the time, the longest the window waited, and the
//   memory it took above what the process held before, also as a multiple of
//   the text that lands on the clipboard.
//
// Each case runs in a process of its own, so that its peak memory is its own.
//
// Usage: view_bench [MiB] [newest]   (run with QT_QPA_PLATFORM=offscreen;
// "newest": without the copies)
#include "BenchLog.h"
#include "HexDump.h"
#include "LogMarkup.h"
#include "RtfLogView.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>

using namespace BenchLog;

namespace {

constexpr qint64 SelectionChars = 64 << 20;

double Seconds(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Runs events until done() holds; returns the longest turn of the event loop
// in milliseconds.
double RunUntil(const std::function<bool()> &done)
{
    double longest = 0;
    QElapsedTimer turn;
    while (!done()) {
        turn.start();
        QCoreApplication::processEvents();
        longest = std::max(longest, static_cast<double>(turn.nsecsElapsed()) / 1e6);
    }
    return longest;
}

int Newest(const QString &path)
{
    RtfLogView view;
    view.resize(800, 500);
    view.show();
    // Nothing is painted before the window is on the screen.
    RunUntil([&view] { return view.windowHandle() && view.windowHandle()->isExposed(); });
    QElapsedTimer timer;
    timer.start();
    view.LoadFile(path);
    view.SetSelStart(view.TextLength());
    view.viewport()->repaint();
    const double shown = Seconds(timer);
    const QScrollBar *bar = view.verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    const auto topText = [&view, bar] {
        return view.Units(bar->value(), bar->value()).front().text;
    };
    const QByteArray top = topText();
    bool still = true;
    const double longest = RunUntil([&] {
        if (view.Indexing() && topText() != top)
            still = false;
        return !view.Indexing();
    });
    const double indexed = Seconds(timer);
    view.viewport()->repaint();
    // The same unit at the top once the whole log is shown: it met the
    // preview exactly (a log whose entries end no paragraph is laid out
    // anew at its end).
    const bool same = topText() == top && bar->value() == bar->maximum();
    std::printf("  newest entry shown after %.3f s (at the end: %s); whole log indexed after "
                "%.2f s; longest wait %.1f ms; held still: %s, the same after: %s; peak %.0f MiB\n",
                shown, atEnd ? "yes" : "NO", indexed, longest, still ? "yes" : "NO",
                same ? "yes" : "no", PeakMiB());
    return atEnd && still ? 0 : 1;
}

int Copy(const QString &path, const QByteArray &how)
{
    RtfLogView view;
    view.LoadFile(path);
    RunUntil([&view] { return !view.Indexing(); });
    const qint64 to = view.TextLength();
    const qint64 from = std::max<qint64>(0, to - SelectionChars);
    view.Select(from, to);
    QCoreApplication::processEvents();
    QApplication::clipboard()->clear();
    const double before = ResidentMiB();
    const bool hex = how.endsWith("hex");
    QElapsedTimer timer;
    timer.start();
    double longest = 0;
    if (how.startsWith("stepped")) {
        view.CopySelection(hex ? LogCopy::Form::Hex : LogCopy::Form::Text);
        const double first = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        longest = std::max(first, RunUntil([&view] { return !view.Copying(); }));
    } else {
        // As it used to be: the text gathered at once, turned into a string,
        // handed to the clipboard.
        const QByteArray bytes = view.TextBetween(from, to).toLatin1();
        QApplication::clipboard()->setText(hex ? HexDump(bytes) : QString::fromLatin1(bytes));
        longest = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    }
    const double seconds = Seconds(timer);
    const QMimeData *data = QApplication::clipboard()->mimeData();
    const qint64 copied = data->hasFormat(QStringLiteral("text/plain"))
                              ? data->data(QStringLiteral("text/plain")).size()
                              : 0;
    const double used = PeakMiB() - before;
    std::printf("  %-12s %7.2f s, longest wait %7.1f ms, %7.1f MiB on the clipboard, memory "
                "+%7.1f MiB = %.1f x\n",
                how.constData(), seconds, longest, static_cast<double>(copied) / (1 << 20), used,
                used / (static_cast<double>(copied) / (1 << 20)));
    return 0;
}

int RunChild(const QString &self, const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(self, arguments);
    child.waitForFinished(-1);
    return child.exitCode();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 2 && arguments.at(1) == QStringLiteral("--newest"))
        return Newest(arguments.at(2));
    if (arguments.size() > 3 && arguments.at(1) == QStringLiteral("--copy"))
        return Copy(arguments.at(2), arguments.at(3).toLatin1());

    const qint64 mib = arguments.size() > 1 ? arguments.at(1).toLongLong() : 1024;
    if (mib < 1) {
        std::fprintf(stderr, "usage: view_bench [MiB]\n");
        return 2;
    }
    QTemporaryDir dir;
    QRandomGenerator random(42);
    const QByteArray shortLine = LogMarkup::Escape(Printable(random, 60) + "\r\n");
    const QByteArray longLine = LogMarkup::Escape(Printable(random, 1 << 20));
    const struct {
        const char *name;
        std::function<QByteArray()> line;
        bool copy;
    } kinds[] = {
        {"short lines (60 bytes + CR LF)", [&] { return shortLine; }, true},
        {"long lines (1 MiB, no break)", [&] { return longLine; }, false},
        {"binary (1 KiB chunks)", [&] { return LogMarkup::Escape(Binary(random, 1024)); }, true},
    };
    const QString self = QCoreApplication::applicationFilePath();
    int failed = 0;
    for (const auto &kind : kinds) {
        const QString path = dir.filePath(QStringLiteral("Log.rtf"));
        if (!Generate(path, mib << 20, kind.line)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%lld MiB log, %s:\n", mib, kind.name);
        std::fflush(stdout);
        failed += RunChild(self, {QStringLiteral("--newest"), path});
        if (kind.copy && !arguments.contains(QStringLiteral("newest")))
            for (const char *how : {"stepped-text", "at-once-text", "stepped-hex", "at-once-hex"})
                failed += RunChild(self, {QStringLiteral("--copy"), path, QLatin1String(how)});
        QFile::remove(path);
    }
    return failed > 0 ? 1 : 0;
}
