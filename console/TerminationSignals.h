#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the GUI thread, so the
// program can close its window as the user would (a run without a window
// reopens its log on SIGHUP instead). The signal handler only
// writes a byte into a socket pair whose other end a notifier watches.
// One instance at a time; it restores the default handlers when destroyed.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

signals:
    void received(int signalNumber);

private:
    static void OnSignal(int signalNumber);
    void ReadPending();

    // The handler can reach nothing else: the write end of the pair.
    static int s_writeEnd;
    int m_pair[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
};
