#include "KvError.h"
#include "OleColor.h"
#include "RtfLogView.h"
#include "clsRTF.h"

#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString corpus(const char *name)
{
    return QStringLiteral(KELVARK_TEST_DATA "/rtf-corpus/") + QLatin1String(name);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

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

private:
    QTemporaryDir m_dir;
};

void TestRtfLogView::loadShowsPlainText()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
    QCOMPARE(view.Text(), QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
    QCOMPARE(view.TextLength(), view.Text().size());

    // A line break is one character, and byte 160 stays itself in the plain text.
    const QString path = m_dir.filePath(QStringLiteral("line.rtf"));
    writeFile(path, QByteArrayLiteral("{\\rtf1 a\\line b\\'a0c}"));
    view.LoadFile(path);
    QCOMPARE(view.Text(), QStringLiteral("a\nb\u00a0c"));
    QCOMPARE(view.TextLength(), 5);
}

void TestRtfLogView::unreadableFileKeepsContent_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("no-such.rtf"));
    QTest::newRow("a folder") << m_dir.path();
    QTest::newRow("empty path") << QString();
}

void TestRtfLogView::unreadableFileKeepsContent()
{
    QFETCH(QString, path);
    RtfLogView view;
    view.LoadFile(corpus("colours.rtf"));
    view.SetSelStart(7);
    const QString before = view.Text();

    try {
        view.LoadFile(path);
        QFAIL("LoadFile did not fail");
    } catch (const KvError &error) {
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
    QCOMPARE(view.SelStart(), 5);

    // A shorter file puts the caret at its end.
    view.SetSelStart(view.TextLength());
    view.LoadFile(corpus("empty.rtf"));
    QCOMPARE(view.TextLength(), 0);
    QCOMPARE(view.SelStart(), 0);
}

void TestRtfLogView::setText()
{
    RtfLogView view;
    view.LoadFile(corpus("worked-example.rtf"));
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
    view.resize(200, 80);
    QByteArray body;
    for (int line = 0; line < 200; ++line)
        body += "\\cf1 line " + QByteArray::number(line) + "\\par\r\n";
    const QString path = m_dir.filePath(QStringLiteral("long.rtf"));
    writeFile(path, "{\\rtf1{\\colortbl ;\\red255\\green0\\blue0;}\r\n" + body + "}\r\n");
    view.LoadFile(path);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    view.SetSelStart(view.TextLength() + 100);
    QCOMPARE(view.SelStart(), view.TextLength());
    QVERIFY(bar->value() > 0);
    QVERIFY(view.viewport()->rect().contains(view.cursorRect()));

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
    QTest::newRow("button face") << OleColor::ButtonFace << app.color(QPalette::Button);
    QTest::newRow("window background") << OleColor::WindowBackground << app.color(QPalette::Base);
    QTest::newRow("white") << OleColor::White << QColor(Qt::white);
    QTest::newRow("red") << OleColor::Red << QColor(255, 0, 0);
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
    QCOMPARE(view.palette().color(QPalette::Base), shown);
}

void TestRtfLogView::colourNumbers()
{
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

void TestRtfLogView::caretFollowsAppends_data()
{
    QTest::addColumn<int>("caret"); // -1: at the end
    QTest::addColumn<bool>("follows");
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

QTEST_MAIN(TestRtfLogView)
#include "tst_rtflogview.moc"
