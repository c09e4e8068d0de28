/*
 * Runs a job as repeated calls to a step, one per pass of the event loop, driven by a
 * zero-interval timer until the step returns true. Every start and stop bumps m_run, so RunStep
 * can tell whether the run it began is still the current one.
 */
#include "StepTask.h"

#include <QTimerEvent>

StepTask::StepTask(QObject *parent) : QObject(parent) {}

void StepTask::Start(Step step, Percent percent)
{
    StartLater(std::move(step), std::move(percent));
    RunStep();
}

void StepTask::StartLater(Step step, Percent percent)
{
    Cancel();
    ++m_run;
    m_step = std::move(step);
    m_percent = std::move(percent);
    // A 0 ms timer fires on every pass of the event loop, and Running() stays true until Stop
    // stops it.
    m_timer.start(0, this);
}

void StepTask::Cancel()
{
    if (!Running())
        return;
    Stop();
    emit Finished(false);
}

void StepTask::Stop()
{
    ++m_run;
    m_timer.stop();
    m_step = nullptr;
    m_percent = nullptr;
}

bool StepTask::Running() const
{
    return m_timer.isActive();
}

void StepTask::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer.timerId())
        RunStep();
    else
        QObject::timerEvent(event);
}

void StepTask::RunStep()
{
    // The step may start, stop or cancel this task itself: then its outcome
    // belongs to no run that still goes on.
    const quint64 run = m_run;
    // A copy, because the step may restart the task and replace m_step while it still runs.
    const Step step = m_step;
    const bool done = step();
    if (run != m_run)
        return;
    if (!done) {
        emit Progress(m_percent ? m_percent() : 0);
        return;
    }
    Stop();
    emit Finished(true);
}
