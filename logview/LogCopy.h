#pragma once

#include "StepTask.h"

#include <QByteArray>
#include <QObject>

class ShownLog;

// Puts a stretch of the log on the clipboard, as plain text or as a hex
// dump. A large stretch is gathered in steps between which the window goes
// on, straight into the clipboard's encoding (UTF-8, or the dump's ASCII), so
// that its memory stays near the size of what is copied.
class LogCopy : public QObject {
    Q_OBJECT
public:
    enum class Form { Text, Hex };

    explicit LogCopy(ShownLog &log, QObject *parent = nullptr);

    // Starts copying the characters from position from to to; a stretch of
    // one step is on the clipboard when this returns.
    void Start(qint64 from, qint64 to, Form form);
    // Copies the whole text as plain text; a log still being indexed is
    // indexed to its end first.
    void StartAll();
    // Leaves the clipboard as it was.
    void Cancel();
    bool Running() const { return m_task.Running(); }

signals:
    void Progress(int percent);
    void Finished(bool copied);

private:
    void Begin(qint64 from, qint64 to, Form form, bool toEnd);
    bool Step();
    int Percent() const;

    ShownLog &m_log;
    StepTask m_task;
    Form m_form = Form::Text;
    qint64 m_from = 0;
    qint64 m_at = 0;
    qint64 m_to = 0;
    bool m_toEnd = false; // m_to follows the index until it is complete
    bool m_indexedFirst = false;
    QByteArray m_gathered;
    QByteArray m_pending; // read, not yet gathered: the start of a character or dump line
    qint64 m_dumped = 0;  // bytes in the dump so far
};
