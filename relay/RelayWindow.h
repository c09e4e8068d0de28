#pragma once

#include <QString>
#include <QtGlobal>

class clsRTF;
class RtfView;

// What the relay engine reads from and sets on the main window. The engine reads
// every value at the moment it needs it; frmMain implements this, tests fake it.
class RelayWindow {
public:
    virtual ~RelayWindow() = default;

    virtual QString LocalPortText() const = 0;  // cmboPort(0)
    virtual QString RemotePortText() const = 0; // cmboPort(1)
    virtual QString RemoteHostText() const = 0; // txtHost(1)
    // Background of bttnColor(index): 0 colours remote data, 1 local data (0x00BBGGRR).
    virtual qint32 ColorButton(int index) const = 0;
    // chkAutoReConnect: 0 clear, 1 set, 2 greyed (counts as set).
    virtual int AutoReConnectValue() const = 0;

    virtual int ConnectButtonPressed() const = 0;
    virtual void SetConnectButtonPressed(int pressed) = 0;
    virtual QString ConnectButtonCaption() const = 0;
    virtual void SetConnectButtonCaption(const QString &caption) = 0;
    // The looks, each applied step by step in its documented order.
    virtual void ApplyConnectedLook() = 0;
    virtual void ApplyIdleLook() = 0;

    virtual clsRTF &LogDoc() = 0;
    virtual RtfView *LogView() = 0; // rtfLog; null means none

protected:
    RelayWindow() = default;
    RelayWindow(const RelayWindow &) = default;
    RelayWindow &operator=(const RelayWindow &) = default;
};
