/*
 * Checks how ParseCommandLine turns an argument list into a CommandLine: the action to take, the
 * text to show, and the relay overrides and window flags for this run. Each check is data-driven:
 * a _data method lists rows of arguments and expected values, and its partner parses each row
 * through Parse and compares. Accepted rows must give Action::Run with empty text. Refused rows
 * must give Action::Fail with a message that contains the expected phrase. Help and version rows
 * must give their own action and text.
 */
#include "CommandLine.h"
#include "ListenAddress.h"

#include <QTest>

// Registers the enum with Qt's meta-type system so that helpAndVersion_data can hold it in a QTest
// column and QFETCH can read it back.
Q_DECLARE_METATYPE(CommandLine::Action)

namespace {

// Current folder handed to the parser; the relative log row expects its path resolved against
// this, so logs/../smtp.rtf becomes /srv/here/smtp.rtf.
const QString Here = QStringLiteral("/srv/here");

CommandLine Parse(const QStringList &arguments)
{
    // A program name goes in front because the parser receives the whole argument vector, first
    // element included, while the rows list only what follows it.
    return ParseCommandLine(QStringList{QStringLiteral("kelvark")} + arguments, Here);
}

QString Text(const std::optional<QString> &value)
{
    // Maps an unset optional to a fixed marker, so a row can expect absence as a value of its own
    // and an unset override is never mistaken for a set one.
    return value.value_or(QStringLiteral("<none>"));
}

} // namespace

// QtTest runs each xxx_data slot first and then calls its partner once per row it added.
class tst_CommandLine : public QObject {
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void refused_data();
    void refused();
    void listenAddress_data();
    void listenAddress();
    void tlsForThisRun_data();
    void tlsForThisRun();
    void helpAndVersion_data();
    void helpAndVersion();
};

void tst_CommandLine::options_data()
{
    // The log column is a plain QString, so an empty one means no log override, while the port and
    // host columns use the marker from Text.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("localPort");
    QTest::addColumn<QString>("remoteHost");
    QTest::addColumn<QString>("remotePort");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<bool>("noWindow");
    QTest::addColumn<bool>("quiet");

    // The same marker Text returns for an unset optional.
    const QString none = QStringLiteral("<none>");
    QTest::newRow("nothing: the stored settings")
        << QStringList{} << none << none << none << QString() << false << false;
    QTest::newRow("local port") << QStringList{QStringLiteral("--local-port"),
                                               QStringLiteral("2525")}
                                << QStringLiteral("2525") << none << none << QString() << false
                                << false;
    // Both the spaced form and the name=value form are accepted; 65535 here and 1 in the next row
    // are the inclusive ends of the range, while refused_data rejects 0 and 65536 just outside it.
    QTest::newRow("local port with =, edges of the range")
        << QStringList{QStringLiteral("--local-port=65535")} << QStringLiteral("65535") << none
        << none << QString() << false << false;
    QTest::newRow("lowest port") << QStringList{QStringLiteral("--local-port=1")}
                                 << QStringLiteral("1") << none << none << QString() << false
                                 << false;
    QTest::newRow("remote host name")
        << QStringList{QStringLiteral("--remote"), QStringLiteral("mail.example.com:25")} << none
        << QStringLiteral("mail.example.com") << QStringLiteral("25") << QString() << false
        << false;
    QTest::newRow("remote IPv4") << QStringList{QStringLiteral("--remote=127.0.0.1:8080")} << none
                                 << QStringLiteral("127.0.0.1") << QStringLiteral("8080")
                                 << QString() << false << false;
    // Brackets separate an IPv6 address from its port, and the stored host is expected without
    // them.
    QTest::newRow("remote IPv6 in brackets")
        << QStringList{QStringLiteral("--remote"), QStringLiteral("[::1]:143")} << none
        << QStringLiteral("::1") << QStringLiteral("143") << QString() << false << false;
    // A host with non-ASCII letters is expected back in its ASCII-compatible form, so
    // bücher.example is stored as xn--bcher-kva.example.
    QTest::newRow("remote name in another script: its ASCII form")
        << QStringList{QStringLiteral("--remote"), QStringLiteral("bücher.example:80")} << none
        << QStringLiteral("xn--bcher-kva.example") << QStringLiteral("80") << QString() << false
        << false;
    // The .. segment is removed as well as the path being made absolute against Here.
    QTest::newRow("relative log: from the current folder")
        << QStringList{QStringLiteral("--log"), QStringLiteral("logs/../smtp.rtf")} << none << none
        << none << QStringLiteral("/srv/here/smtp.rtf") << false << false;
    QTest::newRow("absolute log") << QStringList{QStringLiteral("--log=/var/tmp/a b.rtf")} << none
                                  << none << none << QStringLiteral("/var/tmp/a b.rtf") << false
                                  << false;
    QTest::newRow("no window, quiet, short form")
        << QStringList{QStringLiteral("--no-window"), QStringLiteral("-q")} << none << none << none
        << QString() << true << true;
    QTest::newRow("everything") << QStringList{QStringLiteral("--no-window"),
                                               QStringLiteral("--local-port"),
                                               QStringLiteral("10025"),
                                               QStringLiteral("--remote"),
                                               QStringLiteral("[2001:db8::1]:25"),
                                               QStringLiteral("--log"),
                                               QStringLiteral("/tmp/x.rtf"),
                                               QStringLiteral("--quiet")}
                                << QStringLiteral("10025") << QStringLiteral("2001:db8::1")
                                << QStringLiteral("25") << QStringLiteral("/tmp/x.rtf") << true
                                << true;
    // Qt's own window options, -platform with its value and -reverse, must be passed over rather
    // than refused, and the program's options after them still count.
    QTest::newRow("Qt's window options pass")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                       QStringLiteral("-reverse"), QStringLiteral("--local-port"),
                       QStringLiteral("7")}
        << QStringLiteral("7") << none << none << QString() << false << false;
}

