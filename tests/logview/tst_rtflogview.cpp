#include "EntryDetails.h"
#include "HexDump.h"
#include "KvError.h"
#include "LogFindBar.h"
#include "LogMarkup.h"
#include "OleColorConvert.h"
#include "RtfLogView.h"
#include "ShownLog.h"
#include "ShownText.h"
#include "TestSupport.h"
#include "UnitCache.h"
#include "clsRTF.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <cstdio>
#include <random>

namespace {

QString corpus(const char *name)
{
    return QStringLiteral(KELVARK_TEST_DATA "/rtf-corpus/") + QLatin1String(name);
}

// Everything a unit shows, as text, so that two renderings can be compared
// and a difference read.
QString Describe(const std::vector<LogUnit> &units)
{
    QString out;
    for (const LogUnit &unit : units) {
        out += QStringLiteral("@%1 s%2 p%3,%4 ")
                   .arg(unit.first)
                   .arg(static_cast<int>(unit.start))
                   .arg(unit.para.firstIndent)
                   .arg(unit.para.leftIndent);
        for (const LogUnit::Run &run : unit.runs) {
            out += QString::fromLatin1(unit.text.mid(run.start, run.length)) +
                   QStringLiteral("[%1 %2 %3%4%5]")
                       .arg(run.looks.rgb)
                       .arg(QString::fromLatin1(run.looks.font))
                       .arg(run.looks.halfPoints)
                       .arg(run.looks.bold ? QStringLiteral("b") : QString())
                       .arg(run.looks.italic ? QStringLiteral("i") : QString());
        }
        out += unit.endsWithBreak ? QStringLiteral("|\n") : QStringLiteral("\n");
    }
    return out;
}

// A log of at least size bytes of 90-character lines, then the last line.
QByteArray LargeBody(qint64 size, const QByteArray &last)
{
    QByteArray body;
    const QByteArray line = "\\cf1 " + QByteArray(90, 'x') + "\\par \r\n";
    while (body.size() < size)
        body += line;
    return body + "\\cf2 " + last + "\\par \r\n";
}

// A log file in the writer's layout around the given body lines.
QByteArray LogFile(const QByteArray &body)
{
    return "{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}\r\n"
           "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green192\\blue0;}\r\n\r\n"
           "\\f0\\b\\fs20\\fi-284\\li284\r\n" +
           body + "\r\n}\r\n";
}

} // namespace

class tst_RtfLogView : public QObject {
    Q_OBJECT
private slots:
    void loadShowsPlainText();
    void unreadableFileKeepsContent_data();
    void unreadableFileKeepsContent();
    void reloadKeepsCaret();
    void clear();
    void caretIsClampedAndScrolledIntoView();
    void backColor_data();
    void backColor();
    void colourNumbers();
    void geometryInTwips();
    void caretFollowsAppends_data();
    void caretFollowsAppends();
    void appendsEqualFreshRendering();
    void everyUnitFromItsCheckpoint();
    void longLineInPieces();
    void piecesGoOnTheirRow_data();
    void piecesGoOnTheirRow();
    void largeLogIndexedInSlices();
    void newestEntriesShownAtOnce();
    void appendKeepsSelectionAndScroll();
    void viewHoldsStill_data();
    void viewHoldsStill();
    void followingResumes_data();
    void followingResumes();
    void appendThatLeavesATokenOpen();
    void appendThatDoesNotFit_data();
    void appendThatDoesNotFit();
    void continuationLinesHang();
    void newestLinesStayAtTheBottom_data();
    void newestLinesStayAtTheBottom();
    void selectAndCopy();
    void keysMoveTheCaret();
    void caretStepsByCharacters_data();
    void caretStepsByCharacters();
    void mouseSelectsWholeCharacters();
    void copyAllInSteps();
    void copySelectionInSteps_data();
    void copySelectionInSteps();
    void copyAllWhileIndexing();
    void find_data();
    void find();
    void findInALargeLog();
    void findWhileIndexing_data();
    void findWhileIndexing();
    void findBar();
    void findFieldKeepsItsWidth();
    void entryDetails();
    void partCutOffByTheParentStaysEmpty();
    void hexDump_data();
    void hexDump();

private:
    QTemporaryDir m_dir;
};

void tst_RtfLogView::loadShowsPlainText()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    QCOMPARE(view.Text(), QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
    QCOMPARE(view.TextLength(), view.Text().size());

    // A line break is one character, and byte 160 stays itself in the plain text.
    const QString path = m_dir.filePath(QStringLiteral("line.rtf"));
    WriteFile(path, QByteArrayLiteral("{\\rtf1 a\\line b\\'a0c}"));
    view.LoadFile(path);
    QCOMPARE(view.Text(), QStringLiteral("a\nb\u00a0c"));
    QCOMPARE(view.TextLength(), 5);
    QCOMPARE(view.TextBetween(1, 4), QStringLiteral("\nb\u00a0"));
}

void tst_RtfLogView::unreadableFileKeepsContent_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("no-such.rtf"));
    QTest::newRow("a folder") << m_dir.path();
    QTest::newRow("empty path") << QString();
}

void tst_RtfLogView::unreadableFileKeepsContent()
{
    QFETCH(QString, path);
    RtfLogView view;
    view.LoadFile(corpus("colours.rtf"));
    view.SetSelStart(7);
    const QString before = view.Text();

    const KvError error = ErrorOf([&] { view.LoadFile(path); });
    QCOMPARE(error.Number(), ErrNo::FileNotReadable);
    QVERIFY(!error.Description().isEmpty());
    QCOMPARE(view.Text(), before);
    QCOMPARE(view.SelStart(), 7);
}

void tst_RtfLogView::reloadKeepsCaret()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    view.SetSelStart(5);
    view.LoadFile(corpus("colours.rtf"));
    QCOMPARE(view.SelStart(), 5);

    // A shorter file puts the caret at its end.
    view.SetSelStart(view.TextLength());
    view.LoadFile(corpus("empty.rtf"));
    QCOMPARE(view.TextLength(), 0);
    QCOMPARE(view.SelStart(), 0);
}

void tst_RtfLogView::clear()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    view.Select(2, 9);
    view.Clear();
    QCOMPARE(view.Text(), QString());
    QCOMPARE(view.TextLength(), 0);
    QCOMPARE(view.SelStart(), 0);
    QCOMPARE(view.SelEnd(), 0);
    QCOMPARE(view.UnitCount(), 1);
}

void tst_RtfLogView::caretIsClampedAndScrolledIntoView()
{
    RtfLogView view;
    view.resize(200, 80);
    QByteArray body;
    for (int line = 0; line < 200; ++line)
        body += "\\cf1 line " + QByteArray::number(line) + "\\par\r\n";
    const QString path = m_dir.filePath(QStringLiteral("long.rtf"));
    WriteFile(path, "{\\rtf1{\\colortbl ;\\red255\\green0\\blue0;}\r\n" + body + "}\r\n");
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    view.SetSelStart(view.TextLength() + 100);
    QCOMPARE(view.SelStart(), view.TextLength());
    view.viewport()->repaint();
    QVERIFY(bar->value() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    view.SetSelStart(-5);
    QCOMPARE(view.SelStart(), 0);
    view.viewport()->repaint();
    QCOMPARE(bar->value(), 0);

    // The bar moves the view, and the caret stays where it was.
    bar->setValue(bar->maximum() / 2);
    view.viewport()->repaint();
    QCOMPARE(bar->value(), bar->maximum() / 2);
    QCOMPARE(view.SelStart(), 0);
}

void tst_RtfLogView::backColor_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QColor>("shown");
    const QPalette app = QApplication::palette();
    QTest::newRow("button face") << OleColor::ButtonFace << app.color(QPalette::Button);
    QTest::newRow("window background") << OleColor::WindowBackground << app.color(QPalette::Base);
    QTest::newRow("white") << OleColor::White << QColor(Qt::white);
    QTest::newRow("red") << OleColor::Red << QColor(255, 0, 0);
    QTest::newRow("0x00C000") << 49152 << QColor(0, 192, 0);
}

