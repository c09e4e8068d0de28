#pragma once

#include <QtGlobal>

// When to try again a costly write that failed (writing a large log afresh on
// a full disk): not before a wait that doubles with every failure in a row, up
// to a minute, and at least ten times as long as the failed try took, so that
// failed tries never take more than a small part of the time. Times are
// milliseconds of a monotonic clock.
class RetryBackoff {
public:
    static constexpr qint64 FirstWaitMs = 1000;
    static constexpr qint64 LongestWaitMs = 60'000;

    // firstWaitMs: the wait after the first failure in a row.
    explicit RetryBackoff(qint64 firstWaitMs = FirstWaitMs) : m_firstWait(firstWaitMs) {}

    // Whether a try is due at now: always, until a try failed.
    bool Due(qint64 now) const { return now >= m_nextTry; }
    // A try that began at started failed at now.
    void Failed(qint64 started, qint64 now);
    // A try succeeded: the next one is due at once.
    void Succeeded();
    // How long after the last failure the next try comes (0 before any failure).
    qint64 WaitMs() const { return m_wait; }

private:
    qint64 m_firstWait;
    qint64 m_wait = 0;
    qint64 m_nextTry = 0;
};

// Milliseconds of the monotonic clock.
qint64 MonotonicMs();
