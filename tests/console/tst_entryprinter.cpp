/*
 * Tests how EntryPrinter turns the RTF fragments the log hands it into one plain line per text
 * line on a PrintQueue, each starting with a time stamp, the connection and a direction tag.
 * Printed drives a printer over a temporary file: the callback feeds appends with ShowAppend and
 * names each with DescribeLastEntry, then the printer is destroyed and the queue finished before
 * the file is read. Data lines show bytes as printable ASCII escapes, which Unescaped reverses to
 * prove no byte is lost. Stamps depend on TZ, so the tests run in a fixed zone.
 */
#include "EntryFormat.h"
#include "EntryPrinter.h"
#include "LogMarkup.h"
#include "PrintQueue.h"
#include "TestSupport.h"
#include "clsRTF.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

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
        // Reads the character after the backslash; the input is expected never to end in a lone
        // backslash.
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
            // For \x1b the two characters 1b are read as hex, giving the byte 27, and then
            // skipped.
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
    // Read in the local zone; with the +01:00 zone from initTestCase it prints as the header the
    // tests compare with.
    entry.time = QDateTime(QDate(2026, 12, 13), QTime(10, 47, 22, 123)).toMSecsSinceEpoch();
    entry.direction = direction;
    entry.connection = connection;
    return entry;
}

// What the printer writes while run does its part.
QByteArray Printed(const std::function<void(EntryPrinter &)> &run,
                   const EntryPrinter::Note &note = {})
{
    QTemporaryFile file;
    if (!file.open())
        qFatal("no file");
    {
        PrintQueue queue(file.handle());
        {
            EntryPrinter printer(queue, note);
            run(printer);
        }
        queue.Finish(std::chrono::seconds(10));
    }
    return ReadFile(file.fileName());
}

// Prints one entry of the given code.
QByteArray PrintedEntry(const QByteArray &code, const LogEntry &entry)
{
    return Printed([&](EntryPrinter &printer) {
        RtfAppend append;
        // \cf3 is the RTF colour word in front of the escaped code, and CR LF ends the fragment;
        // DescribeLastEntry then supplies time, connection and direction for the header.
        append.entry = "\\cf3 " + code + "\r\n";
        printer.ShowAppend(append);
        printer.DescribeLastEntry(entry);
    });
}

void SetTimeZone(const char *zone)
{
    qputenv("TZ", zone);
    // tzset makes the C library read TZ again, so local-time formatting uses the new zone at once.
    tzset();
}

} // namespace

class tst_EntryPrinter : public QObject {
    Q_OBJECT
private slots:
    // A zone of its own, one hour east of UTC, so that the offset shows.
    void initTestCase() { SetTimeZone("KVT-1"); }
    void plainTextUndoesTheLogMarkup_data();
    void plainTextUndoesTheLogMarkup();
    void printsDataExactly_data();
    void printsDataExactly();
    void eventsAndNotices();
    void throughTheLogDocument();
    void timeStamps_data();
    void timeStamps();
    void eventLettersStayData_data();
    void eventLettersStayData();
    void noteEndsTheFirstLine();
    void leftOutEntriesAreToldInTheLineFormat();
};

void tst_EntryPrinter::plainTextUndoesTheLogMarkup_data()
{
    // The rows aim at spots where escaped text could be misread as RTF: digits or blanks after a
    // line end, braces, backslashes, RTF-like control words, and all 256 byte values twice.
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
    // Escape followed by PlainText must give back exactly the bytes of every row.
    QCOMPARE(EntryFormat::PlainText(LogMarkup::Escape(bytes)), bytes);
    // A red line's markup drops out, its text stays.
    QCOMPARE(EntryFormat::PlainText(LogMarkup::Paragraph("*Fehler 10061* in Control 2: x_y_")),
             QByteArray("Fehler 10061 in Control 2: xy\r\n"));
}

