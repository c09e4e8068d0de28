/*
 * Tests RtfLogView, a text view of an RTF log file, together with clsRTF, which writes the file
 * and, given the view, shows each append in it. Loads are checked for the plain text, a failed
 * load that keeps what is shown, the caret kept or clamped and scrolled into view, colours given
 * as OLE numbers and geometry in twips. The append tests compare the view with a fresh load after
 * each kind of write, and check from the document pointer when the view extends its own document
 * and when it loads the file again. A file size limit makes a save fail.
 */
#include "KvError.h"
#include "OleColor.h"
#include "RtfLogView.h"
#include "clsRTF.h"

#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <csignal>
#include <sys/resource.h>

namespace {

QString corpus(const char *name)
{
    // KELVARK_TEST_DATA must be a string literal, since it is joined to the next literal at
    // compile time.
    return QStringLiteral(KELVARK_TEST_DATA "/rtf-corpus/") + QLatin1String(name);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // QVERIFY and QCOMPARE here return only from this helper; the failure is recorded, but the
    // calling test goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that can't be opened reads as empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where two documents first differ: plain text, a block's format, or a
// fragment's text or character format. Empty when they are the same.
QString firstDifference(const QTextDocument &shown, const QTextDocument &fresh)
{
    // Text is compared first and alone, so the walk below only meets documents with equal text.
    if (shown.toRawText() != fresh.toRawText())
        return QStringLiteral("plain text");
    QTextBlock a = shown.begin();
    QTextBlock b = fresh.begin();
    for (; a.isValid() && b.isValid(); a = a.next(), b = b.next()) {
        const QString where = QStringLiteral("block %1").arg(a.blockNumber());
        // A block's own char format counts as well as those of its fragments.
        if (a.blockFormat() != b.blockFormat() || a.charFormat() != b.charFormat())
            return where + QStringLiteral(" format");
        QTextBlock::iterator i = a.begin();
        QTextBlock::iterator j = b.begin();
        for (; !i.atEnd() && !j.atEnd(); ++i, ++j) {
            // Fragments are compared pairwise; the position reported is the fragment's place in
            // the shown document.
            if (i.fragment().text() != j.fragment().text() ||
                i.fragment().charFormat() != j.fragment().charFormat())
                return where + QStringLiteral(" fragment at ") +
                       QString::number(i.fragment().position());
        }
        // One block ran out of fragments before the other.
        if (i.atEnd() != j.atEnd())
            return where + QStringLiteral(" fragment count");
    }
    // When the loop stops, a block still valid on only one side means one document has more
    // blocks.
    return a.isValid() == b.isValid() ? QString() : QStringLiteral("block count");
}

// Keeps file writes above a few bytes failing, as a full disk would.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so a write past the limit fails with an error instead of ending
    // the test process; the old handler is kept for the destructor.
    explicit FileSizeLimit(rlim_t bytes) : m_handler(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit small = m_old;
        // Only the soft limit is lowered.
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    // Puts back the old limit, then the old signal handler.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    // Not copyable, so the limit and handler are put back once only.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int);
};

} // namespace

class TestRtfLogView : public QObject {
    Q_OBJECT
private slots:
    void loadShowsPlainText();
    void unreadableFileKeepsContent_data();
    void unreadableFileKeepsContent();
    void reloadKeepsCaret();
    void setText();
    void caretIsClampedAndScrolledIntoView();
    void backColor_data();
    void backColor();
    void colourNumbers();
    void geometryInTwips();
    void caretFollowsAppends_data();
    void caretFollowsAppends();
    void appendsEqualFreshLoad();
    void appendKeepsSelectionAndScroll();
    void appendThatLeavesATokenOpen();
    void appendThatDoesNotFit_data();
    void appendThatDoesNotFit();
    void continuationLinesHang();

private:
    QTemporaryDir m_dir;
};

void TestRtfLogView::loadShowsPlainText()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    // Braces show as text, and each paragraph ends in a newline.
    QCOMPARE(view.Text(), QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
    // TextLength counts the same UTF-16 units as the size of Text.
    QCOMPARE(view.TextLength(), view.Text().size());

    // A line break is one character, and byte 160 stays itself in the plain text.
    const QString path = m_dir.filePath(QStringLiteral("line.rtf"));
    writeFile(path, QByteArrayLiteral("{\\rtf1 a\\line b\\'a0c}"));
    view.LoadFile(path);
    // \line gives a newline and \'a0 gives U+00A0: a, newline, b, U+00A0 and c make 5 characters.
    QCOMPARE(view.Text(), QStringLiteral("a\nb\u00a0c"));
    QCOMPARE(view.TextLength(), 5);
}

void TestRtfLogView::unreadableFileKeepsContent_data()
{
    QTest::addColumn<QString>("path");
    // A missing file, a folder and an empty path must all fail the same way.
    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("no-such.rtf"));
    QTest::newRow("a folder") << m_dir.path();
    QTest::newRow("empty path") << QString();
}

