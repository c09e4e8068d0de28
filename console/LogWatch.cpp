/*
 * Sits between the log document and its view: it becomes the document's SaveFailed handler, tells
 * each distinct save problem once, and uses the next append to see whether that save wrote,
 * announcing when writing works again. WriteRest retries a save only while entries are failing.
 */
#include "LogWatch.h"

#include "FileProblem.h"
#include "clsRTF.h"

#include <QDir>

#include <utility>

LogWatch::LogWatch(clsRTF &doc, RtfView *inner, Say say)
    : m_doc(doc), m_inner(inner), m_say(std::move(say))
{
    m_doc.SaveFailed = [this](const LogSaveProblem &problem) { Problem(problem); };
}

LogWatch::~LogWatch()
{
    // Unhooks the handler so the document never calls into a destroyed watch.
    m_doc.SaveFailed = nullptr;
}

void LogWatch::Problem(const LogSaveProblem &problem)
{
    if (problem.kind == LogSaveProblem::Kind::NotWritten)
        m_failedNow = true;
    // Every entry of a full disk fails alike: the same text is told once.
    const QString text = FileProblem::LogSaving(problem);
    if (text != m_said)
        m_say(text);
    m_said = text;
}

void LogWatch::ShowAppend(const RtfAppend &append)
{
    // Problem sets m_failedNow while a save is under way; exchange reads and resets it, so each
    // append reflects only its own save.
    const bool failed = std::exchange(m_failedNow, false);
    if (m_failing && !failed)
        m_say(QStringLiteral("Protokoll wieder gespeichert: %1")
                  .arg(QDir::toNativeSeparators(append.path)));
    if (!failed)
        m_said.clear();
    m_failing = failed;
    if (m_inner)
        m_inner->ShowAppend(append);
}

bool LogWatch::WriteRest()
{
    if (!m_failing)
        return true;
    m_failedNow = false;
    m_doc.SaveFile(m_doc.Filename);
    m_failing = std::exchange(m_failedNow, false);
    return !m_failing;
}

void LogWatch::SetSelStart(qsizetype position)
{
    if (m_inner)
        m_inner->SetSelStart(position);
}

void LogWatch::LoadFile(const QString &path)
{
    if (m_inner)
        m_inner->LoadFile(path);
}

void LogWatch::DescribeLastEntry(const LogEntry &entry)
{
    if (m_inner)
        m_inner->DescribeLastEntry(entry);
}