void tst_EntryPrinter::printsDataExactly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // lines counts printed lines: each LF ends one and trailing bytes without an LF make one more,
    // so a\r\nb\nc gives three, while a lone CR splits nothing.
    QTest::addColumn<int>("lines");
    QTest::newRow("one line") << QByteArray("EHLO x\r\n") << 1;
    QTest::newRow("no line end") << QByteArray("partial") << 1;
    QTest::newRow("three lines, the last open") << QByteArray("a\r\nb\nc") << 3;
    QTest::newRow("only line feeds") << QByteArray("\n\n\n") << 3;
    // The length is given because the data starts with a NUL, which would otherwise end the
    // literal.
    QTest::newRow("binary") << QByteArray("\x00\x1b[2J\x7f\x80\xff\\x41", 12) << 1;
}

void tst_EntryPrinter::printsDataExactly()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, lines);
    // Connection 12 sending server to client gives the #12 S>C in the header below.
    const QByteArray out =
        PrintedEntry(LogMarkup::Escape(bytes), Entry(LogEntry::Direction::ServerToClient, 12));

    const QList<QByteArray> printed = out.split('\n');
    // split gives one part more than there are LFs, and the last part must be empty, so every
    // printed line ends in LF.
    QCOMPARE(printed.size(), lines + 1);
    QCOMPARE(printed.last(), QByteArray());
    QByteArray back;
    const QByteArray header = "2026-12-13T10:47:22.123+01:00 #12 S>C ";
    for (qsizetype i = 0; i < lines; ++i) {
        const QByteArray &line = printed.at(i);
        QVERIFY2(line.startsWith(header), line.constData());
        const QByteArray shown = line.mid(header.size());
        // Nothing but printable ASCII: no control byte reaches the terminal.
        for (const char c : shown)
            QVERIFY2(c >= 0x20 && c < 0x7f, line.constData());
        // Joining the unescaped tails of all lines must give the original bytes, so the data's own
        // line ends live in the escapes and not in the printed LFs.
        back += Unescaped(shown);
    }
    QCOMPARE(back, bytes);
}

void tst_EntryPrinter::eventsAndNotices()
{
    const QByteArray out = Printed([](EntryPrinter &printer) {
        RtfAppend append;
        // An event whose paragraph spans two lines, an undescribed notice, data from connection 3
        // with terminal control bytes, and a last undescribed notice left for the printer's end.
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
    });
    const QList<QByteArray> printed = out.split('\n');
    // Five lines plus the empty part after the final LF.
    QCOMPARE(printed.size(), 6);
    // The event of connection 0 shows #- and ---, and the asterisks of the paragraph markup are
    // gone.
    QCOMPARE(printed.at(0),
             QByteArray(
                 "2026-12-13T10:47:22.123+01:00 #- --- Fehler 11004 in Control 2: Host not found"));
    QCOMPARE(
        printed.at(1),
        QByteArray("2026-12-13T10:47:22.123+01:00 #- --- Existiert eine Verbindung zum Internet?"));
    // The undescribed notice has no entry time, so only the shape of its stamp and the +01:00
    // offset are checked.
    static const QRegularExpression notice(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+01:00 #- --- "
                       "Protokolldatei nicht lesbar$"));
    QVERIFY2(notice.match(QString::fromLatin1(printed.at(2))).hasMatch(),
             printed.at(2).constData());
    // Control bytes in data come out as \x escapes, so they cannot act on a terminal.
    QCOMPARE(printed.at(3), QByteArray("2026-12-13T10:47:22.123+01:00 #3 C>S \\x1b]0;owned\\x07"));
    QVERIFY2(printed.at(4).endsWith(" #- --- last"), printed.at(4).constData());
}