void TestRtfLogView::unreadableFileKeepsContent()
{
    QFETCH(QString, path);
    RtfLogView view;
    view.LoadFile(corpus("colours.rtf"));
    // A caret at 7, to check that the failed load leaves it as well as the text.
    view.SetSelStart(7);
    const QString before = view.Text();

    try {
        view.LoadFile(path);
        // Reached only if LoadFile returned instead of throwing.
        QFAIL("LoadFile did not fail");
    } catch (const KvError &error) {
        // Each unreadable path gives FileNotReadable and a description that isn't empty.
        QCOMPARE(error.number(), ErrNo::FileNotReadable);
        QVERIFY(!error.description().isEmpty());
    }
    QCOMPARE(view.Text(), before);
    QCOMPARE(view.SelStart(), 7);
}

void TestRtfLogView::reloadKeepsCaret()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    view.SetSelStart(5);
    view.LoadFile(corpus("colours.rtf"));
    // The caret keeps its number across a load.
    QCOMPARE(view.SelStart(), 5);

    // A shorter file puts the caret at its end.
    view.SetSelStart(view.TextLength());
    view.LoadFile(corpus("empty.rtf"));
    QCOMPARE(view.TextLength(), 0);
    // The empty file has length 0, so a caret at the old end moves to 0.
    QCOMPARE(view.SelStart(), 0);
}

void TestRtfLogView::setText()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    // SetText replaces the loaded text; an empty string leaves length 0.
    view.SetText(QString());
    QCOMPARE(view.Text(), QString());
    QCOMPARE(view.TextLength(), 0);
    view.SetText(QStringLiteral("abc"));
    QCOMPARE(view.Text(), QStringLiteral("abc"));
    QCOMPARE(view.TextLength(), 3);
}

void TestRtfLogView::caretIsClampedAndScrolledIntoView()
{
    RtfLogView view;
    // 80 pixels show only a few of the 200 lines, so moving the caret has to scroll.
    view.resize(200, 80);
    QByteArray body;
    for (int line = 0; line < 200; ++line)
        body += "\\cf1 line " + QByteArray::number(line) + "\\par\r\n";
    const QString path = m_dir.filePath(QStringLiteral("long.rtf"));
    // Each line is a paragraph in colour 1, the one red entry of the colour table.
    writeFile(path, "{\\rtf1{\\colortbl ;\\red255\\green0\\blue0;}\r\n" + body + "}\r\n");
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    // 100 past the end clamps to the end, and the view scrolls down until the caret is inside the
    // viewport.
    view.SetSelStart(view.TextLength() + 100);
    QCOMPARE(view.SelStart(), view.TextLength());
    QVERIFY(bar->value() > 0);
    QVERIFY(view.viewport()->rect().contains(view.cursorRect()));

    // A negative start clamps to 0 and scrolls back up into the upper half of the range.
    view.SetSelStart(-5);
    QCOMPARE(view.SelStart(), 0);
    QVERIFY(bar->value() < bar->maximum() / 2);
    QVERIFY(view.viewport()->rect().contains(view.cursorRect()));
}

void TestRtfLogView::backColor_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QColor>("shown");
    const QPalette app = QApplication::palette();
    // System colour values give colours of the application palette; plain values give an RGB
    // colour.
    QTest::newRow("button face") << OleColor::ButtonFace << app.color(QPalette::Button);
    QTest::newRow("window background") << OleColor::WindowBackground << app.color(QPalette::Base);
    QTest::newRow("white") << OleColor::White << QColor(Qt::white);
    QTest::newRow("red") << OleColor::Red << QColor(255, 0, 0);
    // 49152 is 0x00C000: its middle byte, 192, is the green part, the same in either byte order.
    QTest::newRow("0x00C000") << 49152 << QColor(0, 192, 0);
}

