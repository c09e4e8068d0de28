/*
 * Tests PrintLog::Print, which reads a log file and writes one text line per entry, optionally
 * only for one connection. It also tests the command-line parsing of --print-log and --connection.
 * LogFile wraps a body in the log header, Line builds one entry from the details group
 * EntryDetails::Group makes for a LogEntry stamped T0, and Untimed drops the leading time stamp of
 * each printed line. Output goes to a QBuffer, and failures are compared by KvError number.
 */
#include "CommandLine.h"
#include "EntryDetails.h"
#include "KvError.h"
#include "LogMarkup.h"
#include "PrintLog.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A fixed time in milliseconds since the epoch, so the time-stamp test can build the expected text
// with QDateTime::fromMSecsSinceEpoch.
const qint64 T0 = 1765623456789;

QByteArray LogFile(const QByteArray &body)
{
    // The header holds a font table, a colour table with two colours and the paragraph format; the
    // body follows, then the closing brace.
    return "{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}\r\n"
           "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green192\\blue0;}\r\n\r\n"
           "\\f0\\b\\fs20\\fi-284\\li284\r\n" +
           body + "\r\n}\r\n";
}

QByteArray Line(quint32 connection, LogEntry::Direction direction, const QByteArray &code,
                qint64 bytes = 0, const EntryDetails::Peers *peers = nullptr)
{
    LogEntry entry;
    entry.connection = connection;
    entry.direction = direction;
    entry.time = T0;
    entry.bytes = bytes;
    // Each entry is "\cf2", then the details group for the entry, then the escaped or RTF code,
    // then CR LF.
    return "\\cf2 " + EntryDetails::Group(entry, peers) + code + "\r\n";
}

// The printed lines without their time stamps.
QByteArrayList Untimed(const QByteArray &printed)
{
    // Lines are split at '\n' and empty ones dropped; the text after the first space is kept, so
    // "2025... #1 --- x" gives "#1 --- x", and a line with no space gives indexOf -1, plus 1 is 0,
    // so it is kept whole.
    QByteArrayList lines;
    for (const QByteArray &line : printed.split('\n')) {
        if (!line.isEmpty())
            lines.append(line.mid(line.indexOf(' ') + 1));
    }
    return lines;
}

QStringList Args(std::initializer_list<const char *> arguments)
{
    QStringList list;
    for (const char *argument : arguments)
        list.append(QString::fromUtf8(argument));
    return list;
}

} // namespace

class tst_PrintLog : public QObject {
    Q_OBJECT
private slots:
    void prints_data();
    void prints();
    void timeFromTheFile();
    void failures();
    void commandLine_data();
    void commandLine();

private:
    QTemporaryDir m_dir;
};

void tst_PrintLog::prints_data()
{
    using D = LogEntry::Direction;
    // The true third field shows up in the printed event as "TLS entschlüsselt".
    const EntryDetails::Peers peers{"127.0.0.1:50312", "[::1]:25", true};
    // The body mixes an event with peers, a client line with braces, backslash, CR LF, tab and a
    // 0xff byte, a two-line server reply, an event of connection 0, a \cf1 line with no details
    // and a line whose group cannot be read.
    const QByteArray body =
        Line(1, D::Event, "Remote-Verbindung aufgebaut\\par", 0, &peers) +
        Line(1, D::ClientToServer, LogMarkup::Escape("EHLO a{b}\\\r\n\tx\xff"), 13) +
        Line(2, D::ServerToClient, LogMarkup::Escape("250 ok\r\n250 more\r\n"), 18) +
        Line(0, D::Event, "\\f1\\fs25 Fehler 5\\f0\\fs20 : kaputt\\par") +
        "\\cf1 written before details\\par\r\n" + "\\cf2 {\\*\\kvd 1 q 5 3}damaged\\par\r\n";
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<quint32>>("connection");
    QTest::addColumn<QByteArrayList>("expected");
    // The escaped client text prints as two lines split after CR LF: the backslash shows doubled
    // and CR LF as \r\n, then "\tx\xff" with tab and 0xff as escapes; entries without a usable
    // group print as "#-" events.
    QTest::newRow("every entry")
        << body << std::optional<quint32>()
        << QByteArrayList{"#1 --- Remote-Verbindung aufgebaut (Client 127.0.0.1:50312, Server "
                          "[::1]:25, TLS entschlüsselt)",
                          "#1 C>S EHLO a{b}\\\\\\r\\n",
                          "#1 C>S \\tx\\xff",
                          "#2 S>C 250 ok\\r\\n",
                          "#2 S>C 250 more\\r\\n",
                          "#- --- Fehler 5: kaputt",
                          "#- --- written before details",
                          "#- --- damaged"};
    // Filtering by connection 2 keeps only the two lines of the server reply.
    QTest::newRow("one connection")
        << body << std::optional<quint32>(2)
        << QByteArrayList{"#2 S>C 250 ok\\r\\n", "#2 S>C 250 more\\r\\n"};
    QTest::newRow("a connection with no entries")
        << body << std::optional<quint32>(9) << QByteArrayList{};
    // An empty body prints nothing.
    QTest::newRow("an empty log") << QByteArray() << std::optional<quint32>() << QByteArrayList{};
}

