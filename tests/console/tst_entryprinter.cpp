#include "EntryPrinter.h"
#include "LogMarkup.h"
#include "TestSupport.h"
#include "clsRTF.h"

#include <QBuffer>
#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What the printer makes of the lines of one entry: the escapes read back.
QByteArray Unescaped(const QByteArray &shown)
{
    QByteArray out;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char c = shown.at(i);
        if (c != '\\') {
            out += c;
            continue;
        }
        const char next = shown.at(++i);
        switch (next) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            out += static_cast<char>(shown.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
            break;
        default:
            out += next;
        }
    }
    return out;
}

LogEntry Entry(LogEntry::Direction direction, quint32 connection)
{
    LogEntry entry;
    entry.time = QDateTime(QDate(2026, 12, 13), QTime(10, 47, 22, 123)).toMSecsSinceEpoch();
    entry.direction = direction;
    entry.connection = connection;
    return entry;
}

} // namespace

class tst_EntryPrinter : public QObject {
    Q_OBJECT
private slots:
    void plainTextUndoesTheLogMarkup_data();
    void plainTextUndoesTheLogMarkup();
    void printsDataExactly_data();
    void printsDataExactly();
    void eventsAndNotices();
    void throughTheLogDocument();
};

void tst_EntryPrinter::plainTextUndoesTheLogMarkup_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text") << QByteArray("EHLO example.com");
    QTest::newRow("CR LF, lone LF, lone CR") << QByteArray("250-a\r\n250 b\r\nx\ny\rz\r\n\r\n\n\n");
    QTest::newRow("digits after a line end") << QByteArray("a\n5\r\n7 8");
    QTest::newRow("blanks after a line end") << QByteArray("\r\n  x\n y");
    QTest::newRow("braces and backslashes") << QByteArray("{\\rtf1 \\par}\\\\{{}}\\");
    QTest::newRow("what looks like RTF words")
        << QByteArray("\\line \\par \\'41 \\cf1 \\f1\\fs25 ");
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    QTest::newRow("every byte") << all + all;
}

void tst_EntryPrinter::plainTextUndoesTheLogMarkup()
{
    QFETCH(QByteArray, bytes);
    QCOMPARE(EntryPrinter::PlainText(LogMarkup::Escape(bytes)), bytes);
    // A red line's markup drops out, its text stays.
    QCOMPARE(EntryPrinter::PlainText(LogMarkup::Paragraph("*Fehler 10061* in Control 2: x_y_")),
             QByteArray("Fehler 10061 in Control 2: xy\r\n"));
}

void tst_EntryPrinter::printsDataExactly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("lines");
    QTest::newRow("one line") << QByteArray("EHLO x\r\n") << 1;
    QTest::newRow("no line end") << QByteArray("partial") << 1;
    QTest::newRow("three lines, the last open") << QByteArray("a\r\nb\nc") << 3;
    QTest::newRow("only line feeds") << QByteArray("\n\n\n") << 3;
    QTest::newRow("binary") << QByteArray("\x00\x1b[2J\x7f\x80\xff\\x41", 12) << 1;
}

void tst_EntryPrinter::printsDataExactly()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, lines);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EntryPrinter printer(out);
    RtfAppend append;
    append.entry = "\\cf3 " + LogMarkup::Escape(bytes) + "\r\n";
    printer.ShowAppend(append);
    printer.DescribeLastEntry(Entry(LogEntry::Direction::ServerToClient, 12));

    const QList<QByteArray> printed = out.data().split('\n');
    QCOMPARE(printed.size(), lines + 1);
    QCOMPARE(printed.last(), QByteArray());
    QByteArray back;
    for (qsizetype i = 0; i < lines; ++i) {
        const QByteArray &line = printed.at(i);
        QVERIFY2(line.startsWith("2026-12-13 10:47:22.123 #12 S>C "), line.constData());
        const QByteArray shown = line.mid(32);
        // Nothing but printable ASCII: no control byte reaches the terminal.
        for (const char c : shown)
            QVERIFY2(c >= 0x20 && c < 0x7f, line.constData());
        back += Unescaped(shown);
    }
    QCOMPARE(back, bytes);
}

void tst_EntryPrinter::eventsAndNotices()
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    {
        EntryPrinter printer(out);
        RtfAppend append;
        append.entry = "\\cf1 " +
                       LogMarkup::Paragraph("*Fehler 11004* in Control 2: Host not found\r\n"
                                            "Existiert eine Verbindung zum Internet?") +
                       "\r\n";
        printer.ShowAppend(append);
        printer.DescribeLastEntry(Entry(LogEntry::Direction::Event, 0));
        // A notice nobody describes is printed once the next entry comes...
        append.entry = "\\cf1 " + LogMarkup::Escape("Protokolldatei nicht lesbar\r\n") + "\r\n";
        printer.ShowAppend(append);
        append.entry = "\\cf2 " + LogMarkup::Escape("\x1b]0;owned\x07") + "\r\n";
        printer.ShowAppend(append);
        printer.DescribeLastEntry(Entry(LogEntry::Direction::ClientToServer, 3));
        // ... or when the printer ends.
        append.entry = "\\cf1 last\\par\r\n";
        printer.ShowAppend(append);
    }
    const QList<QByteArray> printed = out.data().split('\n');
    QCOMPARE(printed.size(), 6);
    QCOMPARE(
        printed.at(0),
        QByteArray("2026-12-13 10:47:22.123 #- --- Fehler 11004 in Control 2: Host not found"));
    QCOMPARE(printed.at(1),
             QByteArray("2026-12-13 10:47:22.123 #- --- Existiert eine Verbindung zum Internet?"));
    static const QRegularExpression notice(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} #- --- "
                       "Protokolldatei nicht lesbar$"));
    QVERIFY2(notice.match(QString::fromLatin1(printed.at(2))).hasMatch(),
             printed.at(2).constData());
    QCOMPARE(printed.at(3), QByteArray("2026-12-13 10:47:22.123 #3 C>S \\x1b]0;owned\\x07"));
    QVERIFY2(printed.at(4).endsWith(" #- --- last"), printed.at(4).constData());
}

void tst_EntryPrinter::throughTheLogDocument()
{
    // The document hands the printer the line it wrote to the file, so what
    // is printed is what the log holds, also when the file cannot be written.
    QTemporaryDir dir;
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    EntryPrinter printer(out);
    clsRTF doc;
    doc.Filename = dir.filePath(QStringLiteral("missing/Log.rtf"));
    doc.InitFile();
    doc.AddText(&printer, 49152, QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    printer.DescribeLastEntry(Entry(LogEntry::Direction::ClientToServer, 1));
    QCOMPARE(out.data(), QByteArray("2026-12-13 10:47:22.123 #1 C>S GET / HTTP/1.1\\r\\n\n"
                                    "2026-12-13 10:47:22.123 #1 C>S Host: x\\r\\n\n"
                                    "2026-12-13 10:47:22.123 #1 C>S \\r\\n\n"));
}

QTEST_GUILESS_MAIN(tst_EntryPrinter)
#include "tst_entryprinter.moc"