void tst_RtfLogView::backColor()
{
    QFETCH(qint32, value);
    QFETCH(QColor, shown);
    RtfLogView view;
    // From another colour first, so a system colour is not read back from the
    // widget's own changed palette.
    view.SetBackColor(OleColor::Blue);
    view.SetBackColor(value);
    QCOMPARE(view.BackColor(), value);
    QCOMPARE(view.viewport()->palette().color(QPalette::Base), shown);
}

void tst_RtfLogView::colourNumbers()
{
    QCOMPARE(OleColor::FromQColor(QColor(0, 192, 0)), 49152);
    QCOMPARE(OleColor::FromQColor(QColor(0, 0, 255)), OleColor::Blue);
    QCOMPARE(OleColor::FromQColor(QColor(Qt::white)), OleColor::White);
    const QPalette palette;
    QCOMPARE(OleColor::FromQColor(OleColor::ToQColor(0x123456, palette)), 0x123456);
}

void tst_RtfLogView::geometryInTwips()
{
    QWidget parent;
    RtfLogView view(&parent);
    view.SetWidth(3000);
    view.SetHeight(1500);
    view.SetTop(150);
    QCOMPARE(view.size(), QSize(200, 100));
    QCOMPARE(view.y(), 10);
    QCOMPARE(view.Width(), 3000);
    QCOMPARE(view.Height(), 1500);
    QCOMPARE(view.Top(), 150);
    view.SetHeight(-300);
    QCOMPARE(view.Height(), 0);
}

void tst_RtfLogView::caretFollowsAppends_data()
{
    QTest::addColumn<int>("caret"); // -1: at the end
    QTest::addColumn<bool>("follows");
    QTest::newRow("at the end") << -1 << true;
    QTest::newRow("at the start") << 0 << true;
    QTest::newRow("elsewhere") << 4 << false;
}

void tst_RtfLogView::caretFollowsAppends()
{
    QFETCH(int, caret);
    QFETCH(bool, follows);

    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("follow.rtf"));
    log.InitFile();
    RtfLogView view;
    view.LoadFile(log.Filename);
    log.AddParagraph(&view, OleColor::Red, QByteArrayLiteral("Lokale Verbindung aufgebaut"));
    QCOMPARE(view.SelStart(), view.TextLength());

    view.SetSelStart(caret < 0 ? view.TextLength() : caret);
    const qsizetype before = view.TextLength();
    log.AddText(&view, 49152, QByteArrayLiteral("HELO a{b}\r\n"));

    QCOMPARE(view.Text(), QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
    QVERIFY(view.TextLength() > before);
    QCOMPARE(view.SelStart(), follows ? view.TextLength() : caret);
}

// After any sequence of appends, new colours, clears, loads and files changed
// on disk, what the view shows equals a fresh rendering of the file: the whole
// text, and the units of random regions.
void tst_RtfLogView::appendsEqualFreshRendering()
{
    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("appends.rtf"));
    log.InitFile();
    RtfLogView view;
    view.resize(300, 200);
    view.LoadFile(log.Filename);
    const QString other = m_dir.filePath(QStringLiteral("other.rtf"));

    std::mt19937 random(2026);
    const auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n)(random); };
    static const QByteArray pieces[] = {"a",  "b c", "{",    "}",    "\\",   "\r\n",  "\n",
                                        "\r", "*",   "_x_ ", "\xe4", "\xa0", "\\par", " "};
    const auto text = [&] {
        QByteArray t;
        const int size = pick(10) == 0 ? 20000 : pick(40);
        while (t.size() < size)
            t += pieces[pick(static_cast<int>(std::size(pieces)) - 1)];
        return t;
    };
    const qint32 colours[] = {OleColor::Red, 49152, OleColor::Blue, 0x123456};

    for (int step = 0; step < 300; ++step) {
        const int what = pick(40);
        QString done;
        if (what < 30) {
            log.AddText(&view, colours[pick(what < 28 ? 1 : 3)], text());
            done = QStringLiteral("text");
        } else if (what < 34) {
            log.AddParagraph(&view, colours[pick(1)], text());
            done = QStringLiteral("paragraph");
        } else if (what == 34) {
            view.Clear();
            done = QStringLiteral("view cleared");
        } else if (what == 35) {
            log.InitFile();
            view.Clear();
            done = QStringLiteral("log cleared");
        } else if (what == 36) {
            WriteFile(other, ReadFile(log.Filename));
            log.LoadFile(other);
            view.LoadFile(other);
            done = QStringLiteral("another file loaded");
        } else if (what == 37) {
            // Another program changes the file between two appends.
            QByteArray changed = ReadFile(log.Filename);
            changed[changed.size() - 8] = 'X';
            WriteFile(log.Filename, changed);
            AnotherTurn();
            done = QStringLiteral("file changed on disk");
        } else if (what == 38) {
            WriteFile(log.Filename, ReadFile(log.Filename) + "junk");
            AnotherTurn();
            done = QStringLiteral("file grown on disk");
        } else {
            const FileSizeLimit limit(ReadFile(log.Filename).size() + 10);
            log.AddText(&view, OleColor::Red, QByteArray(500, 'x'));
            done = QStringLiteral("a failed save");
        }

        RtfLogView fresh;
        fresh.LoadFile(log.Filename);
        const QString where = QStringLiteral("step %1 (%2)").arg(step).arg(done);
        if (view.Text() != fresh.Text() && done != QStringLiteral("view cleared") &&
            !done.startsWith(QStringLiteral("file ")))
            QFAIL(qPrintable(where + QStringLiteral(": text differs")));
        if (done == QStringLiteral("view cleared") || done.startsWith(QStringLiteral("file ")))
            continue; // shown again by the next append
        QVERIFY2(view.UnitCount() == fresh.UnitCount(),
                 qPrintable(where + QStringLiteral(": %1 units, fresh %2")
                                        .arg(view.UnitCount())
                                        .arg(fresh.UnitCount())));
        const qint64 first = pick(static_cast<int>(view.UnitCount() - 1));
        const qint64 last = std::min<qint64>(view.UnitCount() - 1, first + pick(20));
        if (Describe(view.Units(first, last)) != Describe(fresh.Units(first, last)))
            QFAIL(
                qPrintable(where + QStringLiteral(": units %1 to %2 differ").arg(first).arg(last)));
        QCOMPARE(view.SelStart(), view.TextLength());
    }
}

