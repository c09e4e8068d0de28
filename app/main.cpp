#include "TerminationSignals.h"
#include "frmMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvark"));
    QApplication::setOrganizationName(QStringLiteral("Torvelin"));
    QApplication::setDesktopFileName(QStringLiteral("kelvark"));

    frmMain window;
    // A termination signal closes the window as the user would, so the
    // settings are saved; an open dialog closes with it.
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &app,
                     &QApplication::closeAllWindows);
    window.show();
    return QApplication::exec();
}
