#include "DescribedEntries.h"

#include <QTest>

namespace {

LogEntry Entry(quint32 connection, qint64 time, qint64 bytes = 10,
               LogEntry::Direction direction = LogEntry::Direction::ClientToServer)
{
    LogEntry entry;
    entry.time = time;
    entry.connection = connection;
    entry.localSlot = 3;
    entry.remoteSlot = 4;
    entry.direction = direction;
    entry.bytes = bytes;
    return entry;
}

QString Time(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss,zzz"));
}

} // namespace

class tst_DescribedEntries : public QObject {
    Q_OBJECT
private slots:
    void details_data();
    void details();
    void keepsTheNewest();
    void farApart_data();
    void farApart();
};

void tst_DescribedEntries::details_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<QString>("expected");
    const qint64 t0 = QDateTime(QDate(2026, 12, 13), QTime(12, 0)).toMSecsSinceEpoch();
    const QString sent = QStringLiteral("Verbindung 7, Slots 3/4\nClient → Server, 300 Bytes\n");
    QTest::newRow("before the first entry") << qint64(99) << QString();
    QTest::newRow("an entry's first character") << qint64(100) << sent + Time(t0);
    QTest::newRow("its last character") << qint64(119) << sent + Time(t0);
    QTest::newRow("between two entries") << qint64(120) << QString();
    QTest::newRow("an answer") << qint64(130)
                               << QStringLiteral(
                                      "Verbindung 7, Slots 3/4\nServer → Client, 262144 Bytes\n") +
                                      Time(t0 + 1500);
    QTest::newRow("an event of no connection")
        << qint64(145) << QStringLiteral("Ereignis\n") + Time(t0 - 2000);
    QTest::newRow("after the last entry") << qint64(150) << QString();
}

// An entry's details are told for each of its characters and nowhere else;
// the sizes and times are told as given.
void tst_DescribedEntries::details()
{
    QFETCH(qint64, position);
    QFETCH(QString, expected);
    const qint64 t0 = QDateTime(QDate(2026, 12, 13), QTime(12, 0)).toMSecsSinceEpoch();
    DescribedEntries described;
    described.Describe(100, 20, Entry(7, t0, 300));
    described.Describe(125, 10, Entry(7, t0 + 1500, 262144, LogEntry::Direction::ServerToClient));
    // The clock went back.
    described.Describe(140, 10, Entry(0, t0 - 2000, 0, LogEntry::Direction::Event));
    // Not after the last one: the log was shown afresh.
    described.Describe(140, 30, Entry(9, t0));
    QCOMPARE(described.Details(position), expected);
}

// Only the newest entries are described; older ones, in blocks dropped or
// kept, tell nothing. Shifting moves them all.
void tst_DescribedEntries::keepsTheNewest()
{
    constexpr int limit = 10000;
    constexpr int entries = 25000;
    DescribedEntries described(limit);
    for (int i = 0; i < entries; ++i)
        described.Describe(qint64{i} * 10, 5, Entry(static_cast<quint32>(i + 1), 1000 + i));
    const auto connection = [&described](qint64 position) {
        return described.Details(position).section(QLatin1Char(','), 0, 0);
    };
    QCOMPARE(described.Details(qint64{entries - limit - 1} * 10), QString());
    QCOMPARE(connection(qint64{entries - limit} * 10), QStringLiteral("Verbindung 15001"));
    QCOMPARE(connection(qint64{entries - 1} * 10 + 4), QStringLiteral("Verbindung 25000"));
    for (const int i : {0, 4095, 4096, 8191, 14999})
        QCOMPARE(described.Details(qint64{i} * 10), QString());
    for (const int i : {15000, 16383, 16384, 20479, 20480, 24999})
        QCOMPARE(connection(qint64{i} * 10 + 2), QStringLiteral("Verbindung %1").arg(i + 1));

    described.Shift(7);
    QCOMPARE(connection(qint64{20000} * 10 + 7), QStringLiteral("Verbindung 20001"));
    QCOMPARE(described.Details(qint64{20000} * 10 + 6), QString());

    described.Clear();
    QCOMPARE(described.Details(qint64{24999} * 10), QString());
    described.Describe(0, 5, Entry(1, 1000));
    QCOMPARE(connection(0), QStringLiteral("Verbindung 1"));
}

void tst_DescribedEntries::farApart_data()
{
    QTest::addColumn<qint64>("step"); // characters between two entries
    QTest::addColumn<qint64>("ms");   // milliseconds between two entries
    QTest::newRow("3 GiB apart") << (qint64{3} << 30) << qint64(1);
    QTest::newRow("a month apart") << qint64(100) << qint64{31} * 24 * 3600 * 1000;
    QTest::newRow("a month back") << qint64(100) << qint64{-31} * 24 * 3600 * 1000;
}

// Entries whose positions or times lie further apart than a packed entry
// holds are told exactly.
void tst_DescribedEntries::farApart()
{
    QFETCH(qint64, step);
    QFETCH(qint64, ms);
    const qint64 t0 = QDateTime(QDate(2026, 6, 1), QTime(8, 30)).toMSecsSinceEpoch();
    DescribedEntries described;
    for (int i = 0; i < 4; ++i)
        described.Describe(i * step, 5, Entry(static_cast<quint32>(i + 1), t0 + i * ms));
    for (int i = 0; i < 4; ++i) {
        const QString details = described.Details(i * step + 4);
        QVERIFY2(details.startsWith(QStringLiteral("Verbindung %1,").arg(i + 1)),
                 qPrintable(details));
        QVERIFY2(details.endsWith(Time(t0 + i * ms)), qPrintable(details));
        QCOMPARE(described.Details(i * step + 5), QString());
    }
}

QTEST_MAIN(tst_DescribedEntries)
#include "tst_describedentries.moc"