void tst_CommandLine::options()
{
    QFETCH(QStringList, arguments);
    const CommandLine command = Parse(arguments);
    // Every accepted row must end in Run with no text to show; the rest compares each override
    // with its column.
    QCOMPARE(command.text, QString());
    QCOMPARE(command.action, CommandLine::Action::Run);
    const RelayOverrides &overrides = command.options.overrides;
    QTEST(Text(overrides.localPort), "localPort");
    QTEST(Text(overrides.remoteHost), "remoteHost");
    QTEST(Text(overrides.remotePort), "remotePort");
    // logFile is a QString rather than an optional, so it is compared without Text.
    QTEST(overrides.logFile, "logFile");
    QTEST(command.options.noWindow, "noWindow");
    QTEST(command.options.quiet, "quiet");
}

void tst_CommandLine::refused_data()
{
    // The message column is a fragment the produced text must contain, so the wording around it
    // may vary.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    const auto row = [](const char *name, QStringList arguments, const char *message) {
        // fromUtf8 because the messages hold German quotation marks and umlauts that the literal
        // stores as UTF-8.
        QTest::newRow(name) << arguments << QString::fromUtf8(message);
    };
    row("unknown long option", {QStringLiteral("--colour")}, "unbekannte Option „--colour“");
    row("unknown short option", {QStringLiteral("-x")}, "unbekannte Option „-x“");
    row("missing value at the end", {QStringLiteral("--local-port")},
        "Option „--local-port“ braucht einen Wert");
    row("port zero", {QStringLiteral("--local-port=0")}, "„0“ ist kein Port (1 bis 65535)");
    row("port too large", {QStringLiteral("--local-port=65536")},
        "„65536“ ist kein Port (1 bis 65535)");
    row("port with a sign", {QStringLiteral("--local-port=+25")}, "„+25“ ist kein Port");
    row("port not a number", {QStringLiteral("--local-port=25 - SMTP")},
        "„25 - SMTP“ ist kein Port");
    // A value is taken from the next argument even when it looks like an option, so --no-window
    // becomes the port text and fails the port check.
    row("port taken as another option's value",
        {QStringLiteral("--local-port"), QStringLiteral("--no-window")},
        "„--no-window“ ist kein Port");
    // The remote value's parts are checked one by one: a missing colon, an empty port, an empty
    // host, a blank in the host, an unbracketed IPv6 address, bracketed text that is no IPv6
    // address and a URL scheme each have a message of their own.
    row("remote without port", {QStringLiteral("--remote=mail.example.com")}, "erwartet Host:Port");
    row("remote with empty port", {QStringLiteral("--remote=mail.example.com:")},
        "„“ ist kein Port");
    row("remote without host", {QStringLiteral("--remote=:25")}, "der Host fehlt");
    row("remote host with a blank", {QStringLiteral("--remote=mail example:25")},
        "„mail example“ ist kein Hostname");
    row("IPv6 without brackets", {QStringLiteral("--remote=::1:25")},
        "eine IPv6-Adresse steht in eckigen Klammern");
    row("brackets without port", {QStringLiteral("--remote=[::1]")},
        "erwartet [IPv6-Adresse]:Port");
    row("brackets around no IPv6 address", {QStringLiteral("--remote=[mail]:25")},
        "„mail“ ist keine IPv6-Adresse");
    row("empty log name", {QStringLiteral("--log=")}, "--log: der Dateiname fehlt");
    // Giving an option twice fails even when both values are valid.
    row("an option twice", {QStringLiteral("--local-port=1"), QStringLiteral("--local-port=2")},
        "Option „--local-port“ ist mehrfach angegeben");
    row("an argument that is no option", {QStringLiteral("Log.rtf")},
        "unerwartetes Argument „Log.rtf“");
    // --quiet alone fails; the options rows show it accepted together with --no-window.
    row("quiet with the window", {QStringLiteral("--quiet")},
        "--quiet gilt nur zusammen mit --no-window");
    row("a URL for the remote", {QStringLiteral("--remote=http://h:80")},
        "erwartet Host:Port ohne Schema wie http://");
    // Short options are not bundled: -qv is one unknown option although -q and -v each exist
    // alone.
    row("short options run together, as typed",
        {QStringLiteral("--no-window"), QStringLiteral("-qv")},
        "unbekannte Option „-qv“: kurze Optionen einzeln angeben");
    // --bind takes only an IP literal, so a host name or an empty value fails.
    row("bind to a host name", {QStringLiteral("--bind=example.com")},
        "--bind: „example.com“ ist keine IP-Adresse");
    row("bind to nothing", {QStringLiteral("--bind=")}, "--bind: „“ ist keine IP-Adresse");
}