// Each unit rendered on its own, from the nearest checkpoint, equals the same
// unit rendered in one pass from the start of the file.
void tst_RtfLogView::everyUnitFromItsCheckpoint()
{
    QByteArray body;
    std::mt19937 random(11);
    for (int line = 0; line < 3000; ++line) {
        const int shape = std::uniform_int_distribution<int>(0, 9)(random);
        body += "\\cf" + QByteArray::number(1 + line % 2) + ' ';
        if (shape == 0)
            body += QByteArray(9000, 'w') + "\\par \r\n"; // longer than a unit
        else if (shape == 1)
            body += "{\\i group " + QByteArray::number(line) + "}\\line\r\n";
        else if (shape == 2)
            body += "\\'e4\\{\\}\\\\ \\f1\\fs25 big\\f0\\fs20 \r\n";
        else
            body += "line " + QByteArray::number(line) + "\\par \r\n";
    }
    const QString path = m_dir.filePath(QStringLiteral("checkpoints.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.LoadFile(path);
    const std::vector<LogUnit> all = view.Units(0, view.UnitCount() - 1);
    QCOMPARE(qint64(all.size()), view.UnitCount());
    QVERIFY(view.UnitCount() > 3000);
    for (qint64 u = 0; u < view.UnitCount(); u += 1 + u % 7) {
        const std::vector<LogUnit> one = view.Units(u, u);
        QCOMPARE(one.size(), size_t(1));
        if (Describe(one) != Describe({all[static_cast<size_t>(u)]}))
            QFAIL(qPrintable(QStringLiteral("unit %1 differs").arg(u)));
    }
    // Positions add up: each unit starts where the one before ends.
    for (size_t u = 1; u < all.size(); ++u)
        QCOMPARE(all[u].first, all[u - 1].first + all[u - 1].Length());
    QCOMPARE(all.back().first + all.back().Length(), view.TextLength());
}

// A line without breaks is cut into pieces of a few KiB: appending to it adds
// pieces, and the text and positions stay those of one line.
void tst_RtfLogView::longLineInPieces()
{
    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("long-line.rtf"));
    log.InitFile();
    RtfLogView view;
    view.resize(300, 200);
    view.LoadFile(log.Filename);
    QByteArray sent;
    for (int chunk = 0; chunk < 40; ++chunk) {
        const QByteArray data = QByteArray(10000 + chunk, static_cast<char>('a' + chunk % 26));
        log.AddText(&view, OleColor::Red, data);
        sent += data;
    }
    QCOMPARE(view.TextLength(), sent.size());
    QCOMPARE(view.Text(), QString::fromLatin1(sent));
    QVERIFY(view.UnitCount() >= sent.size() / UnitChars);
    const std::vector<LogUnit> last = view.Units(view.UnitCount() - 1, view.UnitCount() - 1);
    QCOMPARE(last.front().start, LogUnit::Start::Piece);
    QCOMPARE(QString::fromLatin1(last.front().text),
             QString::fromLatin1(sent.right(last.front().text.size())));
    QCOMPARE(view.TextBetween(sent.size() - 5, sent.size()), QString::fromLatin1(sent.right(5)));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.viewport()->repaint();
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
}

void tst_RtfLogView::piecesGoOnTheirRow_data()
{
    QTest::addColumn<QByteArray>("line");
    // Letters and digits only: every place between two is a place to wrap.
    const QByteArray letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QTest::newRow("12,000 letters") << letters.repeated(200).left(12000);
    QTest::newRow("two-byte characters") << QByteArray("\xc3\xa4x").repeated(4000);
}

// A line without breaks longer than a piece wraps as one line would: its
// pieces go on the row where the piece before them ended, and a click on such
// a row finds the character under the pointer.
void tst_RtfLogView::piecesGoOnTheirRow()
{
    QFETCH(QByteArray, line);
    const QString path = m_dir.filePath(QStringLiteral("pieces.rtf"));
    clsRTF doc;
    doc.Filename = path;
    doc.InitFile();
    doc.AddText(nullptr, 255, line + "\r\n");
    doc.AddParagraph(nullptr, 255, "Lokale Verbindung getrennt");
    constexpr qreal Width = 300;

    ShownLog log;
    log.Load(path);
    UnitCache cache(log);
    cache.SetWidth(Width);
    const std::vector<LogUnit> units = log.Units(0, log.UnitCount() - 1);
    QVERIFY(units.size() >= 4);
    QCOMPARE(units.at(2).start, LogUnit::Start::Piece);
    // Characters on each row, as the view lays the pieces out.
    QMap<int, int> rows; // the row's top -> its characters
    qreal top = 0;
    for (size_t u = 0; u == 0 || units.at(u).start == LogUnit::Start::Piece; ++u) {
        const UnitLayout &layout = cache.Layout(static_cast<qint64>(u));
        for (int i = 0; i < layout.Layout().lineCount(); ++i) {
            const QTextLine row = layout.Layout().lineAt(i);
            rows[qRound(top + row.y())] += row.textLength();
        }
        top += layout.Height();
    }

    // The same line as one unit.
    LogUnit whole = units.front();
    whole.text = line;
    whole.runs = {{0, line.size(), units.front().runs.front().looks}};
    LogFonts fonts;
    const UnitLayout one(whole, fonts, Width);
    QList<int> expected;
    for (int i = 0; i < one.Layout().lineCount(); ++i)
        expected << one.Layout().lineAt(i).textLength();
    QCOMPARE(rows.values(), expected);

    // Clicks along the row where the first piece ends: the caret at the
    // second piece's start puts that row at the bottom of the view.
    RtfLogView view;
    view.resize(400, 400);
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.resize(qRound(Width) + view.width() - view.viewport()->width(), 400);
    QTRY_COMPARE(view.viewport()->width(), qRound(Width));
    view.SetSelStart(units.at(1).first);
    view.viewport()->repaint();
    const QString shown = ShownText(line);
    const QTextLine row =
        one.Layout().lineForTextPosition(static_cast<int>(ShownText(units.front().text).size()));
    const auto bytesBefore = [&](int shownPosition) {
        return shown.left(shownPosition).toUtf8().size();
    };
    const int y = view.viewport()->height() - qRound(row.height() / 2);
    qsizetype previous = -1;
    // Up to the row's last character: right of it, as on any wrapped row, the
    // caret goes before that character.
    const int textEnd = qFloor(row.x() + row.naturalTextWidth());
    for (int x = 0; x < textEnd; x += 3) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(x, y));
        QVERIFY2(
            view.SelStart() >= previous && view.SelStart() >= bytesBefore(row.textStart()),
            qPrintable(
                QStringLiteral("at %1: %2 after %3").arg(x).arg(view.SelStart()).arg(previous)));
        previous = view.SelStart();
    }
    QVERIFY(previous >= bytesBefore(row.textStart() + row.textLength() - 1));
    QVERIFY(previous > units.at(1).first);
}

