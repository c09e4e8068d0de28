/*
 * Checks the details group that an entry line carries right after its colour: the exact bytes
 * Group writes, that FromLine reads back every field and the optional peers, and that Code returns
 * what follows the group unchanged. Damaged or foreign groups give no details, while Code still
 * keeps all the text after the colour. The last test writes entries through clsRTF, then restarts
 * on the file, saves a copy, loads that copy and adds to it, and reads the groups back from the
 * bytes on disk after each step.
 */
#include "EntryDetails.h"
#include "LogMarkup.h"
#include "TestSupport.h"
#include "clsRTF.h"

#include <QTemporaryDir>
#include <QTest>

#include <limits>

using EntryDetails::Details;
using EntryDetails::Peers;

namespace {

// Builds an entry with just the four fields a group carries; any other fields keep their defaults,
// and Same compares only these four.
LogEntry Entry(quint32 connection, LogEntry::Direction direction, qint64 time, qint64 bytes)
{
    LogEntry entry;
    entry.connection = connection;
    entry.direction = direction;
    entry.time = time;
    entry.bytes = bytes;
    return entry;
}

// Base time for the cases; later entries add small offsets to it, so their order and spacing show
// in the numbers read back.
constexpr qint64 T0 = 1765623456789;

// The details of every entry line of a log file, in order; an entry line
// without them gives connection 999999 so that it never compares equal.
QList<LogEntry> DetailsIn(const QByteArray &file)
{
    QList<LogEntry> out;
    for (const QByteArray &line : file.split('\n')) {
        // Only lines that start with a colour control word count as entry lines; other lines of
        // the file, such as its opening and closing ones, are skipped.
        if (!line.startsWith("\\cf"))
            continue;
        const std::optional<Details> details = EntryDetails::FromLine(line);
        // An entry line whose group fails to parse still takes a slot, so positions in the list
        // stay aligned with the entry lines.
        out.append(details ? details->entry : Entry(999999, LogEntry::Direction::Event, 0, 0));
    }
    return out;
}

// Compares field by field, and only the fields the group holds.
bool Same(const LogEntry &a, const LogEntry &b)
{
    return a.connection == b.connection && a.direction == b.direction && a.time == b.time &&
           a.bytes == b.bytes;
}

} // namespace

// QTest data columns of these types need them registered as meta types.
Q_DECLARE_METATYPE(LogEntry)
Q_DECLARE_METATYPE(std::optional<Peers>)

class tst_EntryDetails : public QObject {
    Q_OBJECT
private slots:
    void groupIsCompact();
    void roundTrip_data();
    void roundTrip();
    void damaged_data();
    void damaged();
    void peersThatWouldBreakTheGroupAreLeftOut();
    void survivesRestartLoadAndSave();

private:
    // One temporary folder for the test object, removed with it; the tests in it use distinct file
    // names.
    QTemporaryDir m_dir;
};

// The group is one small ignorable destination before the entry's code.
void tst_EntryDetails::groupIsCompact()
{
    // Fields are separated by single blanks: connection, a one-letter direction (c here), time and
    // bytes, with no peers.
    QCOMPARE(EntryDetails::Group(Entry(3, LogEntry::Direction::ClientToServer, T0, 17)),
             QByteArray("{\\*\\kvd 3 c 1765623456789 17}"));
    const Peers peers{EntryDetails::Endpoint("127.0.0.1", 50312),
                      EntryDetails::Endpoint("2001:db8::1", 25), true};
    // With peers the group adds both endpoints. An IPv6 address is put in brackets before its
    // port, and the tls word appears only when the flag is true.
    QCOMPARE(EntryDetails::Group(Entry(3, LogEntry::Direction::Event, T0, 0), &peers),
             QByteArray("{\\*\\kvd 3 e 1765623456789 0 127.0.0.1:50312 [2001:db8::1]:25 tls}"));
}