void tst_CommandLine::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const CommandLine command = Parse(arguments);
    QCOMPARE(command.action, CommandLine::Action::Fail);
    // contains rather than equality, with the whole text printed when it fails so the parser's
    // actual message shows.
    QVERIFY2(command.text.contains(message), qPrintable(command.text));
}

void tst_CommandLine::listenAddress_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each row gives the stored listenAddress and the two texts ListenAddress builds from it, one
    // with the preposition and one as a bare name.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("described");
    QTest::addColumn<QString>("named");
    // Without --bind the address stays empty, which ListenAddress describes as all addresses of
    // both families.
    QTest::newRow("not given: all")
        << QStringList{} << QString() << QStringLiteral("an allen Adressen (IPv4 und IPv6)")
        << QStringLiteral("alle Adressen");
    QTest::newRow("IPv4") << QStringList{QStringLiteral("--bind=127.0.0.1")}
                          << QStringLiteral("127.0.0.1") << QStringLiteral("an 127.0.0.1")
                          << QStringLiteral("127.0.0.1");
    // Brackets are stripped for --bind as they are for --remote.
    QTest::newRow("IPv6 in brackets")
        << QStringList{QStringLiteral("--bind"), QStringLiteral("[::1]")} << QStringLiteral("::1")
        << QStringLiteral("an ::1") << QStringLiteral("::1");
    QTest::newRow("all of IPv4") << QStringList{QStringLiteral("--bind=0.0.0.0")}
                                 << QStringLiteral("0.0.0.0")
                                 << QStringLiteral("an allen IPv4-Adressen")
                                 << QStringLiteral("alle IPv4-Adressen");
}

