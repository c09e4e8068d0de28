/*
 * Checks RetryBackoff, which decides when a failed try may be repeated. The rows ask for a first
 * wait after one failure, a wait that doubles with each further failure up to a minute, and a wait
 * never shorter than ten times how long the failed try took, even past the minute. Due tells
 * whether a try may start at a given time in milliseconds, and a success clears the wait.
 */
#include "RetryBackoff.h"

#include <QTest>

class tst_RetryBackoff : public QObject {
    Q_OBJECT

private slots:
    // Tries that fail one after the other, each as soon as it is due: how long
    // each one took, and the wait that must follow it.
    void waitsAfterFailures_data()
    {
        QTest::addColumn<QList<qint64>>("took");
        QTest::addColumn<QList<qint64>>("waits");
        QTest::addColumn<qint64>("firstWait");
        QTest::newRow("first failure")
            << QList<qint64>{10} << QList<qint64>{1000} << RetryBackoff::FirstWaitMs;
        QTest::newRow("doubling") << QList<qint64>{10, 10, 10, 10}
                                  << QList<qint64>{1000, 2000, 4000, 8000}
                                  << RetryBackoff::FirstWaitMs;
        // QList(9, 10) is nine tries of 10 ms each; doubling 32000 would give 64000, so the
        // seventh wait and those after it stop at 60000.
        QTest::newRow("at most a minute")
            << QList<qint64>(9, 10)
            << QList<qint64>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}
            << RetryBackoff::FirstWaitMs;
        // 700 ms times ten is 7000, more than the first wait; 1400 times ten is 14000, equal to
        // the doubling; the fast third try doubles to 28000.
        QTest::newRow("ten times a slow try")
            << QList<qint64>{700, 1400, 10} << QList<qint64>{7000, 14000, 28000}
            << RetryBackoff::FirstWaitMs;
        // A 9000 ms try asks for 90000, beyond the cap, and gets it; the next wait would double to
        // 180000 and is cut back to 60000.
        QTest::newRow("a try slower than the cap")
            << QList<qint64>{10, 9000, 10} << QList<qint64>{1000, 90000, 60000}
            << RetryBackoff::FirstWaitMs;
        QTest::newRow("a shorter first wait")
            << QList<qint64>{10, 10, 10} << QList<qint64>{250, 500, 1000} << qint64(250);
    }

    void waitsAfterFailures()
    {
        QFETCH(QList<qint64>, took);
        QFETCH(QList<qint64>, waits);
        QFETCH(qint64, firstWait);
        RetryBackoff backoff(firstWait);
        // A start other than zero, so no check depends on times counted from zero.
        qint64 now = 123'456;
        for (qsizetype i = 0; i < took.size(); ++i) {
            QVERIFY(backoff.Due(now));
            const qint64 started = now;
            now += took.at(i);
            // The wait counts from the end of the failed try: Due is still false one millisecond
            // before that end plus the wait.
            backoff.Failed(started, now);
            QCOMPARE(backoff.WaitMs(), waits.at(i));
            QVERIFY(!backoff.Due(now));
            QVERIFY(!backoff.Due(now + waits.at(i) - 1));
            now += waits.at(i);
        }
        // Once the last wait has passed, the next try is due.
        QVERIFY(backoff.Due(now));
    }

    // A success makes the next try due at once and starts the waits afresh.
    void successStartsAfresh()
    {
        RetryBackoff backoff;
        // A new backoff has no wait and is due at once.
        QVERIFY(backoff.Due(0));
        QCOMPARE(backoff.WaitMs(), 0);
        backoff.Failed(0, 10);
        // The first wait of 1000 ms ends at 1010; this second failure ends at 1020 and waits 2000
        // ms, until 3020, so 2000 is not yet due.
        backoff.Failed(1010, 1020);
        QVERIFY(!backoff.Due(2000));
        backoff.Succeeded();
        QVERIFY(backoff.Due(2000));
        QCOMPARE(backoff.WaitMs(), 0);
        backoff.Failed(2000, 2010);
        // The doubling does not carry past the success: the next failure waits the first wait
        // again, not 4000.
        QCOMPARE(backoff.WaitMs(), RetryBackoff::FirstWaitMs);
    }
};

// No widgets are used, so no GUI application object is needed.
QTEST_GUILESS_MAIN(tst_RetryBackoff)
#include "tst_retrybackoff.moc"
