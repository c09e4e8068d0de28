#include "QtGerman.h"
#include "TerminationSignals.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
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
    frmMain window;
    window.show();
    return QApplication::exec();
}
