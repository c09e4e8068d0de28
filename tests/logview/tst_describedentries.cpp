/*
 * Tests how the details of a log entry, kept in a group inside its line, become text and are found
 * for a character position. Lines are built as the traffic log writes them: a colour,
 * EntryDetails::Group and the escaped data. They are wrapped in a fixed RTF head and tail, written
 * to a temporary file, loaded into a ShownLog and indexed to the end before any check. text checks
 * the wording for each kind of entry, at checks which entry's details a position yields, and
 * groupsAreNeverText checks that the groups add nothing to what is shown.
 */
#include "DescribedEntries.h"
#include "EntryDetails.h"
#include "LogMarkup.h"
#include "ShownLog.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

using EntryDetails::Details;
using EntryDetails::Peers;

namespace {

// A fixed local time, so that the expected strings can be built from it with Time.
const qint64 T0 = QDateTime(QDate(2026, 12, 13), QTime(12, 0)).toMSecsSinceEpoch();

LogEntry Entry(quint32 connection, LogEntry::Direction direction, qint64 bytes, qint64 time = T0)
{
    LogEntry entry;
    entry.time = time;
    entry.connection = connection;
    entry.direction = direction;
    entry.bytes = bytes;
    return entry;
}

// Gives the form the details end with; for T0 this is "13.12.2026 12:00:00,000", since T0 was
// built in local time and is read back in it.
QString Time(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss,zzz"));
}

// The head declares two fonts and two colours, 1 red and 2 green, which the "\cf1" and "\cf2" of
// entry lines refer to.
QByteArray LogFile(const QByteArray &body)
{
    return "{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}\r\n"
           "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green192\\blue0;}\r\n\r\n"
           "\\f0\\b\\fs20\\fi-284\\li284\r\n" +
           body + "\r\n}\r\n";
}

// An entry line as the traffic log writes it.
QByteArray Line(int colour, const LogEntry &entry, const QByteArray &data,
                const Peers *peers = nullptr)
{
    return "\\cf" + QByteArray::number(colour) + ' ' + EntryDetails::Group(entry, peers) +
           LogMarkup::Escape(data) + "\r\n";
}

// The same log without its detail groups.
QByteArray WithoutDetails(const QByteArray &file)
{
    // Lines are split at LF, so each keeps its CR. A line that starts with \cf and reads as
    // details keeps its "\cfN " prefix, followed by what EntryDetails::Code gives for it. Every
    // other line passes unchanged.
    QByteArray out;
    for (const QByteArray &line : file.split('\n')) {
        if (line.startsWith("\\cf") && EntryDetails::FromLine(line))
            out += line.left(line.indexOf(' ') + 1) +
                   EntryDetails::Code(line + '\n').toByteArray() + "\r\n";
        else
            out += line + '\n';
    }
    // Each piece got an LF, including the piece after the file's last LF; dropping the final one
    // restores the file's own ending.
    return out.chopped(1);
}

} // namespace

class tst_DescribedEntries : public QObject {
    Q_OBJECT
private slots:
    void text_data();
    void text();
    void at_data();
    void at();
    void groupsAreNeverText();

private:
    void Show(ShownLog &log, const QByteArray &file, const QString &name);

    // One folder serves the whole run: each test names its own file, and every row of at rewrites
    // at.rtf.
    QTemporaryDir m_dir;
};

// IndexMore is called until it returns false, so the whole file is indexed before At, Text or
// Length is asked.
void tst_DescribedEntries::Show(ShownLog &log, const QByteArray &file, const QString &name)
{
    const QString path = m_dir.filePath(name);
    WriteFile(path, file);
    log.Load(path);
    while (log.IndexMore()) {
    }
}

void tst_DescribedEntries::text_data()
{
    QTest::addColumn<QByteArray>("group");
    QTest::addColumn<QString>("expected");
    const Peers peers{"127.0.0.1:50312", "[::1]:25", false};
    const Peers tls{"127.0.0.1:50312", "10.0.0.1:465", true};
    using D = LogEntry::Direction;
    // The expected text has these lines: "Verbindung N" unless the connection is 0, then the
    // direction with its byte count or "Ereignis", then the peers when given, then "TLS
    // entschlüsselt" when the peers say so, and the time last.
    QTest::newRow("from the client")
        << EntryDetails::Group(Entry(7, D::ClientToServer, 300))
        << QStringLiteral("Verbindung 7\nClient → Server, 300 Bytes\n") + Time(T0);
    QTest::newRow("from the server")
        << EntryDetails::Group(Entry(7, D::ServerToClient, 262144, T0 + 1500))
        << QStringLiteral("Verbindung 7\nServer → Client, 262144 Bytes\n") + Time(T0 + 1500);
    QTest::newRow("an event of no connection")
        << EntryDetails::Group(Entry(0, D::Event, 0, T0 - 2000))
        << QStringLiteral("Ereignis\n") + Time(T0 - 2000);
    QTest::newRow("a connection's first event")
        << EntryDetails::Group(Entry(2, D::Event, 0), &peers)
        << QStringLiteral("Verbindung 2\nEreignis\nClient 127.0.0.1:50312, Server [::1]:25\n") +
               Time(T0);
    QTest::newRow("decrypted TLS") << EntryDetails::Group(Entry(2, D::Event, 0), &tls)
                                   << QStringLiteral("Verbindung 2\nEreignis\nClient "
                                                     "127.0.0.1:50312, Server 10.0.0.1:465\n"
                                                     "TLS entschlüsselt\n") +
                                          Time(T0);
}

