#include "HeadlessRelay.h"

#include "EntryPrinter.h"
#include "ListenAddress.h"
#include "LogLocation.h"
#include "NumberAtStart.h"
#include "OleColor.h"
#include "PrintQueue.h"
#include "SocketError.h"
#include "TerminationSignals.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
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

QByteArray Line(const QString &text)
{
    return "kelvark: " + text.toUtf8() + '\n';
}

// Why entries were not printed, from what the print queue left.
QString NotPrinted(const PrintQueue::Outcome &outcome)
{
    const QString count = QString::number(outcome.notWritten);
    if (outcome.error != 0)
        return QStringLiteral("%1 Einträge nicht ausgegeben: die Ausgabe schlug fehl (%2)")
            .arg(count, QString::fromLocal8Bit(std::strerror(outcome.error)));
    if (outcome.timedOut)
        return QStringLiteral("%1 Einträge nicht ausgegeben: die Ausgabe wurde zum Ende nicht "
                              "rechtzeitig gelesen")
            .arg(count);
    return QStringLiteral("%1 Einträge nicht ausgegeben: die Ausgabe wurde nicht schnell genug "
                          "gelesen")
        .arg(count);
}

// How long the end waits for standard output and error to take what is queued.
constexpr std::chrono::seconds EndWait{3};

} // namespace

HeadlessRelay::HeadlessRelay(const WindowSettings::Relay &settings, RtfView *printer,
                             LogWatch::Say say)
    : m_settings(settings), m_printer(printer), m_watch(m_logDoc, printer, std::move(say)),
      m_engine(*this)
{
    m_engine.InitSendBusy();
    m_engine.SetConnectTimeout(std::chrono::seconds(WindowSettings::ConnectTimeoutSetting()));
}

void HeadlessRelay::OpenLog(const QString &named, const QString &programDir)
{
    QString problem;
    // A service without HOME would otherwise make its folders at the root.
    if (named.isEmpty() && !LogLocation::ProgramFolderHoldsLog(programDir) &&
        LogLocation::WritableDataFolder(problem).isEmpty())
        throw KvError(ErrNo::FileNotWritable,
                      problem + QStringLiteral("; --log nennt ein Protokoll"));
    if (m_settings.decryptTls != 0 && LogLocation::WritableDataFolder(problem).isEmpty())
        throw KvError(ErrNo::FileNotWritable,
                      QStringLiteral("--tls braucht den Datenordner für die CA: ") + problem);
    LogLocation::StartLog start = named.isEmpty() ? LogLocation::OpenUsualLog(m_logDoc, programDir)
                                                  : LogLocation::OpenNamedLog(m_logDoc, named);
    if (start.fileName.isEmpty())
        throw KvError(ErrNo::FileNotWritable,
                      QStringLiteral("kein Ort für das Protokoll: weder %1 noch %2 sind nutzbar")
                          .arg(programDir, LogLocation::UserLogFolder()));
    LogLocation::RequireWritable(start.fileName);
    m_logFileName = start.fileName;
    m_logLock = std::move(start.lock);
    if (!start.elsewhere.isEmpty())
        m_watch.Tell(start.elsewhere);
    // As plain text, as the window writes it.
    if (!start.notice.isEmpty())
        m_logDoc.AddText(&m_watch, OleColor::Red, start.notice + "\r\n");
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

void HeadlessRelay::Listen(const QString &address)
{
    const quint16 port = LocalPort();
    SocketSlots &ws = m_engine.WS();
    ws.SetListenAddress(ListenAddress::Parse(address));
    try {
        ws.SetLocalPort(0, port);
        ws.Listen(0);
    } catch (const KvError &failure) {
        throw KvError(failure.Number(), ListenProblem(failure, port));
    }
    SetConnectButtonPressed(1);
}

QByteArray HeadlessRelay::Note(const LogEntry &entry, const QByteArray &line)
{
    QByteArray note;
    // Connections are numbered upwards: a higher number is a new client.
    if (entry.connection > m_lastConnection) {
        m_lastConnection = entry.connection;
        const QByteArray client = m_engine.WS().PeerEndpoint(qint16(entry.localSlot));
        if (!client.isEmpty())
            note += " (Client " + client + ')';
    }
    if (line.contains("Fehler " + QByteArray::number(ErrNo::HostNotFound)))
        note += " (Host " + m_settings.remoteHost.toUtf8() + ')';
    return note;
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
    // SIGHUP reopens the log instead (logrotate's postrotate sends it), once it is open.
    QObject::connect(&termination, &TerminationSignals::received, &app, [](int number) {
        if (number != SIGHUP)
            QCoreApplication::quit();
    });

    // A reader that went away (grep ended) stops the printing, not the relay:
    // the write then fails instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Neither a full disk nor a paused terminal on standard output or error
    // may hold up the relay: both are written by threads of their own.
    PrintQueue messages(STDERR_FILENO);
    const auto say = [&messages](const QString &text) { messages.PushText(Line(text)); };
    std::optional<PrintQueue> entries;
    std::optional<EntryPrinter> printer;
    if (!options.quiet) {
        entries.emplace(STDOUT_FILENO);
        printer.emplace(*entries);
        if (options.connection)
            printer->OnlyConnection(*options.connection);
    }

    const WindowSettings::Relay settings =
        WindowSettings::Overridden(WindowSettings::LoadRelay(), options.overrides);
    int status = ExitStatus::Ok;
    {
        HeadlessRelay relay(settings, printer ? &*printer : nullptr, say);
        if (printer)
            printer->SetNote([&relay](const LogEntry &entry, const QByteArray &line) {
                return relay.Note(entry, line);
            });
        try {
            relay.OpenLog(options.overrides.logFile, QCoreApplication::applicationDirPath());
            relay.Listen(options.overrides.listenAddress);
        } catch (const KvError &failure) {
            say(failure.Description());
            messages.Finish(EndWait);
            return ExitStatus::Failure;
        }
        if (!options.quiet) {
            const QString host = settings.remoteHost.contains(QLatin1Char(':'))
                                     ? QLatin1Char('[') + settings.remoteHost + QLatin1Char(']')
                                     : settings.remoteHost;
            say(QStringLiteral("lauscht auf Port %1 %2, leitet weiter an %3:%4, Protokoll %5")
                    .arg(relay.LocalPort())
                    .arg(ListenAddress::Described(options.overrides.listenAddress), host,
                         settings.remotePort, relay.LogFileName()) +
                TlsNote(settings));
        }
        const QMetaObject::Connection reopen = QObject::connect(
            &termination, &TerminationSignals::received, &app, [&relay](int number) {
                if (number == SIGHUP)
                    relay.LogDoc().Reopen();
            });
        QCoreApplication::exec();
        QObject::disconnect(reopen);
        if (!relay.WriteLogRest()) {
            say(QStringLiteral("Einträge nicht ins Protokoll %1 geschrieben")
                    .arg(relay.LogFileName()));
            status = ExitStatus::Failure;
        }
    }
    if (entries) {
        printer.reset();
        const PrintQueue::Outcome outcome = entries->Finish(EndWait);
        if (outcome.notWritten > 0) {
            say(NotPrinted(outcome));
            status = ExitStatus::Failure;
        }
    }
    messages.Finish(EndWait);
    return status;
}