// A log larger than what LoadFile indexes at once is indexed in slices while
// events go on; entries appended meanwhile are indexed too, and a caret at
// the end follows to the end.
void tst_RtfLogView::largeLogIndexedInSlices()
{
    QByteArray body;
    const QByteArray line = "\\cf1 " + QByteArray(90, 'x') + "\\par \r\n";
    while (body.size() < 20 << 20)
        body += line;
    const QString path = m_dir.filePath(QStringLiteral("large.rtf"));
    WriteFile(path, LogFile(body));
    clsRTF log;
    log.LoadFile(path);

    RtfLogView view;
    view.resize(300, 200);
    view.LoadFile(path);
    QVERIFY(view.Indexing());
    QVERIFY(view.TextLength() < 20 << 20);
    view.SetSelStart(view.TextLength()); // as the window does after loading
    log.AddText(&view, OleColor::Red, QByteArrayLiteral("appended while indexing\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(!view.Indexing(), 60000);

    const qint64 lines = body.size() / line.size();
    QCOMPARE(view.TextLength(), lines * 91 + 24);
    QCOMPARE(view.SelStart(), view.TextLength());
    QCOMPARE(view.TextBetween(view.TextLength() - 24, view.TextLength()),
             QStringLiteral("appended while indexing\n"));
    log.AddText(&view, OleColor::Red, QByteArrayLiteral("and after"));
    QVERIFY(!view.Indexing()); // indexed at once, not loaded again
    QCOMPARE(view.TextBetween(view.TextLength() - 9, view.TextLength()),
             QStringLiteral("and after"));

    RtfLogView fresh;
    fresh.LoadFile(path);
    QTRY_VERIFY_WITH_TIMEOUT(!fresh.Indexing(), 60000);
    const qint64 last = view.UnitCount() - 1;
    QCOMPARE(Describe(view.Units(last - 50, last)), Describe(fresh.Units(last - 50, last)));
}

// Right after a large log is loaded, the view shows its newest entries,
// follows what is appended, and holds what it shows while the rest is
// indexed; then the whole log is shown with the view, the caret and a
// selection where they were.
void tst_RtfLogView::newestEntriesShownAtOnce()
{
    const QString path = m_dir.filePath(QStringLiteral("newest.rtf"));
    WriteFile(path, LogFile(LargeBody(12 << 20, "the newest entry")));
    clsRTF log;
    log.LoadFile(path);
    RtfLogView view;
    view.resize(300, 200);
    view.LoadFile(path);
    QVERIFY(view.Indexing());
    view.SetSelStart(view.TextLength());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.viewport()->repaint();
    QCOMPARE(view.TextBetween(view.TextLength() - 17, view.TextLength()),
             QStringLiteral("the newest entry\n"));

    log.AddText(&view, OleColor::Red, QByteArrayLiteral("appended meanwhile\r\n"));
    QVERIFY(view.Indexing());
    QCOMPARE(view.TextBetween(view.TextLength() - 19, view.TextLength()),
             QStringLiteral("appended meanwhile\n"));
    QCOMPARE(view.SelStart(), view.TextLength());
    view.viewport()->repaint();
    const QScrollBar *bar = view.verticalScrollBar();
    const qint64 topBefore = bar->value();
    const QString topText = QString::fromLatin1(view.Units(topBefore, topBefore).front().text);
    const qint64 lengthBefore = view.TextLength();
    view.Select(lengthBefore - 19, lengthBefore - 11);
    view.viewport()->repaint();
    QCOMPARE(bar->value(), topBefore);

    // Held still while indexing goes on.
    for (;;) {
        QCoreApplication::processEvents();
        if (!view.Indexing())
            break;
        view.viewport()->repaint();
        QCOMPARE(bar->value(), topBefore);
        QCOMPARE(view.TextLength(), lengthBefore);
    }
    view.viewport()->repaint();
    QVERIFY(bar->value() > topBefore);
    QCOMPARE(QString::fromLatin1(view.Units(bar->value(), bar->value()).front().text), topText);
    QCOMPARE(view.TextBetween(view.SelStart(), view.SelEnd()), QStringLiteral("appended"));
    QCOMPARE(view.TextBetween(view.TextLength() - 19, view.TextLength()),
             QStringLiteral("appended meanwhile\n"));

    RtfLogView fresh;
    fresh.LoadFile(path);
    QTRY_VERIFY_WITH_TIMEOUT(!fresh.Indexing(), 60000);
    QCOMPARE(view.TextLength(), fresh.TextLength());
    const qint64 last = view.UnitCount() - 1;
    QCOMPARE(Describe(view.Units(last - 20, last)), Describe(fresh.Units(last - 20, last)));
}

// An append neither moves a selection the user made nor scrolls away from
// what the user looks at.
void tst_RtfLogView::appendKeepsSelectionAndScroll()
{
    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("selection.rtf"));
    log.InitFile();
    RtfLogView view;
    view.resize(200, 80);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.LoadFile(log.Filename);
    for (int line = 0; line < 50; ++line)
        log.AddText(&view, OleColor::Red, "line " + QByteArray::number(line) + "\r\n");

    // A selection from inside the text to its end: its start is elsewhere.
    const qsizetype end = view.TextLength();
    view.Select(4, end);
    view.viewport()->repaint();
    view.verticalScrollBar()->setValue(7);
    view.viewport()->repaint();
    log.AddText(&view, OleColor::Red, QByteArrayLiteral("more\r\n"));
    view.viewport()->repaint();

    QCOMPARE(view.SelStart(), 4);
    QCOMPARE(view.SelEnd(), end);
    QCOMPARE(view.verticalScrollBar()->value(), 7);
}

namespace {
// A view of a log of 100 entries that shows and follows the newest one.
struct FollowingView {
    explicit FollowingView(const QString &path)
    {
        log.Filename = path;
        log.InitFile();
        view.resize(300, 120);
        view.LoadFile(log.Filename);
        for (int line = 0; line < 100; ++line)
            Append();
        view.SetSelStart(view.TextLength()); // as the window does after loading
        view.show();
    }
    void Append()
    {
        log.AddText(&view, OleColor::Red, "entry " + QByteArray::number(n++) + "\r\n");
    }
    void Wheel(int steps)
    {
        const QPointF at(50, 50);
        for (int i = 0; i < std::abs(steps); ++i) {
            QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(),
                              QPoint(0, steps > 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(view.viewport(), &wheel);
        }
        view.viewport()->repaint();
    }
    QToolButton *Button() { return view.findChild<QToolButton *>(QStringLiteral("followNewest")); }
    QScrollBar *Bar() { return view.verticalScrollBar(); }
    bool AtEnd()
    {
        view.viewport()->repaint();
        return Bar()->value() == Bar()->maximum() && view.SelStart() == view.TextLength();
    }

    clsRTF log;
    RtfLogView view;
    int n = 0;
};
} // namespace

void tst_RtfLogView::viewHoldsStill_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("40 wheel steps up") << "wheel";
    QTest::newRow("scroll bar to the top") << "bar to the top";
    QTest::newRow("scroll bar dragged") << "bar dragged";
    QTest::newRow("a selection with the mouse") << "mouse";
    QTest::newRow("a selection with the keys") << "keys";
    QTest::newRow("the find bar") << "find";
}

// While traffic flows, a view the user moved away from the newest entry holds
// still: neither the view nor the caret or the selection move, and the button
// that resumes following counts the entries that came.
void tst_RtfLogView::viewHoldsStill()
{
    QFETCH(QString, how);
    FollowingView f(m_dir.filePath(QStringLiteral("still.rtf")));
    QVERIFY(QTest::qWaitForWindowExposed(&f.view));
    QVERIFY(f.AtEnd());
    QVERIFY(f.Bar()->maximum() > 50);

    if (how == QLatin1String("wheel")) {
        f.Wheel(40);
    } else if (how == QLatin1String("bar to the top")) {
        f.Bar()->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (how == QLatin1String("bar dragged")) {
        f.Bar()->setSliderDown(true);
        f.Bar()->setSliderPosition(f.Bar()->maximum() / 2);
        f.Bar()->setSliderDown(false);
    } else if (how == QLatin1String("mouse")) {
        QTest::mousePress(f.view.viewport(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseMove(f.view.viewport(), QPoint(60, 40));
        QTest::mouseRelease(f.view.viewport(), Qt::LeftButton, {}, QPoint(60, 40));
    } else if (how == QLatin1String("keys")) {
        QTest::keyClick(&f.view, Qt::Key_Up, Qt::ShiftModifier);
    } else {
        QTest::keyClick(&f.view, Qt::Key_F, Qt::ControlModifier);
    }
    f.view.viewport()->repaint();
    const int value = f.Bar()->value();
    const QByteArray top = f.view.Units(value, value).front().text;
    const qsizetype selStart = f.view.SelStart();
    const qsizetype selEnd = f.view.SelEnd();
    QVERIFY(!f.view.FollowsAppends());

    for (int i = 0; i < 3; ++i) {
        f.Append();
        QCoreApplication::processEvents();
        f.view.viewport()->repaint();
        QCOMPARE(f.Bar()->value(), value);
        QCOMPARE(f.view.Units(value, value).front().text, top);
        QCOMPARE(f.view.SelStart(), selStart);
        QCOMPARE(f.view.SelEnd(), selEnd);
    }
    QVERIFY(f.Button());
    QTRY_VERIFY(f.Button()->isVisible());
    QTRY_COMPARE(f.Button()->text(), QStringLiteral("Neueste folgen (3 neue)"));
    QVERIFY(f.view.viewport()->geometry().contains(f.Button()->geometry()));
}

void tst_RtfLogView::followingResumes_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the button") << "button";
    QTest::newRow("End") << "End";
    QTest::newRow("Ctrl+End") << "Ctrl+End";
    QTest::newRow("scrolled back to the end") << "wheel";
}

// The button, End, Ctrl+End or scrolling back down to the end go to the
// newest entry and follow the entries to come.
void tst_RtfLogView::followingResumes()
{
    QFETCH(QString, how);
    FollowingView f(m_dir.filePath(QStringLiteral("resume.rtf")));
    QVERIFY(QTest::qWaitForWindowExposed(&f.view));
    QVERIFY(f.Button());
    f.Wheel(40);
    f.Append();
    f.Append();
    QVERIFY(!f.AtEnd());
    QTRY_VERIFY(f.Button()->isVisible());

    if (how == QLatin1String("button"))
        QTest::mouseClick(f.Button(), Qt::LeftButton);
    else if (how == QLatin1String("End"))
        QTest::keyClick(&f.view, Qt::Key_End);
    else if (how == QLatin1String("Ctrl+End"))
        QTest::keyClick(&f.view, Qt::Key_End, Qt::ControlModifier);
    else
        f.Wheel(-200);
    QVERIFY(f.view.FollowsAppends());
    QVERIFY(f.AtEnd());
    QTRY_VERIFY(f.Button()->isHidden());

    f.Append();
    QVERIFY(f.AtEnd());
    QCOMPARE(f.view.TextBetween(f.view.TextLength() - 10, f.view.TextLength()),
             QStringLiteral("entry 102\n"));
    QTRY_VERIFY(f.Button()->isHidden());
}

// A line that ends inside a control word is completed by the file's closing
// lines, as a load completes it; the next append then reloads.
void tst_RtfLogView::appendThatLeavesATokenOpen()
{
    const QString path = m_dir.filePath(QStringLiteral("open-token.rtf"));
    const QByteArray start = QByteArrayLiteral("{\\rtf1{\\colortbl ;}\r\n\\b a\r\n");
    const QByteArray end = QByteArrayLiteral("\r\n}\r\n");
    WriteFile(path, start + end);
    RtfLogView view;
    view.LoadFile(path);

    const QByteArray line = QByteArrayLiteral("b\\par");
    WriteFile(path, start + line + end);
    view.ShowAppend({path, line, start.size() + end.size(), start.size() + line.size() + end.size(),
                     StampOf(path), line});
    RtfLogView fresh;
    fresh.LoadFile(path);
    QCOMPARE(Describe(view.Units(0, 5)), Describe(fresh.Units(0, 5)));
    QCOMPARE(view.Text(), QStringLiteral("ab\n"));

    const QByteArray next = QByteArrayLiteral(" c\r\n");
    WriteFile(path, start + line + next + end);
    view.ShowAppend({path, next, start.size() + line.size() + end.size(),
                     start.size() + line.size() + next.size() + end.size(), StampOf(path), next});
    QCOMPARE(view.Text(), QStringLiteral("ab\nc"));
}

void tst_RtfLogView::appendThatDoesNotFit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("writtenAfresh");
    QTest::addColumn<qint64>("beforeShift");
    QTest::addColumn<qint64>("afterShift");
    QTest::addColumn<QByteArray>("line");
    const QString shown = QStringLiteral("fit.rtf");
    const QByteArray added = QByteArrayLiteral("b\\par\r\n");
    QTest::newRow("fits") << shown << false << qint64(0) << qint64(0) << added;
    QTest::newRow("written afresh") << shown << true << qint64(0) << qint64(0) << added;
    QTest::newRow("another file") << QStringLiteral("fit-other.rtf") << false << qint64(0)
                                  << qint64(0) << added;
    QTest::newRow("other size before") << shown << false << qint64(-1) << qint64(-1) << added;
    QTest::newRow("sizes that do not add up") << shown << false << qint64(0) << qint64(7) << added;
    // Another program put a file of the same size there: the view holds the old one open.
    QTest::newRow("another file at the path")
        << QStringLiteral("fit-replaced.rtf") << false << qint64(0) << qint64(0) << added;
}

// Whatever an append claims, the view ends up showing what the file holds.
void tst_RtfLogView::appendThatDoesNotFit()
{
    QFETCH(QString, name);
    QFETCH(bool, writtenAfresh);
    QFETCH(qint64, beforeShift);
    QFETCH(qint64, afterShift);
    QFETCH(QByteArray, line);
    const QByteArray start = QByteArrayLiteral("{\\rtf1{\\colortbl ;}\r\n\\b a\r\n");
    const QByteArray end = QByteArrayLiteral("\r\n}\r\n");
    const QByteArray added = QByteArrayLiteral("b\\par\r\n");
    const QString shown = m_dir.filePath(QStringLiteral("fit.rtf"));
    WriteFile(shown, start + end);
    WriteFile(m_dir.filePath(QStringLiteral("fit-other.rtf")), start + added + end);
    RtfLogView view;
    view.LoadFile(shown);

    QString path = m_dir.filePath(name);
    if (name == QLatin1String("fit-replaced.rtf")) {
        WriteFile(path, start + added + end);
        QVERIFY(::rename(QFile::encodeName(path).constData(),
                         QFile::encodeName(shown).constData()) == 0);
        path = shown;
    } else {
        QFile grown(shown);
        QVERIFY(grown.open(QIODevice::ReadWrite));
        QVERIFY(grown.seek(start.size()));
        grown.write(added + end);
    }
    const qint64 before = writtenAfresh ? -1 : start.size() + end.size() + beforeShift;
    const qint64 after = writtenAfresh ? -1 : before + line.size() + afterShift;
    view.ShowAppend({path, line, before, after, StampOf(path), line});
    QCOMPARE(view.Text(), QStringLiteral("ab\n"));
}

// An entry's wrapped lines stand 284 twips (19 pixels) right of its first
// line, as the hanging indent asks; a line after a relayed line feed, and an
// event line after such a line, start where a first line does.
void tst_RtfLogView::continuationLinesHang()
{
    const QString path = m_dir.filePath(QStringLiteral("hang.rtf"));
    clsRTF doc;
    doc.Filename = path;
    doc.InitFile();
    doc.AddText(nullptr, 255, QByteArray(400, 'w') + "\nafter a line feed\r\n");
    doc.AddParagraph(nullptr, 255, "next entry");
    doc.AddText(nullptr, 255, "bare\nline feeds\n");
    doc.AddParagraph(nullptr, 255, "Lokale Verbindung getrennt");

    RtfLogView view;
    view.LoadFile(path);
    const std::vector<LogUnit> units = view.Units(0, 5);
    QCOMPARE(units.size(), size_t(6));
    QCOMPARE(units.at(5).text, QByteArray("Lokale Verbindung getrennt"));
    LogFonts fonts;
    const auto lineStarts = [&](size_t unit) {
        const UnitLayout layout(units.at(unit), fonts, 300);
        QList<qreal> starts;
        for (int i = 0; i < layout.Layout().lineCount(); ++i)
            starts << layout.Layout().lineAt(i).x();
        return starts;
    };
    const QList<qreal> wrapped = lineStarts(0);
    QVERIFY2(wrapped.size() > 1, "the long entry wraps");
    const auto hangs = [&wrapped](qreal x) { return qAbs(x - wrapped.first() - 284.0 / 15) < 0.1; };
    for (qsizetype i = 1; i < wrapped.size(); ++i)
        QVERIFY(hangs(wrapped.at(i)));
    for (size_t unit = 1; unit < units.size(); ++unit)
        QCOMPARE(lineStarts(unit).first(), wrapped.first());
}

namespace {
// The lowest row of the view's text area that shows anything but background.
int LowestInk(RtfLogView &view)
{
    const QImage image = view.viewport()->grab().toImage();
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    for (int y = image.height() - 1; y >= 0; --y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                return y;
    return -1;
}
} // namespace

void tst_RtfLogView::newestLinesStayAtTheBottom_data()
{
    QTest::addColumn<QSize>("after");
    QTest::newRow("maximised") << QSize(700, 500);
    QTest::newRow("taller") << QSize(300, 500);
    QTest::newRow("wider") << QSize(700, 120);
}

// A view that grows, as when the window is maximised, shows the newest lines
// at its bottom and older ones above them, not the newest lines at its top.
void tst_RtfLogView::newestLinesStayAtTheBottom()
{
    QFETCH(QSize, after);
    QByteArray body;
    for (int line = 0; line < 200; ++line)
        body += "\\cf1 line " + QByteArray::number(line) + "\\par \r\n";
    const QString path = m_dir.filePath(QStringLiteral("grow.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.resize(300, 120);
    view.LoadFile(path);
    view.SetSelStart(view.TextLength());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.viewport()->repaint();

    // The first frame after the resize already shows it.
    view.resize(after);
    QCOMPARE(view.size(), after);
    const int line = view.fontMetrics().lineSpacing();
    QVERIFY2(LowestInk(view) > view.viewport()->height() - 3 * line,
             qPrintable(QStringLiteral("lowest text at %1 of %2")
                            .arg(LowestInk(view))
                            .arg(view.viewport()->height())));
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
}

// The mouse selects, a double click takes a word, and the keys copy the
// selection or select everything.
void tst_RtfLogView::selectAndCopy()
{
    const QString path = m_dir.filePath(QStringLiteral("select.rtf"));
    WriteFile(path, LogFile("\\cf1 first words here\\par \r\n\\cf2 second line\\par \r\n"));
    RtfLogView view;
    view.resize(400, 200);
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const int y = 10; // inside the first line
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, QPoint(12, y));
    QCOMPARE(view.TextBetween(view.SelStart(), view.SelEnd()), QStringLiteral("first"));

    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(2, y));
    QCOMPARE(view.SelStart(), 0);
    QTest::mouseMove(view.viewport(), QPoint(390, 190));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(390, 190));
    QCOMPARE(view.SelEnd(), view.TextLength());

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("first words here\nsecond line\n"));
}

void tst_RtfLogView::keysMoveTheCaret()
{
    QByteArray body;
    for (int line = 0; line < 100; ++line)
        body += "\\cf1 line " + QByteArray::number(line) + "\\par \r\n";
    const QString path = m_dir.filePath(QStringLiteral("keys.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.resize(300, 120);
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.SetSelStart(0);
    view.viewport()->repaint();

    QTest::keyClick(&view, Qt::Key_Right);
    QCOMPARE(view.SelStart(), 1);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.SelStart(), 8); // "line 0\n" and one character into "line 1"
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view.SelStart(), view.TextLength());
    view.viewport()->repaint();
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(view.SelStart(), 0);
    QCOMPARE(view.SelEnd(), view.TextLength());
    QTest::keyClick(&view, Qt::Key_PageDown);
    QVERIFY(view.SelStart() > 0);
    view.viewport()->repaint();
    QVERIFY(view.verticalScrollBar()->value() > 0);
}

namespace {
// Each byte as an RTF hex escape, as the log writer escapes bytes past ASCII.
QByteArray Escaped(const QByteArray &bytes)
{
    QByteArray out;
    for (const char c : bytes)
        out += "\\'" + QByteArray::number(static_cast<uchar>(c), 16).rightJustified(2, '0');
    return out;
}
} // namespace

void tst_RtfLogView::caretStepsByCharacters_data()
{
    QTest::addColumn<QByteArray>("line"); // the relayed bytes of one line
    QTest::addColumn<int>("from");        // the caret before the keys
    QTest::addColumn<bool>("right");      // Shift+Right, else Shift+Left
    QTest::addColumn<int>("presses");
    QTest::addColumn<QByteArray>("selected"); // the relayed bytes selected

    const QByteArray koenig = "K\xc3\xb6nig";
    QTest::newRow("two-byte letter") << koenig << 0 << true << 2 << QByteArray("K\xc3\xb6");
    QTest::newRow("two-byte letter, back")
        << koenig << 6 << false << 4 << QByteArray("\xc3\xb6nig");
    QTest::newRow("combining mark")
        << QByteArray("e\xcc\x81t\xc3\xa9") << 0 << true << 1 << QByteArray("e\xcc\x81");
    QTest::newRow("combining mark, back")
        << QByteArray("xe\xcc\x81") << 4 << false << 1 << QByteArray("e\xcc\x81");
    const QByteArray flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
    QTest::newRow("flag") << flag + "!" << 0 << true << 1 << flag;
    QTest::newRow("flag, back") << "!" + flag << 9 << false << 1 << flag;
    const QByteArray skin = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"; // thumbs up, skin tone
    QTest::newRow("emoji with modifier") << skin + "ok" << 0 << true << 2 << skin + "o";
    QTest::newRow("emoji with modifier, back") << "ok" + skin << 10 << false << 2 << "k" + skin;
    // Bytes that are no UTF-8 are shown one character each.
    QTest::newRow("Latin-1 bytes")
        << QByteArray("\xe4\xb6x") << 0 << true << 2 << QByteArray("\xe4\xb6");
    // From inside a character (put there through the interface): back to its
    // start, or on past its end.
    QTest::newRow("from inside, back") << koenig << 2 << false << 1 << QByteArray("\xc3");
    QTest::newRow("from inside, on") << koenig << 2 << true << 1 << QByteArray("\xb6");
    // Over the line's end: the CR LF is one character.
    QTest::newRow("over the line end") << koenig << 5 << true << 3 << QByteArray("g\r\nn");
}

// Shift and the arrow keys select whole characters as the view shows them,
// so that Ctrl+C copies what was relayed and the hex copy its bytes.
void tst_RtfLogView::caretStepsByCharacters()
{
    QFETCH(QByteArray, line);
    QFETCH(int, from);
    QFETCH(bool, right);
    QFETCH(int, presses);
    QFETCH(QByteArray, selected);
    const QString path = m_dir.filePath(QStringLiteral("characters.rtf"));
    WriteFile(path, LogFile("\\cf1 " + Escaped(line) + "\\par \r\n\\cf2 next\\par \r\n"));
    RtfLogView view;
    view.resize(400, 200);
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.SetSelStart(from);
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(&view, right ? Qt::Key_Right : Qt::Key_Left, Qt::ShiftModifier);

    QApplication::clipboard()->clear();
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QApplication::clipboard()->text(),
                 ShownText(QByteArray(selected).replace("\r\n", "\n")));
    view.CopySelection(LogCopy::Form::Hex);
    QTRY_COMPARE(QApplication::clipboard()->text(), HexDump(selected));
}

