#pragma once

#include <QString>
#include <QtGlobal>

class clsRTF;
class RtfView;

// The two ends of a pair: the client that connected to the listener, and the
// remote server the engine connected it to.
enum class Side { Local, Remote };

// What the relay engine reads from the main window, each value at the moment
// it needs it.
class RelaySettings {
public:
    virtual ~RelaySettings() = default;

    virtual QString LocalPortText() const = 0;  // cmboPort(0)
    virtual QString RemotePortText() const = 0; // cmboPort(1)
    virtual QString RemoteHostText() const = 0; // txtHost(1)
    // The colour of the data that side sends (0x00BBGGRR).
    virtual qint32 DataColor(Side side) const = 0;
    // chkAutoReConnect: 0 clear, 1 set, 2 greyed (counts as set).
    virtual int AutoReConnectValue() const = 0;
    virtual int ConnectButtonPressed() const = 0;
    // "TLS entschlüsseln" and "Serverzertifikat prüfen": 0 clear, else set.
    // Until a window has the boxes, TLS passes through untouched.
    virtual int DecryptTlsValue() const { return 0; }
    virtual int VerifyServerCertValue() const { return 1; }
    // "Host-Filter": 0 lets every HTTP request pass, else one for another
    // host than the remote host is refused.
    virtual int HostFilterValue() const { return 1; }
    // "Nur HTTP/1.1": 0 passes the client's ALPN offer on as it is, else an
    // offer holding http/1.1 reaches the server as http/1.1 alone.
    virtual int Http1OnlyValue() const { return 0; }

protected:
    RelaySettings() = default;
    RelaySettings(const RelaySettings &) = default;
    RelaySettings &operator=(const RelaySettings &) = default;
};

// What the relay engine sets on the main window.
class RelayLooks {
public:
    virtual ~RelayLooks() = default;

    virtual void SetConnectButtonPressed(int pressed) = 0;
    virtual void SetConnectButtonCaption(const QString &caption) = 0;
    // The looks, each applied step by step in its documented order.
    virtual void ApplyConnectedLook() = 0;
    virtual void ApplyIdleLook() = 0;
    // The host filter refused a request for host (as its Host line named it).
    virtual void RequestRejected(const QByteArray &host) { Q_UNUSED(host); }

protected:
    RelayLooks() = default;
    RelayLooks(const RelayLooks &) = default;
    RelayLooks &operator=(const RelayLooks &) = default;
};

// Where the engine's traffic log writes: the log document and its view.
class RelayLog {
public:
    virtual ~RelayLog() = default;

    virtual clsRTF &LogDoc() = 0;
    virtual RtfView *LogView() = 0; // rtfLog; null means none

protected:
    RelayLog() = default;
    RelayLog(const RelayLog &) = default;
    RelayLog &operator=(const RelayLog &) = default;
};

// The main window as the relay engine sees it: what it reads, what it sets,
// and the log that its traffic log writes to. frmMain implements it, tests
// fake it.
class RelayWindow : public RelaySettings, public RelayLooks, public RelayLog {};
