/*
 * Advances the retry schedule on each failure and clears it on success; times come from
 * MonotonicMs, steady-clock milliseconds, so wall-clock changes cannot shift them.
 */
#include "RetryBackoff.h"

#include <algorithm>
#include <chrono>

void RetryBackoff::Failed(qint64 started, qint64 now)
{
    const qint64 doubled = m_wait == 0 ? m_firstWait : std::min(2 * m_wait, LongestWaitMs);
    m_wait = std::max(doubled, 10 * (now - started));
    m_nextTry = now + m_wait;
}

void RetryBackoff::Succeeded()
{
    m_wait = 0;
    m_nextTry = 0;
}

qint64 MonotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
