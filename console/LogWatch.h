#pragma once

#include "RtfView.h"

#include <QString>

#include <functional>

class clsRTF;
struct LogSaveProblem;

// Tells, without a window, what the status bar tells the window's user: when
// the log's entries stop reaching its file, when its colours or its content
// could not be kept, and when entries reach it again. Stands between the
// document and the view that shows the entries (none, when nothing is shown).
class LogWatch : public RtfView {
public:
    using Say = std::function<void(const QString &text)>;

    LogWatch(clsRTF &doc, RtfView *inner, Say say);
    ~LogWatch() override;
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

    // Tells text as the log's troubles are told.
    void Tell(const QString &text) { m_say(text); }
    // Tries once more to write what waits; true when every entry is in the file.
    bool WriteRest();

    qsizetype SelStart() const override { return m_inner ? m_inner->SelStart() : 0; }
    void SetSelStart(qsizetype position) override;
    qsizetype TextLength() const override { return m_inner ? m_inner->TextLength() : 0; }
    void LoadFile(const QString &path) override;
    void ShowAppend(const RtfAppend &append) override;
    bool FollowsAppends() const override { return !m_inner || m_inner->FollowsAppends(); }
    void DescribeLastEntry(const LogEntry &entry) override;

private:
    void Problem(const LogSaveProblem &problem);

    clsRTF &m_doc;
    RtfView *m_inner;
    Say m_say;
    bool m_failedNow = false; // the save under way wrote no entry
    bool m_failing = false;   // entries wait for the file
    QString m_said;           // the last problem told
};