void tst_EntryPrinter::throughTheLogDocument()
{
    // The document hands the printer the line it wrote to the file, so what
    // is printed is what the log holds, also when the file cannot be written.
    QTemporaryDir dir;
    const QByteArray out = Printed([&dir](EntryPrinter &printer) {
        clsRTF doc;
        doc.Filename = dir.filePath(QStringLiteral("missing/Log.rtf"));
        doc.InitFile();
        doc.AddText(&printer, 49152, QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        printer.DescribeLastEntry(Entry(LogEntry::Direction::ClientToServer, 1));
    });
    // One printed line per CR LF line, each showing its \r\n as an escape; the empty line ending
    // the headers prints as just \r\n.
    QCOMPARE(out, QByteArray("2026-12-13T10:47:22.123+01:00 #1 C>S GET / HTTP/1.1\\r\\n\n"
                             "2026-12-13T10:47:22.123+01:00 #1 C>S Host: x\\r\\n\n"
                             "2026-12-13T10:47:22.123+01:00 #1 C>S \\r\\n\n"));
}

void tst_EntryPrinter::timeStamps_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QByteArrayList>("expected");
    // Two entries a millisecond apart across midnight: the second's part is
    // worked out afresh, not taken from the one before.
    QTest::newRow("UTC") << QByteArray("UTC0")
                         << QByteArrayList{"2026-12-13T23:59:59.999+00:00",
                                           "2026-12-14T00:00:00.000+00:00"};
    // In POSIX TZ, KVT-1 is one hour east of UTC and KVT+3:30 three and a half hours west, so the
    // same two instants show other dates, hours and offsets.
    QTest::newRow("east") << QByteArray("KVT-1")
                          << QByteArrayList{"2026-12-14T00:59:59.999+01:00",
                                            "2026-12-14T01:00:00.000+01:00"};
    QTest::newRow("west, half an hour")
        << QByteArray("KVT+3:30")
        << QByteArrayList{"2026-12-13T20:29:59.999-03:30", "2026-12-13T20:30:00.000-03:30"};
}

void tst_EntryPrinter::timeStamps()
{
    QFETCH(QByteArray, zone);
    QFETCH(QByteArrayList, expected);
    SetTimeZone(zone.constData());
    const qint64 midnight =
        QDateTime(QDate(2026, 12, 14), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    EntryFormat::Clock clock;
    QByteArray first;
    // One millisecond before midnight UTC and then midnight itself: in UTC the date changes
    // between them, in the east zone only the hour, in the west zone only the half hour.
    clock.Append(first, midnight - 1);
    QByteArray second;
    clock.Append(second, midnight);
    // Restores the zone the other tests expect, after both stamps are made.
    SetTimeZone("KVT-1");
    QCOMPARE(first, expected.at(0));
    QCOMPARE(second, expected.at(1));
}

void tst_EntryPrinter::eventLettersStayData_data()
{
    QTest::addColumn<QByteArray>("text");
    // Each row gives the same bytes as an event and as data: events show well-formed UTF-8 letters
    // as they are, data shows every non-ASCII byte as \x; a cut-off sequence, an overlong form, a
    // surrogate, a C1 control and a lone Latin-1 byte are escaped in both.
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("German letters")
        << QByteArray("Zertifikat geprüft, ß €") << QByteArray("Zertifikat geprüft, ß €")
        << QByteArray("Zertifikat gepr\\xc3\\xbcft, \\xc3\\x9f \\xe2\\x82\\xac");
    QTest::newRow("a letter cut short")
        << QByteArray("a\xc3") << QByteArray("a\\xc3") << QByteArray("a\\xc3");
    // The literal is split so the hex escape does not swallow the 2 that follows, as 2 is a hex
    // digit; the f in the Latin-1 row is split off for the same reason.
    QTest::newRow("C1 control") << QByteArray("\xc2\x9b"
                                              "2J")
                                << QByteArray("\\xc2\\x9b"
                                              "2J")
                                << QByteArray("\\xc2\\x9b"
                                              "2J");
    QTest::newRow("overlong slash")
        << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80")
                               << QByteArray("\\xed\\xa0\\x80");
    QTest::newRow("Latin-1 alone") << QByteArray("gepr\xfc"
                                                 "ft")
                                   << QByteArray("gepr\\xfc"
                                                 "ft")
                                   << QByteArray("gepr\\xfc"
                                                 "ft");
}

void tst_EntryPrinter::eventLettersStayData()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, event);
    QFETCH(QByteArray, data);
    // Connection 4 gives #4, followed by the direction tag --- for the event or C>S for data.
    const QByteArray header = "2026-12-13T10:47:22.123+01:00 #4 ";
    QCOMPARE(PrintedEntry(LogMarkup::Escape(text), Entry(LogEntry::Direction::Event, 4)),
             header + "--- " + event + '\n');
    QCOMPARE(PrintedEntry(LogMarkup::Escape(text), Entry(LogEntry::Direction::ClientToServer, 4)),
             header + "C>S " + data + '\n');
}