void TestRtfLogView::backColor()
{
    QFETCH(qint32, value);
    QFETCH(QColor, shown);
    RtfLogView view;
    // From another colour first, so a system colour is not read back from the
    // widget's own changed palette.
    view.SetBackColor(OleColor::Blue);
    view.SetBackColor(value);
    QCOMPARE(view.BackColor(), value);
    // The number reads back as set, and the palette's base role shows the colour.
    QCOMPARE(view.palette().color(QPalette::Base), shown);
}

void TestRtfLogView::colourNumbers()
{
    // fromQColor maps back to the number; 0x123456 survives toQColor and back.
    QCOMPARE(OleColor::fromQColor(QColor(0, 192, 0)), 49152);
    QCOMPARE(OleColor::fromQColor(QColor(0, 0, 255)), OleColor::Blue);
    QCOMPARE(OleColor::fromQColor(QColor(Qt::white)), OleColor::White);
    const QPalette palette;
    QCOMPARE(OleColor::fromQColor(OleColor::toQColor(0x123456, palette)), 0x123456);
}

void TestRtfLogView::geometryInTwips()
{
    QWidget parent;
    RtfLogView view(&parent);
    // 15 twips per pixel: 3000 wide is 200 pixels, 1500 high is 100, and a top of 150 is y 10.
    view.SetWidth(3000);
    view.SetHeight(1500);
    view.SetTop(150);
    QCOMPARE(view.size(), QSize(200, 100));
    QCOMPARE(view.y(), 10);
    QCOMPARE(view.Width(), 3000);
    // The getters give back the twips that were set.
    QCOMPARE(view.Height(), 1500);
    QCOMPARE(view.Top(), 150);
    // A negative height is stored as 0.
    view.SetHeight(-300);
    QCOMPARE(view.Height(), 0);
}

void TestRtfLogView::caretFollowsAppends_data()
{
    QTest::addColumn<int>("caret"); // -1: at the end
    QTest::addColumn<bool>("follows");
    // A caret at the end or at 0 moves to the new end after an append; at 4 it stays.
    QTest::newRow("at the end") << -1 << true;
    QTest::newRow("at the start") << 0 << true;
    QTest::newRow("elsewhere") << 4 << false;
}

void TestRtfLogView::caretFollowsAppends()
{
    QFETCH(int, caret);
    QFETCH(bool, follows);

    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("follow.rtf"));
    // InitFile creates the empty log before the view loads it.
    log.InitFile();
    RtfLogView view;
    view.LoadFile(log.Filename);
    // Given the view, clsRTF shows the append in it; after this first entry the caret is at the
    // end.
    log.AddParagraph(&view, OleColor::Red, QByteArrayLiteral("Lokale Verbindung aufgebaut"));
    QCOMPARE(view.SelStart(), view.TextLength());

    view.SetSelStart(caret < 0 ? view.TextLength() : caret);
    const qsizetype before = view.TextLength();
    // 49152 is a colour not yet in the file, and the text's CR LF shows as one newline.
    log.AddText(&view, 49152, QByteArrayLiteral("HELO a{b}\r\n"));

    QCOMPARE(view.Text(), QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
    QVERIFY(view.TextLength() > before);
    QCOMPARE(view.SelStart(), follows ? view.TextLength() : caret);
}

