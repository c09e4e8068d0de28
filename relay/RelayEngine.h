#pragma once

#include "KvError.h"
#include "RelayWindow.h"
#include "SocketSlots.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>
#include <optional>

// Pairs each client that connects to the listener (slot 0) with an outgoing
// connection to the remote host, forwards data both ways with the HTTP host
// filter, logs every chunk and event, ends pairs and reports socket errors.
class RelayEngine : public QObject {
    Q_OBJECT
public:
    explicit RelayEngine(RelayWindow &window, QObject *parent = nullptr);
    // Works on the given slot array instead of a plain one (tests pass a double).
    RelayEngine(RelayWindow &window, std::unique_ptr<SocketSlots> ws, QObject *parent = nullptr);

    SocketSlots &WS() { return *m_ws; }

    // True for an even slot index, slot 0 included.
    static bool IsRemote(qint16 Index);
    // Listen on the local port when slot 0 is closed, otherwise end every pair.
    void ToggleListening();
    // Ends the pair of Index (logging its disconnection), or every pair for a negative index.
    void ClosePair(qint16 Index);
    // Logs a red error line for the slot and ends every pair.
    void ReportSocketError(qint16 Index, qint32 Number, QString &Description, qint32 Scode,
                           const QString &Source, const QString &HelpFile, qint32 HelpContext,
                           bool &CancelDisplay);
    // Click handler of the keep-connected box.
    void chkAutoReConnect_Click();
    // Gives SendBusy its first bounds 1..2, both flags false.
    void InitSendBusy();

    // SendBusy's upper bound (its lower bound is 1) and the flag of one slot;
    // true while a send on that slot has not been reported complete.
    qint16 SendBusyUpperBound() const;
    bool SendBusy(qint16 Index) const;

private:
    void WS_ConnectionRequest(qint16 Index, qint32 requestID);
    void WS_Connect(qint16 Index);
    void WS_DataArrival(qint16 Index, qint32 bytesTotal);
    void WS_SendComplete(qint16 Index);
    void WS_Error(qint16 Index, qint32 Number, const QString &Description);

    // The data-arrival steps that run under its failure handling.
    void ForwardData(qint16 Index, qint16 P, qint32 &HostPos);
    // The host named by T's "Host:" header when T is an HTTP request naming
    // another host than the remote host box; nothing when T may pass.
    std::optional<QByteArray> RejectedHost(const QByteArray &T, qint32 &HostPos) const;
    void ReportFailure(qint16 Index, const KvError &failure);
    bool &SendBusyFlag(qint16 Index);
    // The partner index held in the slot's Tag; throws when it holds none.
    qint16 Partner(qint16 Index) const;

    RelayWindow &m_window;
    std::unique_ptr<SocketSlots> m_ws;
    QVector<bool> m_sendBusy; // entry i - 1 holds the flag of slot i
};