void tst_EntryPrinter::noteEndsTheFirstLine()
{
    const auto note = [](const LogEntry &entry, const QByteArray &line) {
        // The note sees each described entry together with a printed line and returns bytes to
        // add; here it answers only for connection 2's line containing 11004, and with an empty
        // array otherwise.
        return entry.connection == 2 && line.contains("11004") ? QByteArray(" (Host: h\xc3\xb6st)")
                                                               : QByteArray();
    };
    const QByteArray out = Printed(
        [](EntryPrinter &printer) {
            RtfAppend append;
            append.entry = "\\cf1 " +
                           LogMarkup::Paragraph("*Fehler 11004* in Control 2: Host not found\r\n"
                                                "Existiert eine Verbindung zum Internet?") +
                           "\r\n";
            printer.ShowAppend(append);
            printer.DescribeLastEntry(Entry(LogEntry::Direction::Event, 2));
            append.entry = "\\cf2 x\r\n";
            printer.ShowAppend(append);
            printer.DescribeLastEntry(Entry(LogEntry::Direction::ClientToServer, 2));
        },
        note);
    // Only the first line of the event ends in the note, and its UTF-8 bytes are printed as given
    // rather than escaped.
    QCOMPARE(out, QByteArray("2026-12-13T10:47:22.123+01:00 #2 --- Fehler 11004 in Control 2: "
                             "Host not found (Host: höst)\n"
                             "2026-12-13T10:47:22.123+01:00 #2 --- Existiert eine Verbindung "
                             "zum Internet?\n"
                             "2026-12-13T10:47:22.123+01:00 #2 C>S x\n"));
}

void tst_EntryPrinter::leftOutEntriesAreToldInTheLineFormat()
{
    int fds[2] = {-1, -1};
    QCOMPARE(::pipe(fds), 0);
    // The read end is non-blocking so readAvailable takes what is there and returns at once.
    QCOMPARE(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    QByteArray got;
    const auto readAvailable = [&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, n);
    };
    int pushed = 0;
    PrintQueue::Outcome outcome;
    {
        // Room for about one entry: a reader that does not read makes most wait in vain.
        PrintQueue queue(fds[1], 1200);
        EntryPrinter printer(queue);
        const auto push = [&](const QByteArray &text) {
            RtfAppend append;
            append.entry = "\\cf2 " + text + "\r\n";
            printer.ShowAppend(append);
            printer.DescribeLastEntry(Entry(LogEntry::Direction::ClientToServer, 1));
            ++pushed;
        };
        // 200 entries of 1000 bytes, far beyond the room of 1200, while nobody reads.
        for (int i = 0; i < 200; ++i)
            push(QByteArray(1000, 'a'));
        // The reader catches up: an entry is taken again, after a line telling of the rest.
        QTRY_VERIFY_WITH_TIMEOUT((readAvailable(), push("last"), got.contains("last")), 30000);
        // The Outcome of Finish tells how many entries were not written.
        outcome = queue.Finish(std::chrono::seconds(10));
        readAvailable();
    }
    ::close(fds[0]);
    ::close(fds[1]);

    // The notice carries the count of left-out entries as its only capture and bears the same
    // stamp as the entries.
    static const QRegularExpression notice(QStringLiteral(
        "^2026-12-13T10:47:22\\.123\\+01:00 #- --- (\\d+) Einträge nicht ausgegeben: die "
        "Ausgabe wurde nicht schnell genug gelesen$"));
    QList<QByteArray> lines = got.split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    int data = 0;
    int told = 0;
    // Each line is either a notice, whose count is summed, or a data line of connection 1.
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = notice.match(QString::fromUtf8(line));
        if (match.hasMatch()) {
            told += match.captured(1).toInt();
            continue;
        }
        QVERIFY2(line.startsWith("2026-12-13T10:47:22.123+01:00 #1 C>S "), line.constData());
        ++data;
    }
    QVERIFY(told > 0);
    // The notices may tell of fewer than notWritten but never more, while printed data lines and
    // notWritten together must account for every pushed entry.
    QVERIFY(told <= outcome.notWritten);
    QCOMPARE(data + outcome.notWritten, pushed);
}

QTEST_GUILESS_MAIN(tst_EntryPrinter)
#include "tst_entryprinter.moc"
