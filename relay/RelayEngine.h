#pragma once

#include "RelayWindow.h"
#include "SocketSlots.h"

#include <QObject>
#include <QString>
#include <QVector>

// Pairs each client that connects to the listener (slot 0) with an outgoing
// connection to the remote host, forwards data both ways with the HTTP host
// filter, logs every chunk and event, ends pairs and reports socket errors.
class RelayEngine : public QObject {
    Q_OBJECT
public:
    explicit RelayEngine(RelayWindow &window, QObject *parent = nullptr);

    SocketSlots &WS() { return m_ws; }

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

private:
    RelayWindow &m_window;
    SocketSlots m_ws;
};
