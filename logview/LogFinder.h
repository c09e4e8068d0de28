#pragma once

#include "LogSearch.h"
#include "StepTask.h"

#include <QObject>

#include <optional>

class ShownLog;

// Looks for a text in the whole log, in steps between events. A log that is
// still being indexed is indexed to its end first, so that no part of the file
// goes unsearched.
class LogFinder : public QObject {
    Q_OBJECT
public:
    explicit LogFinder(ShownLog &log, QObject *parent = nullptr);

    // Searches for needle, as the view shows the text, from position from on
    // (or back from it), wrapping around at the end.
    void Start(const QString &needle, bool forward, bool caseSensitive, qint64 from);
    // Finished(false, ...) tells that it was cancelled.
    void Cancel();
    bool Running() const { return m_task.Running(); }

signals:
    void Progress(int percent);
    // match: where the match starts, -1 where there is none.
    void Found(qint64 match, qint64 length, bool forward, bool wrapped);
    void Cancelled();

private:
    bool Step();
    int Percent() const;

    ShownLog &m_log;
    StepTask m_task;
    QString m_needle;
    bool m_forward = true;
    bool m_caseSensitive = false;
    qint64 m_from = 0;
    bool m_indexedFirst = false; // the search waited for the index
    std::optional<LogSearch> m_search;
};
