/*
 * Runs a LogSearch in steps through a StepTask, so that a search never holds the event loop for
 * long. Each step lets the log index more while IndexMore returns true, and only then builds the
 * search over the full length. Progress is reported through Percent. When the task finishes, the
 * result goes out as Found, or as Cancelled if the task did not complete.
 */
#include "LogFinder.h"

#include "ShownLog.h"

LogFinder::LogFinder(ShownLog &log, QObject *parent) : QObject(parent), m_log(log)
{
    // Indexing the whole file ends the preview that the start was taken in.
    connect(&m_log, &ShownLog::Switched, this,
            [this](qint64, qint64 charShift) { m_from += charShift; });
    connect(&m_task, &StepTask::Progress, this, &LogFinder::Progress);
    connect(&m_task, &StepTask::Finished, this, [this](bool done) {
        // The search is moved to a local first, because a slot of Found may call Start, which
        // resets m_search and would otherwise destroy the object still being read.
        const std::optional<LogSearch> search = std::move(m_search);
        m_search.reset();
        if (!done) {
            emit Cancelled();
            return;
        }
        const std::optional<qint64> match = search->Match();
        emit Found(match.value_or(-1), search->MatchLength(), search->Forward(), search->Wrapped());
    });
}

void LogFinder::Start(const QString &needle, bool forward, bool caseSensitive, qint64 from)
{
    m_task.Cancel();
    m_needle = needle;
    m_forward = forward;
    m_caseSensitive = caseSensitive;
    m_from = from;
    // Percent needs to know whether the search had to wait for indexing, to decide if progress is
    // split between the two phases.
    m_indexedFirst = m_log.Indexing();
    m_search.reset();
    m_task.Start([this] { return Step(); }, [this] { return Percent(); });
}

void LogFinder::Cancel()
{
    m_task.Cancel();
}

bool LogFinder::Step()
{
    // While IndexMore returns true, the step reports itself unfinished, so the task calls it
    // again.
    if (m_log.IndexMore())
        return false;
    // The search is built only once indexing is done, so m_log.Length() is the final length of the
    // log.
    if (!m_search)
        m_search.emplace(m_needle, m_forward, m_caseSensitive, m_from, m_log.Length());
    return m_search->Step(m_log.Index(), m_log.File());
}

int LogFinder::Percent() const
{
    // Indexing what was left counts as the first half of the work.
    if (!m_search)
        return m_log.IndexedPercent() / 2;
    // For example, after waiting for the index, a search at 40 % shows 50 + 20 = 70.
    return m_indexedFirst ? 50 + m_search->Percent() / 2 : m_search->Percent();
}
