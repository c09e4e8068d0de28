#include "HeadlessRelay.h"

#include "EntryOutput.h"
#include "EntryPrinter.h"
#include "LogLocation.h"
#include "NumberAtStart.h"
#include "OleColor.h"
#include "SocketError.h"
#include "TerminationSignals.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// Why listening failed, in the words an admin acts on.
QString ListenProblem(const KvError &failure, quint16 port)
{
    switch (failure.Number()) {
    case SocketErrNo::AddressInUse:
        return QStringLiteral("Port %1 ist schon belegt (ein anderes Programm lauscht dort)")
            .arg(port);
    case SocketErrNo::PermissionDenied:
        return port < 1024 ? QStringLiteral("keine Berechtigung für Port %1: Ports unter 1024 "
                                            "brauchen Root-Rechte oder CAP_NET_BIND_SERVICE")
                                 .arg(port)
                           : QStringLiteral("keine Berechtigung für Port %1").arg(port);
    default:
        return QStringLiteral("Port %1: %2 (Fehler %3)")
            .arg(port)
            .arg(failure.Description())
            .arg(failure.Number());
    }
}

// What the start line adds when TLS is decrypted, the unchecked server
// certificates included, so that nobody runs so unknowingly.
QString TlsNote(const WindowSettings::Relay &settings)
{
    if (settings.decryptTls == 0)
        return {};
    return settings.verifyServerCert == 0
               ? QStringLiteral(", TLS wird entschlüsselt, Serverzertifikate werden NICHT geprüft")
               : QStringLiteral(", TLS wird entschlüsselt");
}

void SayError(const QString &text)
{
    QTextStream(stderr) << "kelvark: " << text << '\n';
}

} // namespace

HeadlessRelay::HeadlessRelay(const WindowSettings::Relay &settings, RtfView *printer)
    : m_settings(settings), m_printer(printer), m_engine(*this)
{
    m_engine.InitSendBusy();
}

void HeadlessRelay::OpenLog(const QString &named, const QString &programDir)
{
    if (!named.isEmpty()) {
        m_logFileName = LogLocation::OpenNamedLog(m_logDoc, named).fileName;
        return;
    }
    const LogLocation::StartLog start = LogLocation::OpenUsualLog(m_logDoc, programDir);
    if (start.fileName.isEmpty())
        throw KvError(ErrNo::FileNotWritable,
                      QStringLiteral("kein Ort für das Protokoll: weder %1 noch %2 sind nutzbar")
                          .arg(programDir, LogLocation::UserLogFolder()));
    LogLocation::RequireWritable(start.fileName);
    m_logFileName = start.fileName;
    // As plain text, as the window writes it.
    if (!start.notice.isEmpty())
        m_logDoc.AddText(m_printer, OleColor::Red, start.notice + "\r\n");
}

quint16 HeadlessRelay::LocalPort() const
{
    const double number = NumberAtStart(m_settings.localPort);
    if (number < 1 || number > 65535)
        throw KvError(ErrNo::InvalidArgument,
                      QStringLiteral("der lokale Port „%1“ der Einstellungen ist ungültig; "
                                     "--local-port setzt einen")
                          .arg(m_settings.localPort));
    return static_cast<quint16>(RoundToInt32(number));
}

void HeadlessRelay::Listen()
{
    const quint16 port = LocalPort();
    SocketSlots &ws = m_engine.WS();
    try {
        ws.SetLocalPort(0, port);
        ws.Listen(0);
    } catch (const KvError &failure) {
        throw KvError(failure.Number(), ListenProblem(failure, port));
    }
    SetConnectButtonPressed(1);
}

qint32 HeadlessRelay::DataColor(Side side) const
{
    // The stored names are swapped: LocalColor colours the remote side's data.
    return side == Side::Remote ? m_settings.localColor : m_settings.remoteColor;
}

int RunWithoutWindow(int &argc, char **argv, const RunOptions &options)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kelvark"));
    QCoreApplication::setOrganizationName(QStringLiteral("Torvelin"));
    // Caught before anything else, so that a signal during start-up waits for
    // the event loop instead of ending the program abruptly.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &app, &QCoreApplication::quit);

    // A reader that went away (grep ended) stops the printing, not the relay:
    // the write then fails instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<EntryOutput> out;
    std::unique_ptr<EntryPrinter> printer;
    if (!options.quiet) {
        out = std::make_unique<EntryOutput>(STDOUT_FILENO);
        printer = std::make_unique<EntryPrinter>(*out);
    }

    const WindowSettings::Relay settings =
        WindowSettings::Overridden(WindowSettings::LoadRelay(), options.overrides);
    HeadlessRelay relay(settings, printer.get());
    try {
        relay.OpenLog(options.overrides.logFile, QCoreApplication::applicationDirPath());
        relay.Listen();
    } catch (const KvError &failure) {
        SayError(failure.Description());
        return ExitStatus::Failure;
    }
    if (!options.quiet) {
        const QString host = settings.remoteHost.contains(QLatin1Char(':'))
                                 ? QLatin1Char('[') + settings.remoteHost + QLatin1Char(']')
                                 : settings.remoteHost;
        QTextStream(stderr) << QStringLiteral("kelvark: lauscht auf Port %1, leitet weiter an "
                                              "%2:%3, Protokoll %4")
                                   .arg(relay.LocalPort())
                                   .arg(host, settings.remotePort, relay.LogFileName())
                            << TlsNote(settings) << '\n';
    }
    return QCoreApplication::exec();
}