// Clicking or dragging anywhere on a line puts the caret between two
// characters as the view shows them, never inside one.
void tst_RtfLogView::mouseSelectsWholeCharacters()
{
    // "Kö" "é" "🇩🇪" "ä" (no UTF-8) "👍🏽" "x"
    const QByteArray line = "K\xc3\xb6"
                            "e\xcc\x81\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xe4"
                            "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdx";
    const QList<qsizetype> boundaries = {0, 1, 3, 6, 14, 15, 23, 24};
    const QString path = m_dir.filePath(QStringLiteral("mouse-characters.rtf"));
    WriteFile(path, LogFile("\\cf1 " + Escaped(line) + "\\par \r\n"));
    RtfLogView view;
    view.resize(400, 200);
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const int y = 10; // inside the line
    for (int x = 0; x < 300; ++x) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(x, y));
        QVERIFY2(boundaries.contains(view.SelStart()),
                 qPrintable(QStringLiteral("click at %1: %2").arg(x).arg(view.SelStart())));
    }
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(0, y));
    for (int x = 0; x < 300; ++x) {
        QTest::mouseMove(view.viewport(), QPoint(x, y));
        QVERIFY2(boundaries.contains(view.SelEnd()),
                 qPrintable(QStringLiteral("drag to %1: %2").arg(x).arg(view.SelEnd())));
    }
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(299, y));
    QCOMPARE(view.SelEnd(), 24);
}