void tst_EntryDetails::roundTrip_data()
{
    QTest::addColumn<LogEntry>("entry");
    QTest::addColumn<std::optional<Peers>>("peers");
    QTest::addColumn<QByteArray>("code");
    using D = LogEntry::Direction;
    // Each row is turned into a line of a colour, the group and the code, so FromLine and Code see
    // it as a log file holds it.
    QTest::newRow("from the client") << Entry(1, D::ClientToServer, T0, 16)
                                     << std::optional<Peers>() << QByteArray("GET /\\par ");
    // The code holds escaped braces and backslashes, which must not end the group or be taken into
    // it.
    QTest::newRow("from the server") << Entry(2, D::ServerToClient, T0 + 1, 1 << 20)
                                     << std::optional<Peers>() << QByteArray("\\{\\}\\\\ x");
    QTest::newRow("an event of no connection")
        << Entry(0, D::Event, T0, 0) << std::optional<Peers>() << QByteArray("\\i Fehler\\i0\\par");
    // qint64 max divided by 10 is 922337203685477580, which has 18 digits: a time that still reads
    // back, while the damaged cases reject a number of 19 digits.
    QTest::newRow("the largest numbers")
        << Entry(std::numeric_limits<quint32>::max(), D::ServerToClient,
                 std::numeric_limits<qint64>::max() / 10, qint64{1} << 40)
        << std::optional<Peers>() << QByteArray("x");
    // A negative time is accepted, unlike the negative bytes in the damaged cases.
    QTest::newRow("a time before 1970")
        << Entry(5, D::Event, -86400000, 0) << std::optional<Peers>() << QByteArray("x");
    QTest::newRow("empty code") << Entry(5, D::ClientToServer, T0, 0) << std::optional<Peers>()
                                << QByteArray();
    // Only the group right after the colour is read; one at the start of the code stays part of
    // the code.
    QTest::newRow("code that looks like a group")
        << Entry(5, D::ClientToServer, T0, 4) << std::optional<Peers>()
        << QByteArray("{\\*\\kvd 9 s 1 1}");
    QTest::newRow("peers over IPv4")
        << Entry(7, D::Event, T0, 0)
        << std::optional<Peers>(Peers{"127.0.0.1:50312", "10.0.0.1:25", false})
        << QByteArray("Remote-Verbindung aufgebaut\\par");
    // A bracketed IPv6 address with a scope after % must come back as the same endpoint string.
    QTest::newRow("peers over IPv6, decrypted TLS")
        << Entry(8, D::Event, T0, 0)
        << std::optional<Peers>(Peers{"[::1]:40000", "[fe80::1%eth0]:443", true})
        << QByteArray("Remote-Verbindung aufgebaut\\par");
}

// What the group holds reads back from the line, and the code after it is
// the entry's code unchanged.
void tst_EntryDetails::roundTrip()
{
    QFETCH(LogEntry, entry);
    QFETCH(std::optional<Peers>, peers);
    QFETCH(QByteArray, code);
    // The trailing CR LF is part of the line but not of the code: Code must leave it out for the
    // comparison below to hold.
    const QByteArray line =
        "\\cf12 " + EntryDetails::Group(entry, peers ? &*peers : nullptr) + code + "\r\n";
    const std::optional<Details> details = EntryDetails::FromLine(line);
    QVERIFY(details);
    QVERIFY(Same(details->entry, entry));
    // An absent peers value must read back as absent, not as empty endpoints.
    QCOMPARE(details->peers, peers);
    QCOMPARE(EntryDetails::Code(line).toByteArray(), code);
}

