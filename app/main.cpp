#include "CommandLine.h"
#include "HeadlessRelay.h"
#include "HeapTuning.h"
#include "KvError.h"
#include "PrintLog.h"
#include "QtGerman.h"
#include "StandardFiles.h"
#include "TerminationSignals.h"
#include "frmMain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char *argv[])
{
    // Before anything opens a file: one that took the number of a closed
    // standard output would receive the program's lines.
    OpenMissingStandardFiles();
    KeepBufferMemory();
    // The mode is known before any application object exists: a run without
    // a window must not need a display, and neither must --help.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = ParseCommandLine(arguments, QDir::currentPath());
    switch (command.action) {
    case CommandLine::Action::ShowHelp:
    case CommandLine::Action::ShowVersion: {
        // Text nobody received (a full disk) is a failure, as for any tool.
        const QByteArray text = command.text.toUtf8() + '\n';
        if (std::fwrite(text.constData(), 1, size_t(text.size()), stdout) != size_t(text.size()) ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "kelvark: Ausgabe fehlgeschlagen: %s\n", std::strerror(errno));
            return ExitStatus::Failure;
        }
        return ExitStatus::Ok;
    }
    case CommandLine::Action::Fail:
        QTextStream(stderr) << "kelvark: " << command.text
                            << "\n„kelvark --help“ zeigt die Optionen.\n";
        return ExitStatus::Usage;
    case CommandLine::Action::PrintLog: {
        QFile out;
        try {
            if (!out.open(stdout, QIODevice::WriteOnly))
                throw KvError(ErrNo::FileNotWritable, out.errorString());
            PrintLog::Print(command.printLog, command.options.connection, out);
        } catch (const KvError &failure) {
            QTextStream(stderr) << "kelvark: " << failure.Description() << '\n';
            return ExitStatus::Failure;
        }
        return ExitStatus::Ok;
    }
    case CommandLine::Action::Run:
        break;
    }
    if (command.options.noWindow)
        return RunWithoutWindow(argc, argv, command.options);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvark"));
    QApplication::setOrganizationName(QStringLiteral("Torvelin"));
    QApplication::setDesktopFileName(QStringLiteral("kelvark"));
    InstallQtGerman(app);

    // A termination signal closes the window as the user would, so the
    // settings are saved; an open dialog closes with it. Caught from before the
    // window is built, so that a signal during start-up is not the default
    // (an abrupt end) but waits for the event loop.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &app,
                     &QApplication::closeAllWindows);
    std::unique_ptr<frmMain> window;
    try {
        window = std::make_unique<frmMain>(QCoreApplication::applicationDirPath(),
                                           command.options.overrides);
    } catch (const KvError &failure) {
        // Only a log named on the command line fails the start.
        QTextStream(stderr) << "kelvark: " << failure.Description() << '\n';
        return ExitStatus::Failure;
    }
    window->show();
    return QApplication::exec();
}