// Each entry prints as the run without a window prints it, with the details
// its line holds; lines without them print as events of no connection.
void tst_PrintLog::prints()
{
    QFETCH(QByteArray, body);
    QFETCH(std::optional<quint32>, connection);
    QFETCH(QByteArrayList, expected);
    const QString path = m_dir.filePath(QStringLiteral("print.rtf"));
    WriteFile(path, LogFile(body));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    PrintLog::Print(path, connection, out);
    QCOMPARE(Untimed(out.data()), expected);
}

// The time printed is the entry's, from the file.
void tst_PrintLog::timeFromTheFile()
{
    const QString path = m_dir.filePath(QStringLiteral("time.rtf"));
    WriteFile(path, LogFile(Line(4, LogEntry::Direction::Event, "x\\par")));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    PrintLog::Print(path, std::nullopt, out);
    // The expected stamp is T0 in local time, formatted "yyyy-MM-ddTHH:mm:ss.zzz", and must begin
    // the output.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(T0);
    QVERIFY2(
        out.data().startsWith(when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toLatin1()),
        out.data().constData());
}

void tst_PrintLog::failures()
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    const QString missing = m_dir.filePath(QStringLiteral("missing.rtf"));
    QCOMPARE(ErrorOf([&] { PrintLog::Print(missing, std::nullopt, out); }).Number(),
             ErrNo::FileNotReadable);
    const QString text = m_dir.filePath(QStringLiteral("text.txt"));
    // Text that starts like an entry but has no log header is also refused as unreadable.
    WriteFile(text, "\\cf1 not a log\r\n");
    QCOMPARE(ErrorOf([&] { PrintLog::Print(text, std::nullopt, out); }).Number(),
             ErrNo::FileNotReadable);
    // Neither failure wrote anything to the output.
    QCOMPARE(out.data(), QByteArray());
    // Output that takes nothing.
    const QString log = m_dir.filePath(QStringLiteral("log.rtf"));
    WriteFile(log, LogFile(Line(1, LogEntry::Direction::Event, "x\\par")));
    // This QBuffer is never opened; Qt's write warning is declared expected, and Print reports
    // FileNotWritable.
    QBuffer closed;
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): device not open");
    QCOMPARE(ErrorOf([&] { PrintLog::Print(log, std::nullopt, closed); }).Number(),
             ErrNo::FileNotWritable);
}

void tst_PrintLog::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("printLog");
    QTest::addColumn<int>("connection"); // -1: none
    using A = CommandLine::Action;
    // A relative path is resolved against the second argument of ParseCommandLine, "/home/admin".
    QTest::newRow("print a log") << Args({"--print-log", "logs/Log.rtf"}) << int(A::PrintLog)
                                 << QStringLiteral("/home/admin/logs/Log.rtf") << -1;
    // Both the "--option=value" and the "--option value" forms are read.
    QTest::newRow("one connection") << Args({"--print-log=/tmp/x.rtf", "--connection", "12"})
                                    << int(A::PrintLog) << QStringLiteral("/tmp/x.rtf") << 12;
    // --connection also goes with a run without a window, which leaves printLog empty.
    QTest::newRow("live, one connection")
        << Args({"--no-window", "--connection=3"}) << int(A::Run) << QString() << 3;
    // Connection 0, digits followed by letters, a leading sign, --connection without an action,
    // print together with --no-window, and an empty file name all end in Fail.
    QTest::newRow("connection 0") << Args({"--print-log", "x", "--connection", "0"}) << int(A::Fail)
                                  << QString() << -1;
    QTest::newRow("not a number") << Args({"--print-log", "x", "--connection", "3a"})
                                  << int(A::Fail) << QString() << -1;
    QTest::newRow("a sign") << Args({"--print-log", "x", "--connection", "+3"}) << int(A::Fail)
                            << QString() << -1;
    QTest::newRow("connection alone")
        << Args({"--connection", "3"}) << int(A::Fail) << QString() << -1;
    QTest::newRow("print and run")
        << Args({"--print-log", "x", "--no-window"}) << int(A::Fail) << QString() << -1;
    QTest::newRow("no file") << Args({"--print-log="}) << int(A::Fail) << QString() << -1;
}

void tst_PrintLog::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(QString, printLog);
    QFETCH(int, connection);
    // The program name is put in front, as the first argument of a real command line.
    const CommandLine command = ParseCommandLine(QStringList{QStringLiteral("kelvark")} + arguments,
                                                 QStringLiteral("/home/admin"));
    QCOMPARE(int(command.action), action);
    // For Fail, no other field is checked.
    if (command.action == CommandLine::Action::Fail)
        return;
    QCOMPARE(command.printLog, printLog);
    // A connection must be present exactly when the row gives one of 0 or more.
    QCOMPARE(command.options.connection.has_value(), connection >= 0);
    if (connection >= 0)
        QCOMPARE(*command.options.connection, quint32(connection));
}

QTEST_MAIN(tst_PrintLog)
#include "tst_printlog.moc"