// Copying a log larger than one step goes on between events, tells its
// progress, ends with the whole text on the clipboard, and can be cancelled.
void tst_RtfLogView::copyAllInSteps()
{
    QByteArray body;
    QByteArray expected;
    for (int line = 0; line < 350000; ++line) {
        QByteArray text = "line " + QByteArray::number(line) + " {x}";
        body += "\\cf1 " + text.replace("{", "\\{").replace("}", "\\}") + "\\par \r\n";
        expected += "line " + QByteArray::number(line) + " {x}\n";
    }
    const QString path = m_dir.filePath(QStringLiteral("copy.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.LoadFile(path);
    QTRY_VERIFY(!view.Indexing());
    QCOMPARE(view.TextLength(), expected.size());

    QSignalSpy progress(&view, &RtfLogView::CopyProgress);
    QSignalSpy finished(&view, &RtfLogView::CopyFinished);
    view.CopyAll();
    QVERIFY(view.Copying());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY(!progress.isEmpty());
    QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(expected));

    QApplication::clipboard()->setText(QStringLiteral("before"));
    view.CopyAll();
    view.CancelCopy();
    QCOMPARE(finished.size(), 2);
    QCOMPARE(finished.at(1).at(0).toBool(), false);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));

    // A small log is copied at once.
    view.LoadFile(corpus("worked-example.rtf"));
    view.CopyAll();
    QVERIFY(!view.Copying());
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
}

void tst_RtfLogView::copySelectionInSteps_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("byKey");
    QTest::newRow("Ctrl+C") << false << true;
    QTest::newRow("as text") << false << false;
    QTest::newRow("as hex") << true << false;
}