// After every kind of append the view shows what a fresh load of the file
// shows; an append that only extends the file is rendered on top of the shown
// document (the same document object), anything else reloads it.
void TestRtfLogView::appendsEqualFreshLoad()
{
    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("appends.rtf"));
    log.InitFile();
    RtfLogView view;
    view.LoadFile(log.Filename);

    // Loads the file into a new view and compares formats, text and length with it, and checks
    // that the caret ended at the end.
    const auto check = [&](const char *step) {
        RtfLogView fresh;
        fresh.LoadFile(log.Filename);
        const QString difference = firstDifference(*view.document(), *fresh.document());
        if (!difference.isEmpty())
            QFAIL(qPrintable(QLatin1String(step) + QStringLiteral(": ") + difference));
        QCOMPARE(view.Text(), fresh.Text());
        QCOMPARE(view.TextLength(), fresh.TextLength());
        QCOMPARE(view.SelStart(), view.TextLength());
    };
    // Tells from the document pointer whether the view extended its document (same object) or
    // loaded the file again (new object), and fails when that is not what the step expects.
    const auto append = [&](qint32 colour, const QByteArray &text, const char *step, bool extends) {
        const QTextDocument *before = view.document();
        log.AddText(&view, colour, text);
        if ((view.document() == before) != extends)
            QFAIL(qPrintable(QLatin1String(step) + (extends ? QStringLiteral(": reloaded")
                                                            : QStringLiteral(": extended"))));
        check(step);
    };

    // The first entry brings a new colour; only the result is checked here, not whether the view
    // reloaded.
    log.AddParagraph(&view, OleColor::Red, QByteArrayLiteral("*Remote*-Verbindung _aufgebaut_"));
    check("first entry, a new colour");
    append(OleColor::Red, QByteArrayLiteral("HELO a{b}\\\r\n"), "a paragraph", true);
    append(OleColor::Red, QByteArrayLiteral("no break"), "no break", true);
    append(OleColor::Red, QByteArrayLiteral(" same line\nnext\nline"), "line breaks", true);
    // Bytes above 127, a control byte, a lone CR and a trailing backslash must render as a load
    // renders them.
    append(OleColor::Red, QByteArrayLiteral("\xe4\xa0\x01 lone\rCR\\"), "8-bit bytes", true);
    // A colour new to the file makes the view reload; red, already in the file, extends again.
    append(49152, QByteArrayLiteral("green midway\r\n"), "a new colour midway", false);
    append(OleColor::Red, QByteArrayLiteral("red again\n"), "an old colour again", true);
    // Longer than one rendering piece, with escapes and breaks across the cuts.
    append(49152, QByteArrayLiteral("a{b}\\c\n").repeated(6000) + "\r\n", "a long entry", true);

    // After the view is cleared the next append reloads; the one after it extends.
    view.SetText(QString());
    append(49152, QByteArrayLiteral("after the view was cleared"), "a cleared view", false);
    append(49152, QByteArrayLiteral(" and on"), "after the clearing", true);

    // InitFile empties the file as well; the first append after it reloads.
    log.InitFile();
    view.SetText(QString());
    append(OleColor::Red, QByteArrayLiteral("after the log was cleared"), "a cleared log", false);
    append(OleColor::Red, QByteArrayLiteral(" and on"), "after the new log", true);

    const QString other = m_dir.filePath(QStringLiteral("other.rtf"));
    // A copy of the log, loaded into both the writer and the view.
    writeFile(other, readAll(log.Filename));
    log.LoadFile(other);
    view.LoadFile(other);
    // The document does not know yet how the loaded file ends, so it writes it afresh.
    append(OleColor::Red, QByteArrayLiteral("into a loaded file\r\n"), "a loaded file", false);
    append(OleColor::Red, QByteArrayLiteral(" and on"), "after the load", true);

    // Another program changes the file between two appends: the document
    // writes it afresh, back to what the view shows, plus the new entry.
    QByteArray changed = readAll(log.Filename);
    // A byte 12 from the end is changed behind the writer's back; the expected extension shows
    // that the rewritten file matches the view plus the new entry.
    changed[changed.size() - 12] = 'X';
    writeFile(log.Filename, changed);
    append(OleColor::Red, QByteArrayLiteral("after a change"), "a file changed on disk", true);
    // Bytes added to the end of the file are handled the same way.
    writeFile(log.Filename, readAll(log.Filename) + "junk");
    append(OleColor::Red, QByteArrayLiteral("after junk"), "a file grown on disk", true);
    // ... or replaces it with another log: shown afresh.
    writeFile(log.Filename, readAll(other).replace("into", "INTO"));
    log.LoadFile(log.Filename);
    append(OleColor::Red, QByteArrayLiteral("into another log"), "a replaced file", false);
    QVERIFY(view.Text().contains(QStringLiteral("INTO")));

    // A save that fails: the view shows the file, which lacks the entry.
    {
        // Writes may grow the file by only 10 bytes, too few for 500 bytes of text.
        const FileSizeLimit limit(readAll(log.Filename).size() + 10);
        append(OleColor::Red, QByteArray(500, 'x'), "a failed save", false);
    }
    // The view shows the file, which lacks the failed entry.
    QVERIFY(!view.Text().contains(QLatin1Char('x')));
    // The first append once the limit is lifted reloads; the next extends.
    append(OleColor::Red, QByteArrayLiteral("after the failed save"), "after a failed save", false);
    append(OleColor::Red, QByteArrayLiteral(" and on"), "a save that works again", true);
}

