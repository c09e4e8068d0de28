#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the command line sets for this run only: each value given replaces the
// stored setting and is never saved.
struct RelayOverrides {
    std::optional<QString> localPort;  // the text of the local port box
    std::optional<QString> remoteHost; // an IPv6 literal without its brackets
    std::optional<QString> remotePort;
    QString logFile;           // an absolute path; empty for Log.rtf in its usual place
    bool decryptTls = false;   // "TLS entschlüsseln" set for this run
    bool noHostFilter = false; // "Host-Filter" cleared for this run
    bool http1Only = false;    // "Nur HTTP/1.1" set for this run
    QString listenAddress;     // the one address to listen on; empty for all of them
};

struct RunOptions {
    RelayOverrides overrides;
    bool noWindow = false;
    bool quiet = false;
    // Only this connection's entries are printed (--connection).
    std::optional<quint32> connection;
};

// The exit statuses of the program.
namespace ExitStatus {
inline constexpr int Ok = 0;
inline constexpr int Failure = 1; // a port, log or setting the run cannot use
inline constexpr int Usage = 2;   // an unknown option or a malformed value
} // namespace ExitStatus

struct CommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, PrintLog, Fail };
    Action action = Action::Run;
    RunOptions options;
    QString printLog; // the saved log that PrintLog prints, an absolute path
    QString text;     // the help, the version or what is wrong, without a line end
};

// Reads the program's arguments (the first is the program itself). Qt's own
// window options (-platform, -style, ...) are accepted and left to Qt. A
// relative log path is taken from currentDir.
CommandLine ParseCommandLine(const QStringList &arguments, const QString &currentDir);