// A selection larger than one step is copied between events, with progress;
// the steps together give the text or the dump of the relayed bytes of the
// whole selection; Escape cancels and leaves the clipboard as it was.
void tst_RtfLogView::copySelectionInSteps()
{
    QFETCH(bool, hex);
    QFETCH(bool, byKey);
    // Lines of 4-byte UTF-8 characters, so that the steps end inside
    // characters, and line ends that are two relayed bytes (CR LF) for one
    // position, so that the steps' dumps end inside dump lines.
    QByteArray body;
    QByteArray expected; // the plain text's bytes
    QByteArray relayed;  // the data bytes
    const QByteArray smiley = "\xf0\x9f\x98\x80";
    while (expected.size() < 2 << 20) {
        body += "\\cf1 " + QByteArray("\\'f0\\'9f\\'98\\'80").repeated(100) + "\\par \r\n";
        expected += smiley.repeated(100) + "\n";
        relayed += smiley.repeated(100) + "\r\n";
    }
    const QString path = m_dir.filePath(QStringLiteral("copy-selection.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.LoadFile(path);
    QTRY_VERIFY(!view.Indexing());
    QCOMPARE(view.TextLength(), expected.size());
    // From inside the first character to inside the last one.
    view.Select(3, view.TextLength() - 2);
    const QString wanted = hex ? HexDump(relayed.mid(3, relayed.size() - 6))
                               : ShownText(expected.mid(3, expected.size() - 5));

    QSignalSpy progress(&view, &RtfLogView::CopyProgress);
    QSignalSpy finished(&view, &RtfLogView::CopyFinished);
    const LogCopy::Form form = hex ? LogCopy::Form::Hex : LogCopy::Form::Text;
    if (byKey)
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    else
        view.CopySelection(form);
    QVERIFY(view.Copying());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(finished.at(0).at(0).toBool());
    QVERIFY(!progress.isEmpty());
    QVERIFY(QApplication::clipboard()->text() == wanted);

    QApplication::clipboard()->setText(QStringLiteral("before"));
    view.CopySelection(form);
    QVERIFY(view.Copying());
    QTest::keyClick(&view, Qt::Key_Escape);
    QVERIFY(!view.Copying());
    QCOMPARE(finished.size(), 2);
    QVERIFY(!finished.at(1).at(0).toBool());
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
}

// Copying the whole text right after loading a large log copies all of it,
// not just what was indexed so far.
void tst_RtfLogView::copyAllWhileIndexing()
{
    const QString path = m_dir.filePath(QStringLiteral("copy-indexing.rtf"));
    WriteFile(path, LogFile(LargeBody(12 << 20, "the last line")));
    RtfLogView view;
    view.LoadFile(path);
    QVERIFY(view.Indexing());
    QSignalSpy finished(&view, &RtfLogView::CopyFinished);
    view.CopyAll();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QVERIFY(finished.at(0).at(0).toBool());
    QVERIFY(!view.Indexing());
    const QString copied = QApplication::clipboard()->text();
    QCOMPARE(copied.size(), view.TextLength());
    QVERIFY(copied.endsWith(QStringLiteral("xx\nthe last line\n")));
}

void tst_RtfLogView::find_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<int>("from");  // the caret before the search
    QTest::addColumn<int>("match"); // -1: none
    QTest::addColumn<bool>("wrapped");

    const QByteArray body = "\\cf1 HELO mail\\par \r\n\\cf2 250 hello\\line ok\\par \r\n";
    // Plain text: "HELO mail\n250 hello\nok\n"
    QTest::newRow("forward") << body << "hello" << true << false << 0 << 14 << false;
    QTest::newRow("case ignored") << body << "helo" << true << false << 0 << 0 << false;
    QTest::newRow("case kept") << body << "helo" << true << true << 0 << -1 << false;
    QTest::newRow("after the caret") << body << "l" << true << false << 3 << 8 << false;
    QTest::newRow("wraps around") << body << "HELO" << true << true << 5 << 0 << true;
    QTest::newRow("backward") << body << "l" << false << false << 17 << 16 << false;
    QTest::newRow("backward wraps") << body << "ok" << false << false << 3 << 20 << true;
    QTest::newRow("across a line break")
        << body << "hello\nok" << true << false << 0 << 14 << false;
    QTest::newRow("not found") << body << "xyz" << true << false << 0 << -1 << false;
    QTest::newRow("outside Latin-1")
        << body << QStringLiteral("h\u20acl") << true << false << 0 << -1 << false;
    QTest::newRow("UTF-8 characters without case")
        << QByteArray("\\cf1 x \\'c3\\'a4rger \\'e2\\'82\\'ac\\'f0\\'9f\\'98\\'80!\\par ")
        << QStringLiteral("\u00c4RGER \u20ac\U0001F600!") << true << false << 0 << 2 << false;
    QTest::newRow("Latin-1 letters without case")
        << QByteArray("\\cf1 gro\\'dfe \\'c4RGER\\par ") << QStringLiteral("\u00e4rger") << true
        << false << 0 << 6 << false;
    // A match across the cut between two pieces of a long line.
    QTest::newRow("across pieces") << "\\cf1 " + QByteArray(4094, 'a') + "needle" + "\\par "
                                   << "aneedle" << true << true << 0 << 4093 << false;
}

void tst_RtfLogView::find()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, needle);
    QFETCH(bool, forward);
    QFETCH(bool, caseSensitive);
    QFETCH(int, from);
    QFETCH(int, match);
    QFETCH(bool, wrapped);
    const QString path = m_dir.filePath(QStringLiteral("find.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.LoadFile(path);
    view.SetSelStart(from);
    QSignalSpy finished(&view, &RtfLogView::FindFinished);
    view.Find(needle, forward, caseSensitive);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), match >= 0);
    QCOMPARE(finished.at(0).at(1).toBool(), wrapped);
    if (match >= 0) {
        QCOMPARE(view.SelStart(), match);
        // The selection covers every byte of the characters found.
        QCOMPARE(view.TextBetween(view.SelStart(), view.SelEnd()).toCaseFolded(),
                 needle.toCaseFolded());
    } else {
        QCOMPARE(view.SelStart(), from);
    }
}

// A log larger than what one step searches: the search runs between events
// and can be cancelled.
void tst_RtfLogView::findInALargeLog()
{
    QByteArray body;
    while (body.size() < 12 << 20)
        body += "\\cf1 " + QByteArray(200, 'x') + "\\par \r\n";
    body += "\\cf2 the needle\\par \r\n";
    const QString path = m_dir.filePath(QStringLiteral("find-large.rtf"));
    WriteFile(path, LogFile(body));
    RtfLogView view;
    view.LoadFile(path);
    QTRY_VERIFY(!view.Indexing());
    view.SetSelStart(0);

    QSignalSpy finished(&view, &RtfLogView::FindFinished);
    view.Find(QStringLiteral("NEEDLE"), true, false);
    QVERIFY(view.Finding());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(view.TextBetween(view.SelStart(), view.SelEnd()), QStringLiteral("needle"));
    QCOMPARE(view.SelEnd(), view.TextLength() - 1);

    view.SetSelStart(0);
    view.Find(QStringLiteral("needle"), true, true);
    QVERIFY(view.Finding());
    view.CancelFind();
    QCOMPARE(finished.size(), 2);
    QCOMPARE(finished.at(1).at(0).toBool(), false);
    QCOMPARE(view.SelStart(), 0);
}

void tst_RtfLogView::findWhileIndexing_data()
{
    QTest::addColumn<bool>("forward");
    QTest::addColumn<bool>("fromEnd"); // else from the start
    QTest::addColumn<bool>("wrapped");
    QTest::newRow("forward from the start") << true << false << false;
    QTest::newRow("backward from the start") << false << false << true;
    QTest::newRow("forward from the end") << true << true << true;
    QTest::newRow("backward from the end") << false << true << false;
}

// Right after a large log was loaded, while it is still being indexed, a
// search covers the whole file: a word at its end is found.
void tst_RtfLogView::findWhileIndexing()
{
    QFETCH(bool, forward);
    QFETCH(bool, fromEnd);
    QFETCH(bool, wrapped);
    const QString path = m_dir.filePath(QStringLiteral("find-indexing.rtf"));
    if (!QFile::exists(path)) // one file for every row
        WriteFile(path, LogFile(LargeBody(12 << 20, "the needle at the end")));
    RtfLogView view;
    view.LoadFile(path);
    QVERIFY(view.Indexing());
    view.SetSelStart(fromEnd ? view.TextLength() : 0);

    QSignalSpy finished(&view, &RtfLogView::FindFinished);
    view.Find(QStringLiteral("needle"), forward, false);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QVERIFY(finished.at(0).at(0).toBool());
    QCOMPARE(finished.at(0).at(1).toBool(), wrapped);
    QVERIFY(!view.Indexing());
    QCOMPARE(view.TextBetween(view.SelStart(), view.SelEnd()), QStringLiteral("needle"));
    QCOMPARE(view.SelEnd(), view.TextLength() - 12); // " at the end\n"
}

