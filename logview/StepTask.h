#pragma once

#include <QBasicTimer>
#include <QObject>

#include <functional>

// Work done in steps between events, so that a long job never holds the
// window or the relay: the first step runs at once, the others each time the
// event loop comes round. Every long job of the view (indexing, find, copy)
// and the saving of a copy run through it, with one way to tell progress and
// one to cancel.
class StepTask : public QObject {
    Q_OBJECT
public:
    // Does a bounded piece of the work; true once the work is done.
    using Step = std::function<bool()>;
    // How far the work got, 0 to 100.
    using Percent = std::function<int()>;

    explicit StepTask(QObject *parent = nullptr);

    // Cancels what runs, then runs the first step; Finished(true) comes at
    // once when that step was all.
    void Start(Step step, Percent percent);
    // The same, with the first step too on the next turn of the event loop.
    void StartLater(Step step, Percent percent);
    // Stops the work; Finished(false) tells so when it was running.
    void Cancel();
    // Stops the work without a word (it was taken over or made pointless).
    void Stop();
    bool Running() const;

signals:
    void Progress(int percent);
    void Finished(bool done);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void RunStep();

    QBasicTimer m_timer;
    Step m_step;
    Percent m_percent;
    quint64 m_run = 0; // counts starts and stops
};
