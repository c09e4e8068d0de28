#pragma once

#include "RtfView.h"

#include <QByteArray>

#include <chrono>
#include <memory>

// Output to a file descriptor (standard output or error, whatever it is: a
// terminal, a pipe, a socket, a file) that never holds up the caller: a
// thread of its own writes, blocking as the descriptor wants, and the caller
// only queues. The descriptor's flags are never touched, as other programs may
// share its open file. Up to limit bytes wait; what comes beyond that, after a
// write failed or after the end, is left out and counted.
class PrintQueue {
public:
    struct Item {
        enum class Kind : quint8 { Entry, Text };
        Kind kind = Kind::Text;
        QByteArray bytes; // an entry's line of the log as logged, or text as it is
        LogEntry entry;
        QByteArray note;     // ends an entry's first line
        bool counted = true; // an entry of the log; false for the program's own lines
    };

    // What the end left unwritten.
    struct Outcome {
        qint64 notWritten = 0; // counted items never written in full
        int error = 0;         // errno of the write that failed, 0 for none
        bool timedOut = false; // the descriptor took too long to take the rest
    };

    explicit PrintQueue(int fd, qint64 limit = 64 * 1024 * 1024);
    // Ends as Finish with a short wait, unless Finish ran.
    ~PrintQueue();
    PrintQueue(const PrintQueue &) = delete;
    PrintQueue &operator=(const PrintQueue &) = delete;

    // Queues item; false when it is left out.
    bool Push(Item item);
    // Queues text as it is, not counted as an entry.
    bool PushText(const QByteArray &text);
    // Waits up to wait for the queue to be written, then stops taking items.
    // A descriptor that still has not taken everything by then is left to
    // the thread, which ends with the process.
    Outcome Finish(std::chrono::milliseconds wait);

    struct State;

private:
    std::shared_ptr<State> m_state;
    bool m_finished = false;
};