void tst_CommandLine::listenAddress()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, address);
    const CommandLine command = Parse(arguments);
    QCOMPARE(command.action, CommandLine::Action::Run);
    // The override must hold the address without brackets, and both texts are built from that
    // stored form.
    QCOMPARE(command.options.overrides.listenAddress, address);
    QTEST(ListenAddress::Described(address), "described");
    QTEST(ListenAddress::Named(address), "named");
}

void tst_CommandLine::tlsForThisRun_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("decryptTls");
    QTest::addColumn<bool>("http1Only");

    // --tls and --http1-only are set on their own: the rows show each without the other, and --tls
    // accepted with and without the window.
    QTest::newRow("not given: as stored") << QStringList{} << false << false;
    QTest::newRow("with the window") << QStringList{QStringLiteral("--tls")} << true << false;
    QTest::newRow("without a window, among others")
        << QStringList{QStringLiteral("--no-window"), QStringLiteral("--tls"),
                       QStringLiteral("--local-port=8443")}
        << true << false;
    QTest::newRow("HTTP/1.1 only")
        << QStringList{QStringLiteral("--tls"), QStringLiteral("--http1-only")} << true << true;
    QTest::newRow("HTTP/1.1 only, no decryption")
        << QStringList{QStringLiteral("--http1-only")} << false << true;
}

void tst_CommandLine::tlsForThisRun()
{
    QFETCH(QStringList, arguments);
    const CommandLine command = Parse(arguments);
    QCOMPARE(command.action, CommandLine::Action::Run);
    QTEST(command.options.overrides.decryptTls, "decryptTls");
    QTEST(command.options.overrides.http1Only, "http1Only");
}

void tst_CommandLine::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");

    QTest::newRow("--help") << QStringList{QStringLiteral("--help")}
                            << CommandLine::Action::ShowHelp;
    // Help wins over everything after it, even a port of 0 that would otherwise make the run fail.
    QTest::newRow("-h, whatever follows")
        << QStringList{QStringLiteral("-h"), QStringLiteral("--local-port=0")}
        << CommandLine::Action::ShowHelp;
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")}
                               << CommandLine::Action::ShowVersion;
    // -v is the short form of --version, as -h is of --help.
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << CommandLine::Action::ShowVersion;
}

void tst_CommandLine::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);
    const CommandLine command = Parse(arguments);
    QCOMPARE(command.action, action);
    if (action == CommandLine::Action::ShowVersion) {
        // Version text is compared whole with the name and the KELVARK_VERSION macro; help text is
        // checked only for fragments.
        QCOMPARE(command.text, QStringLiteral("Kelvark " KELVARK_VERSION));
        return;
    }
    // Every option the program reads is explained; Qt's own stay out of sight.
    for (const char *option : {"--help", "--version", "--local-port port", "--remote host:port",
                               "--log datei", "--tls", "--no-window", "-q, --quiet", "Exit-Status"})
        QVERIFY2(command.text.contains(QString::fromLatin1(option)), option);
    // Help must open with the usage line and must not mention Qt's -platform option, which the
    // parser accepts without a word.
    QVERIFY(command.text.startsWith(QStringLiteral("Aufruf: kelvark [Optionen]")));
    QVERIFY(!command.text.contains(QStringLiteral("platform")));
}

// A main without a GUI application object is enough, since nothing here opens a window.
QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