void tst_EntryDetails::damaged_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("code"); // what Code gives
    // Each row gives a line and what Code returns: the text after the colour word and its blank,
    // with a complete kvd group taken off even when its fields don't parse.
    QTest::newRow("a line written before details")
        << QByteArray("\\cf1 Lokale Verbindung aufgebaut\\par")
        << QByteArray("Lokale Verbindung aufgebaut\\par");
    // Without a leading colour word nothing is taken off the line.
    QTest::newRow("no colour") << QByteArray("{\\*\\kvd 1 c 5 3}abc")
                               << QByteArray("{\\*\\kvd 1 c 5 3}abc");
    QTest::newRow("an unknown direction")
        << QByteArray("\\cf1 {\\*\\kvd 1 x 5 3}abc") << QByteArray("abc");
    QTest::newRow("a letter in a number")
        << QByteArray("\\cf1 {\\*\\kvd 1 c 5a 3}abc") << QByteArray("abc");
    QTest::newRow("a field missing")
        << QByteArray("\\cf1 {\\*\\kvd 1 c 5}abc") << QByteArray("abc");
    QTest::newRow("two blanks") << QByteArray("\\cf1 {\\*\\kvd 1  c 5 3}abc") << QByteArray("abc");
    QTest::newRow("negative bytes")
        << QByteArray("\\cf1 {\\*\\kvd 1 c 5 -3}abc") << QByteArray("abc");
    QTest::newRow("a connection past 32 bits")
        << QByteArray("\\cf1 {\\*\\kvd 4294967296 c 5 3}abc") << QByteArray("abc");
    QTest::newRow("a number of 19 digits")
        << QByteArray("\\cf1 {\\*\\kvd 1 c 9999999999999999999 3}abc") << QByteArray("abc");
    QTest::newRow("one peer only")
        << QByteArray("\\cf1 {\\*\\kvd 1 e 5 0 1.2.3.4:5}abc") << QByteArray("abc");
    QTest::newRow("an unknown flag")
        << QByteArray("\\cf1 {\\*\\kvd 1 e 5 0 1.2.3.4:5 6.7.8.9:10 ssl}abc") << QByteArray("abc");
    QTest::newRow("a peer with a backslash")
        << QByteArray("\\cf1 {\\*\\kvd 1 e 5 0 1.2.3.4:5 6.7.8.9\\:10}abc") << QByteArray("abc");
    // A group with no closing brace stays in the code, since no end shows where it would stop.
    QTest::newRow("cut off") << QByteArray("\\cf1 {\\*\\kvd 1 c 12")
                             << QByteArray("{\\*\\kvd 1 c 12");
    // 300 blanks put the closing brace beyond where it is looked for, so the whole group stays in
    // the code.
    QTest::newRow("no end within reach")
        << QByteArray("\\cf1 {\\*\\kvd 1 c 5 3" + QByteArray(300, ' ') + "}x")
        << QByteArray("{\\*\\kvd 1 c 5 3" + QByteArray(300, ' ') + "}x");
    // Only the kvd destination counts; another ignorable group is code.
    QTest::newRow("another destination")
        << QByteArray("\\cf1 {\\*\\other 1 c 5 3}abc") << QByteArray("{\\*\\other 1 c 5 3}abc");
    QTest::newRow("not at the start")
        << QByteArray("\\cf1 abc{\\*\\kvd 1 c 5 3}") << QByteArray("abc{\\*\\kvd 1 c 5 3}");
    // An empty line has neither details nor code.
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

// A line without a well-formed group has no details; its code is all that
// follows the colour, so nothing of the line is lost.
void tst_EntryDetails::damaged()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, code);
    QVERIFY(!EntryDetails::FromLine(line));
    QCOMPARE(EntryDetails::Code(line).toByteArray(), code);
}

// Each peers value holds a brace, a blank, an empty endpoint or a backslash. Group leaves the
// peers out, and the tls flag with them, rather than write a group that would not read back.
void tst_EntryDetails::peersThatWouldBreakTheGroupAreLeftOut()
{
    const LogEntry entry = Entry(1, LogEntry::Direction::Event, T0, 0);
    for (const Peers &peers : {Peers{"a}b:1", "c:2", false}, Peers{"a:1", "c d:2", false},
                               Peers{"", "c:2", true}, Peers{"a:1", "x\\par:2", false}}) {
        const QByteArray group = EntryDetails::Group(entry, &peers);
        // The group with unusable peers must equal the one without any, byte for byte.
        QCOMPARE(group, EntryDetails::Group(entry));
        const std::optional<Details> details = EntryDetails::FromLine("\\cf1 " + group);
        QVERIFY(details);
        // The line still has details; only the peers are absent.
        QVERIFY(!details->peers);
    }
}