// An append renders on top of the shown document, yet the caret, the
// selection and the scroll position end where a reload leaves them.
void TestRtfLogView::appendKeepsSelectionAndScroll()
{
    clsRTF log;
    log.Filename = m_dir.filePath(QStringLiteral("selection.rtf"));
    log.InitFile();
    RtfLogView view;
    view.resize(200, 80);
    view.LoadFile(log.Filename);
    // 50 lines are more than 80 pixels show, so there is a range to scroll.
    for (int line = 0; line < 50; ++line)
        log.AddText(&view, OleColor::Red, "line " + QByteArray::number(line) + "\r\n");

    // A selection from inside the text to its end: its start is elsewhere.
    const QTextDocument *document = view.document();
    const int end = static_cast<int>(view.TextLength());
    // Anchor at 4 and position at the end: the selection ends where appends add text.
    QTextCursor selection(view.document());
    selection.setPosition(4);
    selection.setPosition(end, QTextCursor::KeepAnchor);
    view.setTextCursor(selection);
    view.verticalScrollBar()->setValue(7);
    // This append extends the document, as the pointer check below shows.
    log.AddText(&view, OleColor::Red, QByteArrayLiteral("more\r\n"));

    QCOMPARE(view.document(), document);
    // Unlike a lone caret at the end, a selection that ends there keeps its anchor and position,
    // and the scroll value stays at 7.
    QCOMPARE(view.textCursor().anchor(), 4);
    QCOMPARE(view.textCursor().position(), end);
    QCOMPARE(view.verticalScrollBar()->value(), 7);
}

// A line that ends inside a control word is completed by the file's closing
// lines, as a load completes it; the next append then reloads.
void TestRtfLogView::appendThatLeavesATokenOpen()
{
    const QString path = m_dir.filePath(QStringLiteral("open-token.rtf"));
    // 27 bytes: the header with an empty colour table, then a bold a.
    const QByteArray start = QByteArrayLiteral("{\\rtf1{\\colortbl ;}\r\n\\b a\r\n");
    // The closing lines, 5 bytes, stay at the end of the file after every append.
    const QByteArray end = QByteArrayLiteral("\r\n}\r\n");
    writeFile(path, start + end);
    RtfLogView view;
    view.LoadFile(path);
    const QTextDocument *document = view.document();

    // The line ends in \par with nothing after it; in the file the CR LF that follows ends the
    // word.
    const QByteArray line = QByteArrayLiteral("b\\par");
    writeFile(path, start + line + end);
    // Size before 27 + 5 = 32 bytes, after 32 + 5 = 37, matching the file written just above.
    view.ShowAppend(
        {path, line, start.size() + end.size(), start.size() + line.size() + end.size()});
    QCOMPARE(view.document(), document);
    RtfLogView fresh;
    fresh.LoadFile(path);
    QCOMPARE(firstDifference(*view.document(), *fresh.document()), QString());
    QCOMPARE(view.Text(), QStringLiteral("ab\n"));

    const QByteArray next = QByteArrayLiteral(" c\r\n");
    writeFile(path, start + line + next + end);
    view.ShowAppend({path, next, start.size() + line.size() + end.size(),
                     start.size() + line.size() + next.size() + end.size()});
    // A new document: this append loads the file.
    QVERIFY(view.document() != document);
    // The blank after \par ends that word and is not text, so c follows the break directly.
    QCOMPARE(view.Text(), QStringLiteral("ab\nc"));
}