void tst_DescribedEntries::text()
{
    QFETCH(QByteArray, group);
    QFETCH(QString, expected);
    // The group is read back from a line as the log holds it, after a colour prefix.
    const std::optional<Details> details = EntryDetails::FromLine("\\cf1 " + group);
    QVERIFY(details);
    QCOMPARE(DescribedEntries::Text(*details), expected);
}

void tst_DescribedEntries::at_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<QString>("firstLine"); // of the details; empty: none
    using D = LogEntry::Direction;
    // The first entry's 27 characters take positions 0 to 26 and its CR LF one more, 27. "HELO"
    // and its break take 28 to 32, and the third entry begins at 33, so 40 lies in it. The first
    // two entries share connection 1.
    const QByteArray three = Line(1, Entry(1, D::Event, 0), "Remote-Verbindung aufgebaut\r\n") +
                             Line(2, Entry(1, D::ClientToServer, 6), "HELO\r\n") +
                             Line(1, Entry(2, D::Event, 0), "Lokale Verbindung getrennt\r\n");
    QTest::newRow("the first character") << three << qint64(0) << "Verbindung 1";
    QTest::newRow("the first entry's end") << three << qint64(27) << "Verbindung 1";
    QTest::newRow("the next entry") << three << qint64(28) << "Verbindung 1";
    QTest::newRow("the last entry") << three << qint64(40) << "Verbindung 2";
    // 61 lies beyond the end of three.
    QTest::newRow("past the end") << three << qint64(61) << "";
    QTest::newRow("before the start") << three << qint64(-1) << "";

    // Many paragraphs and line breaks in one entry, far longer than a read back.
    QByteArray lines;
    for (int i = 0; i < 20000; ++i)
        lines += "line " + QByteArray::number(i) + (i % 2 ? "\r\n" : "\n");
    const QByteArray longEntry = Line(1, Entry(1, D::Event, 0), "start\r\n") +
                                 Line(2, Entry(9, D::ServerToClient, lines.size()), lines) +
                                 Line(1, Entry(10, D::Event, 0), "end\r\n");
    // 150000 lies well inside the long entry's text.
    QTest::newRow("deep in a long entry") << longEntry << qint64(150000) << "Verbindung 9";
    // lines holds 10000 CR LF and 10000 LF, each break one position, so the entry fills
    // lines.size() - 10000 positions after the 6 of "start" and its break. This row is its last
    // position, the next row the following entry's first.
    QTest::newRow("a long entry's last line end")
        << longEntry << qint64(6 + lines.size() - 10000 - 1) << "Verbindung 9";
    QTest::newRow("after a long entry")
        << longEntry << qint64(6 + lines.size() - 10000) << "Verbindung 10";

    // A lone CR is a relayed byte in the file's line: it ends no line.
    QTest::newRow("after a lone CR")
        << Line(2, Entry(4, D::ClientToServer, 5), "ab\rcd") << qint64(3) << "Verbindung 4";
    // The group's fields do not read as details, so this entry gives none.
    QTest::newRow("a damaged group")
        << QByteArray("\\cf2 {\\*\\kvd 4 q 1 1}abc\r\n") << qint64(1) << "";
    QTest::newRow("a log without details")
        << QByteArray("\\cf1 Lokale Verbindung aufgebaut\\par\r\n") << qint64(3) << "";
    // "abc" takes positions 0 to 2. Position 4 is in "def", whose line has no group, so nothing is
    // carried over from the entry before.
    QTest::newRow("an entry without details after one with")
        << Line(2, Entry(4, D::ClientToServer, 3), "abc") + "\\cf2 def\r\n"
        << qint64(4) << "";
}

// The details of the entry at a position come from its own line, wherever
// the position lies in it.
void tst_DescribedEntries::at()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, position);
    QFETCH(QString, firstLine);
    ShownLog log;
    Show(log, LogFile(body), QStringLiteral("at.rtf"));
    // Only the first line of the details is compared; it tells the entries apart, and it is empty
    // when there are no details.
    QCOMPARE(DescribedEntries::At(log, position).section(QLatin1Char('\n'), 0, 0), firstLine);
}

// The groups are skipped by the reader: what is shown, copied and searched is
// the same with and without them.
void tst_DescribedEntries::groupsAreNeverText()
{
    using D = LogEntry::Direction;
    const Peers peers{"127.0.0.1:1", "[::1]:2", true};
    // The file mixes peers with TLS, RTF special characters, a lone CR and an event of connection
    // 0, so every kind of group and escape must be skipped.
    const QByteArray file = LogFile(
        Line(1, Entry(1, D::Event, 0), "Remote-Verbindung aufgebaut\r\n", &peers) +
        Line(2, Entry(1, D::ClientToServer, 9), "a{b}\\c\r\n\n") +
        Line(2, Entry(1, D::ServerToClient, 3), "x\ry") + Line(1, Entry(0, D::Event, 0), "z"));
    ShownLog with;
    Show(with, file, QStringLiteral("with.rtf"));
    ShownLog without;
    Show(without, WithoutDetails(file), QStringLiteral("without.rtf"));
    // Without this, a WithoutDetails that changed nothing would let the comparisons below hold
    // trivially.
    QVERIFY(WithoutDetails(file) != file);
    QCOMPARE(with.Length(), without.Length());
    QCOMPARE(with.Text(0, with.Length()), without.Text(0, without.Length()));
    QCOMPARE(with.Bytes(0, with.Length()), without.Bytes(0, without.Length()));
    // Neither the group's control word nor a peer address reaches the shown text.
    QVERIFY(!with.Text(0, with.Length()).contains(QStringLiteral("kvd")));
    QVERIFY(!with.Text(0, with.Length()).contains(QStringLiteral("127.0.0.1")));
}

QTEST_MAIN(tst_DescribedEntries)
#include "tst_describedentries.moc"
