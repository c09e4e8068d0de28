#pragma once

#include <QByteArray>
#include <QIODevice>

class QSocketNotifier;

// Standard output for the printed entries that never holds up the relay: a
// pipe whose reader falls behind (a paused pager) gets what it has not taken
// yet once it reads again. Up to limit bytes wait in memory; entries beyond
// that are left out, and a line says how many once the reader has caught up.
// A terminal and a file are written straight away, as they do not wait for a
// reader; a reader that has gone ends the output.
class EntryOutput : public QIODevice {
    Q_OBJECT
public:
    explicit EntryOutput(int fd, qint64 limit = 64 * 1024 * 1024, QObject *parent = nullptr);
    ~EntryOutput() override;
    EntryOutput(const EntryOutput &) = delete;
    EntryOutput &operator=(const EntryOutput &) = delete;

    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override { return m_waiting.size() - m_sent; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    // Writes what waits, as far as the descriptor takes it now.
    void Drain();

    int m_fd;
    qint64 m_limit;
    int m_oldFlags = -1;  // the descriptor's flags before it was made non-blocking
    QByteArray m_waiting; // from m_sent on: what the reader has yet to take
    qsizetype m_sent = 0;
    qint64 m_left = 0; // entries left out since the reader fell behind
    bool m_gone = false;
    QSocketNotifier *m_notifier = nullptr;
};
