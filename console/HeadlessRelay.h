#pragma once

#include "CommandLine.h"
#include "LogWatch.h"
#include "RelayEngine.h"
#include "RelayWindow.h"
#include "WindowSettings.h"
#include "clsRTF.h"

#include <QString>

#include <memory>

class QLockFile;

// The relay and its log without a window: what the engine reads comes from
// the stored settings and the command line, the looks it sets go nowhere, and
// the entries go to the log file and, when a printer is given, to it too. It
// keeps connected: it listens again after the last connection has closed.
class HeadlessRelay : public RelayWindow {
public:
    // printer shows each entry; null shows none. say tells the user of the
    // log's troubles.
    HeadlessRelay(const WindowSettings::Relay &settings, RtfView *printer, LogWatch::Say say);
    HeadlessRelay(const HeadlessRelay &) = delete;
    HeadlessRelay &operator=(const HeadlessRelay &) = delete;

    // Opens the log: the named file, or Log.rtf in the window's place for it
    // (programDir first). Throws KvError when it cannot be read or written.
    void OpenLog(const QString &named, const QString &programDir);
    // Listens on the local port at address (empty: all addresses); throws
    // KvError with the reason when it cannot.
    void Listen(const QString &address = {});
    // The local port the settings name; throws KvError for none.
    quint16 LocalPort() const;
    const QString &LogFileName() const { return m_logFileName; }
    // What the printed lines add to an entry's first line: the client's
    // address and port on a connection's first entry, the host name a failed
    // lookup looked for.
    QByteArray Note(const LogEntry &entry, const QByteArray &line);
    // Tries once more to write the entries that wait; true when all are in the file.
    bool WriteLogRest() { return m_watch.WriteRest(); }

    QString LocalPortText() const override { return m_settings.localPort; }
    QString RemotePortText() const override { return m_settings.remotePort; }
    QString RemoteHostText() const override { return m_settings.remoteHost; }
    qint32 DataColor(Side side) const override;
    int AutoReConnectValue() const override { return 1; }
    int DecryptTlsValue() const override { return m_settings.decryptTls; }
    int VerifyServerCertValue() const override { return m_settings.verifyServerCert; }
    int HostFilterValue() const override { return m_settings.hostFilter; }
    int Http1OnlyValue() const override { return m_settings.http1Only; }
    int ConnectButtonPressed() const override { return m_pressed; }
    void SetConnectButtonPressed(int pressed) override { m_pressed = pressed; }
    void SetConnectButtonCaption(const QString &) override {}
    void ApplyConnectedLook() override {}
    void ApplyIdleLook() override {}
    clsRTF &LogDoc() override { return m_logDoc; }
    RtfView *LogView() override { return &m_watch; }

private:
    WindowSettings::Relay m_settings;
    RtfView *m_printer;
    QString m_logFileName;
    std::shared_ptr<QLockFile> m_logLock; // the log is this instance's
    clsRTF m_logDoc;
    LogWatch m_watch;
    int m_pressed = 0;
    quint32 m_lastConnection = 0; // the newest connection the printed lines named
    // Last member: destroyed first, while everything it reaches still exists.
    RelayEngine m_engine;
};

// Runs the relay without a window until SIGINT or SIGTERM (SIGHUP reopens the
// log, as logrotate asks after it moved the file away); returns the
// exit status. Messages go to standard error, entries to standard output.
int RunWithoutWindow(int &argc, char **argv, const RunOptions &options);
