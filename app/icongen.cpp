// Writes the program icon as PNG files of the usual sizes into the icon theme
// layout below the given folder, drawn by the same code as the window's icon.
#include "Icons.h"

#include <QDir>
#include <QGuiApplication>
#include <QString>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: kelvark_icongen OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    for (const int px : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(px);
        if (!QDir().mkpath(folder) || !Icons::Render(Icons::PaintProgramIcon, px)
                                           .save(folder + QStringLiteral("/kelvark.png"))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