void TestRtfLogView::appendThatDoesNotFit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("writtenAfresh");
    QTest::addColumn<qint64>("beforeShift");
    QTest::addColumn<qint64>("afterShift");
    QTest::addColumn<QByteArray>("line");
    const QString shown = QStringLiteral("fit.rtf");
    const QByteArray added = QByteArrayLiteral("b\\par\r\n");
    // fits passes the real sizes and the line the file gained; each other row changes one of
    // these.
    QTest::newRow("fits") << shown << false << qint64(0) << qint64(0) << added;
    // -1 for both sizes marks a file written afresh.
    QTest::newRow("written afresh") << shown << true << qint64(0) << qint64(0) << added;
    QTest::newRow("another file") << QStringLiteral("fit-other.rtf") << false << qint64(0)
                                  << qint64(0) << added;
    // A size before that is 1 byte short can't match where the shown file ended.
    QTest::newRow("other size before") << shown << false << qint64(-1) << qint64(-1) << added;
    // The size after is 7 bytes more than the line explains.
    QTest::newRow("sizes that do not add up") << shown << false << qint64(0) << qint64(7) << added;
    QTest::newRow("another line in the file")
        << shown << false << qint64(0) << qint64(0) << QByteArrayLiteral("c\\par\r\n");
}

// The view renders only a line that the file really gained after what it
// shows; in every other case it loads the file, which is what it then shows.
void TestRtfLogView::appendThatDoesNotFit()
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
    writeFile(shown, start + end);
    writeFile(m_dir.filePath(QStringLiteral("fit-other.rtf")), start + added + end);
    RtfLogView view;
    view.LoadFile(shown);
    const QTextDocument *document = view.document();

    writeFile(shown, start + added + end);
    // For fits: before 27 + 5 = 32, after 32 + 7 = 39, the new file's size.
    const qint64 before = writtenAfresh ? -1 : start.size() + end.size() + beforeShift;
    const qint64 after = writtenAfresh ? -1 : before + line.size() + afterShift;
    view.ShowAppend({m_dir.filePath(name), line, before, after});
    // Only the fits row keeps the document; every other row reloads.
    QCOMPARE(view.document() == document, QTest::currentDataTag() == QByteArray("fits"));
    // The file gained b, not c, and fit-other holds the same bytes, so every row shows ab from the
    // file, never the line passed in.
    QCOMPARE(view.Text(), QStringLiteral("ab\n"));
}

// An entry's wrapped lines and the lines after a line break stand 284 twips
// (19 pixels) right of its first line, as the hanging indent asks.
void TestRtfLogView::continuationLinesHang()
{
    const QString path = m_dir.filePath(QStringLiteral("hang.rtf"));
    clsRTF doc;
    doc.Filename = path;
    doc.InitFile();
    // 400 w's wrap in 300 pixels; the line feed inside the entry starts a new block of the same
    // entry.
    doc.AddText(nullptr, 255, QByteArray(400, 'w') + "\nafter a line feed\r\n");
    // The second entry's block starts without the indent.
    doc.AddParagraph(nullptr, 255, "next entry");

    RtfLogView view;
    view.resize(300, 400);
    // Shown before the load, so the layout uses the view's real width.
    view.show();
    view.LoadFile(path);
    const auto lineStarts = [&view](int blockNumber) {
        const QTextBlock block = view.document()->findBlockByNumber(blockNumber);
        // Asking for the bounding rect lays out this block, so its line count and positions are
        // set.
        view.document()->documentLayout()->blockBoundingRect(block);
        QList<qreal> starts;
        for (int i = 0; i < block.layout()->lineCount(); ++i)
            starts << block.layout()->lineAt(i).x();
        return starts;
    };
    const QList<qreal> wrapped = lineStarts(0);
    QVERIFY2(wrapped.size() > 1, "the long entry wraps");
    // Positions are laid out in 1/64 pixel.
    const auto hangs = [&wrapped](qreal x) { return qAbs(x - wrapped.first() - 284.0 / 15) < 0.1; };
    for (qsizetype i = 1; i < wrapped.size(); ++i)
        QVERIFY(hangs(wrapped.at(i)));
    // Block 1, after the line feed, starts indented as well.
    QVERIFY(hangs(lineStarts(1).first()));
    // Block 2 is the next entry and starts at the same x as the first line.
    QCOMPARE(lineStarts(2).first(), wrapped.first());
}

// The widgets need a QApplication, which QTEST_MAIN creates here since QApplication is included.
QTEST_MAIN(TestRtfLogView)
#include "tst_rtflogview.moc"
