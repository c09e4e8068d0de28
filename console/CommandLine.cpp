/*
 * Turns the program's arguments into a CommandLine: the action (fail, help, version, print a log,
 * or the default) with its text, and the RunOptions that override the saved settings for this run.
 * ParseCommandLine registers the options from OwnOptions plus Qt's own options, hidden from help,
 * so that those pass through instead of being rejected. It then checks parse errors, help,
 * version, stray positional arguments and repeated options, in that order, before it reads and
 * checks each value. Every failure goes through Failed with a German message, and help comes from
 * HelpText, which lays out the options with Wrapped.
 */
#include "CommandLine.h"

#include "ListenAddress.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

#include <algorithm>
#include <array>

namespace {

// These names serve both to build OwnOptions and to query the parser, so a change here changes how
// the option is spelled on the command line.
const QString LocalPort = QStringLiteral("local-port");
const QString Remote = QStringLiteral("remote");
const QString Log = QStringLiteral("log");
const QString Bind = QStringLiteral("bind");
const QString Tls = QStringLiteral("tls");
const QString NoHostFilter = QStringLiteral("no-host-filter");
const QString Http1Only = QStringLiteral("http1-only");
const QString NoWindow = QStringLiteral("no-window");
const QString Quiet = QStringLiteral("quiet");
const QString PrintLogOption = QStringLiteral("print-log");
const QString Connection = QStringLiteral("connection");
const QString Help = QStringLiteral("help");
const QString Version = QStringLiteral("version");

// Options that QApplication takes from the command line itself; they pass
// through untouched.
constexpr std::array QtValueOptions{"platform",        "platformpluginpath",
                                    "platformtheme",   "plugin",
                                    "qwindowgeometry", "qwindowicon",
                                    "qwindowtitle",    "style",
                                    "stylesheet",      "session",
                                    "display",         "geometry"};
// These take no value, so they are not added to withValues, and a trailing "-reverse" is never
// reported as missing one.
constexpr std::array QtFlagOptions{"reverse", "widgetcount"};

// The order here is the order of the help text. An entry with a value name takes a value. The last
// name of each entry is the long one, which the "mehrfach angegeben" message uses.
QList<QCommandLineOption> OwnOptions()
{
    return {
        {{QStringLiteral("h"), Help}, QStringLiteral("Zeigt diese Hilfe und endet.")},
        {{QStringLiteral("v"), Version}, QStringLiteral("Zeigt die Version und endet.")},
        {LocalPort, QStringLiteral("Lauscht auf diesem Port (1 bis 65535)."),
         QStringLiteral("port")},
        {Remote,
         QStringLiteral("Leitet jeden Client an diesen Host und Port weiter; "
                        "IPv6-Adressen in eckigen Klammern, z. B. [::1]:25."),
         QStringLiteral("host:port")},
        {Bind,
         QStringLiteral("Lauscht nur auf dieser Adresse (z. B. 127.0.0.1 oder ::1) statt auf "
                        "allen."),
         QStringLiteral("adresse")},
        {Log,
         QStringLiteral("Schreibt das Protokoll in diese RTF-Datei (setzt sie fort oder "
                        "legt sie an) statt in Log.rtf."),
         QStringLiteral("datei")},
        {Tls, QStringLiteral("Entschlüsselt TLS (auch nach STARTTLS) und protokolliert den "
                             "Klartext; Clients müssen der Kelvark-CA vertrauen. Wie „TLS "
                             "entschlüsseln“ im Fenster, nur für diesen Lauf.")},
        {NoHostFilter,
         QStringLiteral("Leitet auch HTTP-Anfragen für einen anderen Host als den Remote-Host "
                        "weiter. Wie „Host-Filter“ im Fenster ausgeschaltet, nur für diesen "
                        "Lauf.")},
        {Http1Only,
         QStringLiteral("Bietet TLS-Servern nur http/1.1 an, wenn der Client es anbietet, damit "
                        "entschlüsseltes HTTP lesbar bleibt. Wie „Nur HTTP/1.1“ im Fenster, nur "
                        "für diesen Lauf.")},
        {NoWindow, QStringLiteral("Läuft ohne Fenster und ohne Bildschirm: lauscht sofort und gibt "
                                  "jeden Eintrag auch als Textzeile auf der Standardausgabe aus; "
                                  "SIGINT oder SIGTERM beenden, SIGHUP öffnet das Protokoll "
                                  "neu (nach logrotate).")},
        {{QStringLiteral("q"), Quiet},
         QStringLiteral("Mit --no-window: gibt nichts auf der Standardausgabe aus.")},
        {PrintLogOption,
         QStringLiteral("Gibt ein gespeichertes Protokoll in den Textzeilen von --no-window aus "
                        "(Zeit, Verbindung und Richtung aus der Datei) und endet."),
         QStringLiteral("datei")},
        {Connection,
         QStringLiteral("Mit --print-log oder --no-window: gibt nur die Einträge dieser "
                        "Verbindung aus."),
         QStringLiteral("nummer")},
    };
}

// text broken into lines of at most width characters at blanks, each line
// after the first indented by indent blanks.
QString Wrapped(const QString &text, int width, int indent)
{
    QString out;
    // Counts the characters of the current line without its indent; the indent only goes in front
    // of each new line.
    qsizetype lineLength = 0;
    // Splitting at blanks and skipping empty parts collapses runs of blanks into one.
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Example with width 10 and "aa bbb cccc": "aa" gives 2, "bbb" gives 2+1+3=6, and "cccc"
        // would give 11, so it starts a new line at length 4. The first word of a line never
        // moves, so a word longer than width stays whole on its own line.
        if (lineLength > 0 && lineLength + 1 + word.size() > width) {
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
            lineLength = 0;
        } else if (lineLength > 0) {
            out += QLatin1Char(' ');
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
    }
    return out;
}

QString HelpText(const QList<QCommandLineOption> &options)
{
    // Each option line starts with two blanks and a name column padded to 24, followed by one
    // blank, so descriptions begin at column 27. They wrap at 79-27=52 characters with a 27-blank
    // indent. leftJustified only pads, so a longer name pushes its description to the right.
    constexpr int Width = 79;
    constexpr int NameColumn = 24;
    QString text = QStringLiteral("Aufruf: kelvark [Optionen]\n") +
                   Wrapped(QStringLiteral("Kelvark lauscht auf einem lokalen Port, leitet jeden "
                                          "Client an einen entfernten Host weiter und schreibt "
                                          "den Verkehr farbig in ein RTF-Protokoll. Die Optionen "
                                          "gelten nur für diesen Lauf; die gespeicherten "
                                          "Einstellungen bleiben."),
                           Width, 0) +
                   QStringLiteral("\n\nOptionen:\n");
    for (const QCommandLineOption &option : options) {
        QStringList names;
        for (const QString &name : option.names())
            names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
        QString left = names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            left += QLatin1Char(' ') + option.valueName();
        text += QStringLiteral("  ") + left.leftJustified(NameColumn) + QLatin1Char(' ') +
                Wrapped(option.description(), Width - NameColumn - 3, NameColumn + 3) +
                QLatin1Char('\n');
    }
    text += QLatin1Char('\n') +
            Wrapped(QStringLiteral("Exit-Status: 0 nach SIGINT oder SIGTERM, 1 wenn Port "
                                   "oder Protokoll nicht nutzbar sind, 2 bei falschem Aufruf."),
                    Width, 0);
    return text;
}

std::optional<int> PortNumber(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    // toInt accepts a leading '+', so it is refused here. Zero, anything above 65535 and text that
    // is not a number all give nullopt.
    if (!ok || port < 1 || port > 65535 || text.startsWith(QLatin1Char('+')))
        return std::nullopt;
    return port;
}

// A host name of letters, digits, dots, hyphens and underscores, after a
// name in another script took its ASCII form.
bool IsHostName(const QString &host)
{
    // This runs on the ACE form from ReadRemote, so a name in another script passes by its ASCII
    // form. An empty string always fails.
    return !host.isEmpty() && std::all_of(host.cbegin(), host.cend(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
               c == QLatin1Char('-') || c == QLatin1Char('_');
    });
}

struct HostPort {
    QString host;
    QString port;
};

// "host:port", "1.2.3.4:port" or "[v6]:port"; what is wrong otherwise.
std::optional<HostPort> ReadRemote(const QString &text, QString &problem)
{
    QString host;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        // close is the first ']', and the character right after it must be ':'. "[::1]:25" gives
        // close 4, host "::1" and port "25", while "[::1]" fails because nothing follows the
        // bracket.
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || text.mid(close + 1, 1) != QStringLiteral(":")) {
            problem = QStringLiteral("erwartet [IPv6-Adresse]:Port");
            return std::nullopt;
        }
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol) {
            problem = QStringLiteral("„%1“ ist keine IPv6-Adresse").arg(host);
            return std::nullopt;
        }
    } else {
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (text.contains(QStringLiteral("://"))) {
            problem = QStringLiteral("erwartet Host:Port ohne Schema wie http://, z. B. %1")
                          .arg(QStringLiteral("example.com:80"));
            return std::nullopt;
        }
        if (colon < 0) {
            problem = QStringLiteral("erwartet Host:Port");
            return std::nullopt;
        }
        host = text.left(colon);
        port = text.mid(colon + 1);
        // An unbracketed IPv6 address such as "::1:25" leaves "::1" as host, which still holds a
        // colon.
        if (host.contains(QLatin1Char(':'))) {
            problem = QStringLiteral("eine IPv6-Adresse steht in eckigen Klammern, z. B. [::1]:25");
            return std::nullopt;
        }
        const QString ascii = QString::fromLatin1(QUrl::toAce(host));
        if (!IsHostName(ascii)) {
            // The message tests the host as typed, not its ASCII form. So ":25" reports the
            // missing host, and a typed host whose ASCII form fails the check is named as no host
            // name.
            problem = host.isEmpty() ? QStringLiteral("der Host fehlt")
                                     : QStringLiteral("„%1“ ist kein Hostname").arg(host);
            return std::nullopt;
        }
        host = ascii;
    }
    // The port is checked last for both forms and returned as text. The caller parses it again,
    // which then cannot fail.
    if (!PortNumber(port)) {
        problem = QStringLiteral("„%1“ ist kein Port (1 bis 65535)").arg(port);
        return std::nullopt;
    }
    return HostPort{host, port};
}