// Ctrl+F opens the bar, Enter finds, F3 and Shift+F3 go on, Escape closes;
// appends leave the caret where the search put it.
void tst_RtfLogView::findBar()
{
    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("find-bar.rtf"));
    log.InitFile();
    QWidget window;
    auto *view = new RtfLogView(&window);
    view->resize(400, 200);
    view->LoadFile(log.Filename);
    log.AddText(view, OleColor::Red, QByteArrayLiteral("one two one\r\n"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    view->setFocus();
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier);
    auto *bar = view->findChild<LogFindBar *>();
    QVERIFY(bar->isVisible());
    QVERIFY(!view->FollowsAppends());
    auto *text = bar->findChild<QLineEdit *>(QStringLiteral("findText"));
    QTRY_VERIFY(text->hasFocus());
    QTest::keyClicks(text, QStringLiteral("one"));
    QTest::keyClick(text, Qt::Key_Return);
    QTRY_COMPARE(view->SelStart(), 0);
    QTest::keyClick(text, Qt::Key_F3);
    QTRY_COMPARE(view->SelStart(), 8);
    QTest::keyClick(text, Qt::Key_F3, Qt::ShiftModifier);
    QTRY_COMPARE(view->SelStart(), 0);

    log.AddText(view, OleColor::Red, QByteArrayLiteral("more\r\n"));
    QCOMPARE(view->SelStart(), 0);
    QCOMPARE(view->SelEnd(), 3);

    QTest::keyClicks(text, QStringLiteral("zzz"));
    QTest::keyClick(text, Qt::Key_Return);
    QTRY_COMPARE(bar->findChild<QLabel *>(QStringLiteral("findStatus"))->text(),
                 QStringLiteral("nicht gefunden"));
    QTest::keyClick(text, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    // Closing the bar leaves the view where the search took it, until End.
    QVERIFY(!view->FollowsAppends());
    QTest::keyClick(view, Qt::Key_End);
    QVERIFY(view->FollowsAppends());
    QCOMPARE(view->SelStart(), view->TextLength());
}

// A long status does not squeeze the find field: it keeps room for about 25
// characters, and the status takes what is left.
void tst_RtfLogView::findFieldKeepsItsWidth()
{
    QWidget window;
    auto *view = new RtfLogView(&window);
    view->resize(560, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->OpenFindBar();
    auto *bar = view->findChild<LogFindBar *>();
    auto *text = bar->findChild<QLineEdit *>(QStringLiteral("findText"));
    auto *status = bar->findChild<QLabel *>(QStringLiteral("findStatus"));
    const int room = text->fontMetrics().horizontalAdvance(QString(25, QLatin1Char('x')));

    bar->SetStatus(QStringLiteral("Ende erreicht, am Anfang fortgesetzt"));
    QTRY_VERIFY(text->width() >= room);
    QCOMPARE(status->text(), QStringLiteral("Ende erreicht, am Anfang fortgesetzt"));
    QCOMPARE(status->toolTip(), status->text());
    QVERIFY(status->geometry().right() <= bar->width());
    const int before = text->width();
    bar->SetStatus(QString());
    QTRY_COMPARE(text->width(), before);
}

// Every entry whose line in the file holds details tells them, whether it
// came with the file or was written in this run; a line without them tells
// nothing.
void tst_RtfLogView::entryDetails()
{
    const QDateTime when(QDate(2026, 12, 13), QTime(1, 23, 45, 678));
    const qint64 t = when.toMSecsSinceEpoch();
    const QString path = m_dir.filePath(QStringLiteral("details.rtf"));
    WriteFile(path, LogFile("\\cf1 {\\*\\kvd 2 s " + QByteArray::number(t - 1000) +
                            " 6}loaded\\par \r\n\\cf1 written before details\\par \r\n"));
    clsRTF log;
    log.LoadFile(path);
    RtfLogView view;
    view.LoadFile(path);
    const auto add = [&](qint32 colour, const LogEntry &entry, const QByteArray &text) {
        log.AddRTF(&view, colour, EntryDetails::Group(entry) + LogMarkup::Escape(text));
    };
    add(OleColor::Red, {t, 3, 5, 6, LogEntry::Direction::Event, 0}, "Lokale Verbindung\r\n");
    const qsizetype request = view.TextLength();
    add(49152, {t + 1, 3, 5, 6, LogEntry::Direction::ClientToServer, 16}, "GET / HTTP/1.0\r\n");
    log.AddText(&view, 49152, "no details");
    const qsizetype reply = view.TextLength();
    add(0x800080, {t + 2, 4, 7, 8, LogEntry::Direction::ServerToClient, 17}, "HTTP/1.0 200 OK\r\n");

    QCOMPARE(view.EntryDetails(0),
             QStringLiteral("Verbindung 2\nServer → Client, 6 Bytes\n13.12.2026 01:23:44,678"));
    QCOMPARE(view.EntryDetails(7), QString()); // written before details
    QCOMPARE(view.EntryDetails(request - 1),
             QStringLiteral("Verbindung 3\nEreignis\n13.12.2026 01:23:45,678"));
    QCOMPARE(view.EntryDetails(request),
             QStringLiteral("Verbindung 3\nClient → Server, 16 Bytes\n13.12.2026 01:23:45,679"));
    QCOMPARE(view.EntryDetails(request + 14), view.EntryDetails(request)); // its line end
    QCOMPARE(view.EntryDetails(request + 15), QString());                  // "no details"
    QCOMPARE(view.EntryDetails(reply + 3),
             QStringLiteral("Verbindung 4\nServer → Client, 17 Bytes\n13.12.2026 01:23:45,680"));
    QCOMPARE(view.EntryDetails(view.TextLength()), QString());

    // A new colour writes the log afresh: the details stay with their entries.
    log.AddText(&view, 0x123456, "x");
    QCOMPARE(view.EntryDetails(reply + 3).left(12), QStringLiteral("Verbindung 4"));
    // Another file: its own entries tell nothing.
    view.LoadFile(corpus("worked-example.rtf"));
    QCOMPARE(view.EntryDetails(3), QString());
    // Restarted on the file: every entry tells its details again.
    view.LoadFile(path);
    QCOMPARE(view.EntryDetails(0).left(12), QStringLiteral("Verbindung 2"));
    QCOMPARE(view.EntryDetails(reply + 3).left(12), QStringLiteral("Verbindung 4"));
}

// The window's status bar may cover the view's bottom: the newest entry and
// the find bar then stand above it, where they can be seen.
void tst_RtfLogView::partCutOffByTheParentStaysEmpty()
{
    QWidget parent;
    parent.resize(300, 200);
    auto *view = new RtfLogView(&parent);
    view->setGeometry(0, 20, 300, 220); // 40 pixels below the parent's bottom
    QByteArray body;
    for (int line = 0; line < 100; ++line)
        body += "\\cf1 line " + QByteArray::number(line) + "\\par \r\n";
    const QString path = m_dir.filePath(QStringLiteral("cut.rtf"));
    WriteFile(path, LogFile(body));
    view->LoadFile(path);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const auto bottomInParent = [&parent](const QWidget *widget) {
        return widget->mapTo(&parent, QPoint(0, widget->height())).y();
    };
    QVERIFY(bottomInParent(view->viewport()) <= parent.height());

    view->SetSelStart(view->TextLength());
    view->viewport()->repaint();
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    view->OpenFindBar();
    auto *bar = view->findChild<LogFindBar *>();
    QVERIFY(bar->isVisible());
    QVERIFY(bottomInParent(bar) <= parent.height());
    QVERIFY(bottomInParent(view->viewport()) <= bar->mapTo(&parent, QPoint(0, 0)).y());
}

void tst_RtfLogView::hexDump_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("dump");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("short line")
        << QByteArray("HELO a{b}\n")
        << QStringLiteral(
               "00000000  48 45 4c 4f 20 61 7b 62  7d 0a                    |HELO a{b}.|\n");
    QTest::newRow("full line and more")
        << QByteArray("0123456789abcdef\xff\x00", 18)
        << QStringLiteral(
               "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
               "00000010  ff 00                                             |..|\n");
}

void tst_RtfLogView::hexDump()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, dump);
    QCOMPARE(HexDump(bytes), dump);
}

QTEST_MAIN(tst_RtfLogView)
#include "tst_rtflogview.moc"
