#include "CommandLine.h"
#include "HeadlessRelay.h"
#include "HeapTuning.h"
#include "KvError.h"
#include "QtGerman.h"
#include "TerminationSignals.h"
#include "frmMain.h"

#include <QApplication>
#include <QDir>
#include <QTextStream>

#include <memory>

int main(int argc, char *argv[])
{
    KeepBufferMemory();
    // The mode is known before any application object exists: a run without
    // a window must not need a display, and neither must --help.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = ParseCommandLine(arguments, QDir::currentPath());
    switch (command.action) {
    case CommandLine::Action::ShowHelp:
    case CommandLine::Action::ShowVersion:
        QTextStream(stdout) << command.text << '\n';
        return ExitStatus::Ok;
    case CommandLine::Action::Fail:
        QTextStream(stderr) << "kelvark: " << command.text
                            << "\n„kelvark --help“ zeigt die Optionen.\n";
        return ExitStatus::Usage;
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