CommandLine Failed(const QString &text)
{
    CommandLine result;
    result.action = CommandLine::Action::Fail;
    result.text = text;
    return result;
}

// The option at the end of the arguments that wants a value, if any.
QString OptionMissingValue(const QStringList &arguments,
                           const QList<QCommandLineOption> &withValues)
{
    // The first argument is the program, so with fewer than two there is no option. Only the last
    // argument is examined, because an option with a value anywhere else takes the next word as
    // its value.
    if (arguments.size() < 2)
        return {};
    const QString last = arguments.last();
    for (const QCommandLineOption &option : withValues) {
        for (const QString &name : option.names()) {
            // Both spellings are compared, since single-dash words are read as long options.
            if (last == QStringLiteral("--") + name || last == QStringLiteral("-") + name)
                return last;
        }
    }
    return {};
}

// The unknown option as it was typed: "-qv" is one unknown option to the
// parser, which reads single-dash words as long options.
QString UnknownOption(const QStringList &arguments, const QString &name)
{
    // The parser reports the name without dashes. This checks whether it was typed with one dash,
    // alone or with "=value", skipping the program name.
    const QString single = QStringLiteral("-") + name;
    const bool typedSingle =
        std::any_of(arguments.cbegin() + 1, arguments.cend(), [&single](const QString &argument) {
            return argument == single || argument.startsWith(single + QLatin1Char('='));
        });
    // For "-qv" the parser reports "qv" and typedSingle holds, so the message names "-qv" and
    // suggests giving short options one by one. A one-letter name is always shown with one dash.
    if (name.size() == 1 || typedSingle) {
        const QString text = QStringLiteral("unbekannte Option „%1“").arg(single);
        return name.size() > 1 ? text + QStringLiteral(": kurze Optionen einzeln angeben, z. B. "
                                                       "-q -v")
                               : text;
    }
    return QStringLiteral("unbekannte Option „--%1“").arg(name);
}

} // namespace

