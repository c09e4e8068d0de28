#include "StepTask.h"

#include <QSignalSpy>
#include <QTest>

class tst_StepTask : public QObject {
    Q_OBJECT
private slots:
    void stepsBetweenEvents();
    void oneStepIsDoneAtOnce();
    void cancelAndStop();
    void restartedByItsOwnStep();
};

// The first step runs at once, the others between events, each telling the
// progress; the end comes once.
void tst_StepTask::stepsBetweenEvents()
{
    StepTask task;
    QSignalSpy progress(&task, &StepTask::Progress);
    QSignalSpy finished(&task, &StepTask::Finished);
    int steps = 0;
    task.Start([&steps] { return ++steps == 3; }, [&steps] { return steps * 10; });
    QCOMPARE(steps, 1);
    QVERIFY(task.Running());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(steps, 3);
    QCOMPARE(progress.size(), 2);
    QCOMPARE(progress.at(1).at(0).toInt(), 20);
    QVERIFY(!task.Running());

    // Later: not even the first step before the event loop comes round.
    steps = 0;
    task.StartLater([&steps] { return ++steps == 1; }, [] { return 0; });
    QCOMPARE(steps, 0);
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(steps, 1);
}

void tst_StepTask::oneStepIsDoneAtOnce()
{
    StepTask task;
    QSignalSpy finished(&task, &StepTask::Finished);
    task.Start([] { return true; }, [] { return 100; });
    QCOMPARE(finished.size(), 1);
    QVERIFY(!task.Running());
}

// Cancel ends a running task with Finished(false), Stop without a word;
// neither runs another step, and neither says anything when idle.
void tst_StepTask::cancelAndStop()
{
    StepTask task;
    QSignalSpy finished(&task, &StepTask::Finished);
    int steps = 0;
    task.Start([&steps] { return ++steps > 1000; }, [] { return 0; });
    task.Cancel();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    task.Cancel();
    QCOMPARE(finished.size(), 1);

    task.Start([&steps] { return ++steps > 1000; }, [] { return 0; });
    task.Stop();
    const int stopped = steps;
    QCoreApplication::processEvents();
    QCOMPARE(steps, stopped);
    QCOMPARE(finished.size(), 1);
}

// A step that starts the task anew: the old work is cancelled, the old
// step's outcome ends nothing, and the new work runs to its own end.
void tst_StepTask::restartedByItsOwnStep()
{
    StepTask task;
    QSignalSpy finished(&task, &StepTask::Finished);
    int second = 0;
    task.Start(
        [&] {
            task.Start([&second] { return ++second == 2; }, [] { return 0; });
            return true;
        },
        [] { return 0; });
    QVERIFY(task.Running());
    QTRY_COMPARE(second, 2);
    QTRY_VERIFY(!task.Running());
    QCOMPARE(finished.size(), 2);
    QVERIFY(!finished.at(0).at(0).toBool());
    QVERIFY(finished.at(1).at(0).toBool());
}

QTEST_MAIN(tst_StepTask)
#include "tst_steptask.moc"