// The details are part of the file: they are there after the document is
// started afresh on it, after another log is loaded, in a saved copy, and
// through a full write that a new colour causes.
void tst_EntryDetails::survivesRestartLoadAndSave()
{
    using D = LogEntry::Direction;
    const QString path = m_dir.filePath(QStringLiteral("Log.rtf"));
    // Entries of one connection plus an event of connection 0, in time order.
    const QList<LogEntry> entries = {
        Entry(1, D::Event, T0, 0), Entry(1, D::ClientToServer, T0 + 5, 6),
        Entry(1, D::ServerToClient, T0 + 9, 8), Entry(0, D::Event, T0 + 10, 0)};
    const QByteArrayList texts = {"Remote-Verbindung aufgebaut", "HELO\r\n", "250 ok\r\n",
                                  "Lokale Verbindung getrennt"};
    {
        clsRTF log;
        log.Filename = path;
        // Starts the log file at path before the entries are added.
        log.InitFile();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            // Each entry in a colour of its own: every one writes the file afresh.
            log.AddRTF(nullptr, 100 + qint32(i),
                       EntryDetails::Group(entries[i]) + LogMarkup::Escape(texts[i]));
        }
    }
    // The clsRTF object is gone after the block above, so only the file holds what is read here.
    QList<LogEntry> read = DetailsIn(ReadFile(path));
    QCOMPARE(read.size(), entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i)
        QVERIFY2(Same(read[i], entries[i]), qPrintable(QString::number(i)));

    // A restart, and one more entry.
    clsRTF restarted;
    // A new object on the same file; colour 100 is the first entry's colour, so it is already in
    // the file.
    restarted.LoadFile(path);
    const LogEntry later = Entry(2, D::ClientToServer, T0 + 60000, 3);
    restarted.AddRTF(nullptr, 100, EntryDetails::Group(later) + "abc");
    read = DetailsIn(ReadFile(path));
    QCOMPARE(read.size(), entries.size() + 1);
    // The first and the new last entry show that the load kept the old lines and the add went
    // after them.
    QVERIFY(Same(read.first(), entries.first()));
    QVERIFY(Same(read.last(), later));

    // "Speichern": a copy holds them.
    const QString copy = m_dir.filePath(QStringLiteral("copy.rtf"));
    // SaveFile writes to another path; read[2] is the third entry as it stands in the copy.
    restarted.SaveFile(copy);
    read = DetailsIn(ReadFile(copy));
    QCOMPARE(read.size(), entries.size() + 1);
    QVERIFY(Same(read[2], entries[2]));

    // "Laden" of that copy, then a colour new to it: the full write keeps them.
    clsRTF loaded;
    loaded.LoadFile(copy);
    // DocumentArea is read before any add, so the count shows the load alone took in every entry
    // line.
    QCOMPARE(DetailsIn(loaded.DocumentArea()).size(), entries.size() + 1);
    // 0x123456 is a colour the copy lacks, the case the comment above calls a full write.
    loaded.AddRTF(nullptr, 0x123456, EntryDetails::Group(later) + "new colour");
    read = DetailsIn(ReadFile(copy));
    // Six entry lines: the four first entries, the one added after the restart and this one.
    QCOMPARE(read.size(), entries.size() + 2);
    for (qsizetype i = 0; i < entries.size(); ++i)
        QVERIFY2(Same(read[i], entries[i]), qPrintable(QString::number(i)));
}

QTEST_MAIN(tst_EntryDetails)
#include "tst_entrydetails.moc"