CommandLine ParseCommandLine(const QStringList &arguments, const QString &currentDir)
{
    QCommandLineParser parser;
    // "-platform" as Qt spells its own options; short options stay single letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QList<QCommandLineOption> own = OwnOptions();
    parser.addOptions(own);
    QList<QCommandLineOption> withValues;
    for (const QCommandLineOption &option : own) {
        if (!option.valueName().isEmpty())
            withValues.append(option);
    }
    // Qt's options are registered with a value so that "-platform offscreen" consumes its value
    // instead of leaving it as a stray argument. They also join withValues, so a trailing "-style"
    // is reported as missing its value.
    for (const char *name : QtValueOptions) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
        withValues.append(option);
    }
    for (const char *name : QtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // Only the first unknown option is reported. A missing value at the end comes next, and the
    // parser's own text is the fallback.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            return Failed(UnknownOption(arguments, unknown.first()));
        }
        const QString missing = OptionMissingValue(arguments, withValues);
        if (!missing.isEmpty())
            return Failed(QStringLiteral("Option „%1“ braucht einen Wert").arg(missing));
        return Failed(parser.errorText());
    }
    // Help and version are handled before any value is checked, so "-h" shows help even next to a
    // bad argument, and help wins over version.
    if (parser.isSet(Help)) {
        CommandLine result;
        result.action = CommandLine::Action::ShowHelp;
        result.text = HelpText(own);
        return result;
    }
    if (parser.isSet(Version)) {
        CommandLine result;
        result.action = CommandLine::Action::ShowVersion;
        result.text = QStringLiteral("Kelvark " KELVARK_VERSION);
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return Failed(
            QStringLiteral("unerwartetes Argument „%1“").arg(parser.positionalArguments().first()));
    // Only the program's own options are checked, so Qt's may repeat. A flag yields no values, so
    // only options taking a value are caught here.
    for (const QCommandLineOption &option : own) {
        if (parser.values(option).size() > 1)
            return Failed(QStringLiteral("Option „--%1“ ist mehrfach angegeben")
                              .arg(option.names().constLast()));
    }

    CommandLine result;
    RunOptions &options = result.options;
    if (parser.isSet(LocalPort)) {
        const QString text = parser.value(LocalPort);
        const std::optional<int> port = PortNumber(text);
        if (!port)
            return Failed(
                QStringLiteral("--local-port: „%1“ ist kein Port (1 bis 65535)").arg(text));
        // Stored as the number's text, so "025" becomes "25".
        options.overrides.localPort = QString::number(*port);
    }
    if (parser.isSet(Remote)) {
        QString problem;
        const std::optional<HostPort> remote = ReadRemote(parser.value(Remote), problem);
        if (!remote)
            return Failed(QStringLiteral("--remote: ") + problem);
        options.overrides.remoteHost = remote->host;
        // The port was already validated in ReadRemote, so the dereference holds, and it is
        // normalised as at --local-port.
        options.overrides.remotePort = QString::number(*PortNumber(remote->port));
    }
    if (parser.isSet(Log)) {
        const QString path = parser.value(Log);
        if (path.isEmpty())
            return Failed(QStringLiteral("--log: der Dateiname fehlt"));
        // A relative path is resolved against currentDir, not the process's working directory, and
        // cleaned. An empty value, as in "--log=", fails above.
        options.overrides.logFile = QDir::cleanPath(QDir(currentDir).absoluteFilePath(path));
    }
    if (parser.isSet(Bind)) {
        const QString text = parser.value(Bind);
        // The address is stored in the text form that ListenAddress gives back, not as typed.
        if (ListenAddress::Parse(text).isNull())
            return Failed(QStringLiteral("--bind: „%1“ ist keine IP-Adresse").arg(text));
        options.overrides.listenAddress = ListenAddress::Parse(text).toString();
    }
    options.overrides.decryptTls = parser.isSet(Tls);
    options.overrides.noHostFilter = parser.isSet(NoHostFilter);
    options.overrides.http1Only = parser.isSet(Http1Only);
    options.noWindow = parser.isSet(NoWindow);
    options.quiet = parser.isSet(Quiet);
    // --quiet is only accepted together with --no-window.
    if (options.quiet && !options.noWindow)
        return Failed(QStringLiteral("--quiet gilt nur zusammen mit --no-window"));
    if (parser.isSet(Connection)) {
        const QString text = parser.value(Connection);
        bool ok = false;
        // toUInt fails on text beyond the range of uint. Zero and a leading '+' are refused as
        // with ports.
        const uint number = text.toUInt(&ok, 10);
        if (!ok || number == 0 || text.startsWith(QLatin1Char('+')))
            return Failed(
                QStringLiteral("--connection: „%1“ ist keine Verbindungsnummer (ab 1)").arg(text));
        options.connection = number;
    }
    if (parser.isSet(PrintLogOption)) {
        const QString path = parser.value(PrintLogOption);
        if (path.isEmpty())
            return Failed(QStringLiteral("--print-log: der Dateiname fehlt"));
        // --print-log and --no-window exclude each other, and --connection needs one of them.
        // Without --print-log the result keeps the action it was constructed with.
        if (options.noWindow)
            return Failed(QStringLiteral("--print-log und --no-window schließen einander aus"));
        result.action = CommandLine::Action::PrintLog;
        result.printLog = QDir::cleanPath(QDir(currentDir).absoluteFilePath(path));
    } else if (options.connection && !options.noWindow) {
        return Failed(
            QStringLiteral("--connection gilt nur zusammen mit --print-log oder --no-window"));
    }
    return result;
}
