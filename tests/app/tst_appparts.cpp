#include "CD.h"
#include "Icons.h"
#include "LogLocation.h"
#include "TerminationSignals.h"

#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The share of pixels that are not fully transparent.
double Coverage(const QImage &image)
{
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            painted += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return static_cast<double>(painted) / (image.width() * image.height());
}

} // namespace

class tst_AppParts : public QObject {
    Q_OBJECT
private slots:
    void nameFilters();
    void defaultExtension_data();
    void defaultExtension();
    void dialogAnswers();
    void setAside();
    void logFolder();
    void toolbarImages_data();
    void toolbarImages();
    void iconIsSharpOnHiDpi();
    void terminationSignals_data();
    void terminationSignals();
};

void tst_AppParts::nameFilters()
{
    const CD cd;
    QCOMPARE(NameFilters(cd.Filter), (QStringList{QStringLiteral("Rich Type Format (*.rtf)"),
                                                  QStringLiteral("Alle Dateien (*)")}));
    // A description without its own patterns gets them; a lone description is dropped.
    QCOMPARE(NameFilters(QStringLiteral("Logs|*.rtf;*.txt|Odd")),
             QStringList{QStringLiteral("Logs (*.rtf *.txt)")});
}

void tst_AppParts::defaultExtension_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("result");
    QTest::newRow("bare name") << "/tmp/log"
                               << ".rtf"
                               << "/tmp/log.rtf";
    QTest::newRow("own extension kept") << "/tmp/log.txt"
                                        << ".rtf"
                                        << "/tmp/log.txt";
    QTest::newRow("dot in folder only") << "/tmp/a.b/log"
                                        << ".rtf"
                                        << "/tmp/a.b/log.rtf";
    QTest::newRow("extension without dot") << "/tmp/log"
                                           << "rtf"
                                           << "/tmp/log.rtf";
    QTest::newRow("no default") << "/tmp/log"
                                << ""
                                << "/tmp/log";
}

void tst_AppParts::defaultExtension()
{
    QFETCH(QString, chosen);
    QFETCH(QString, ext);
    QFETCH(QString, result);
    QCOMPARE(WithDefaultExtension(chosen, ext), result);
}

void tst_AppParts::dialogAnswers()
{
    CD cd;
    QList<CD::Dialog> asked;
    CD::Answer next;
    cd.SetAsker([&](CD::Dialog dialog, const CD &, QWidget *) {
        asked.append(dialog);
        return next;
    });

    next = {true, QStringLiteral("/tmp/first"), 0};
    QVERIFY(cd.ShowOpen(nullptr));
    QCOMPARE(cd.FileName, QStringLiteral("/tmp/first.rtf"));

    // A cancel changes nothing the component keeps.
    next = {};
    cd.Color = 123;
    QVERIFY(!cd.ShowSave(nullptr));
    QVERIFY(!cd.ShowColor(nullptr));
    QCOMPARE(cd.FileName, QStringLiteral("/tmp/first.rtf"));
    QCOMPARE(cd.Color, 123);

    next = {true, {}, 0xFF00FF};
    QVERIFY(cd.ShowColor(nullptr));
    QCOMPARE(cd.Color, 0xFF00FF);
    QCOMPARE(cd.FileName, QStringLiteral("/tmp/first.rtf"));

    // An accepted file dialog without a name counts as a cancel.
    next = {true, {}, 0};
    QVERIFY(!cd.ShowSave(nullptr));
    QCOMPARE(asked, (QList<CD::Dialog>{CD::Dialog::Open, CD::Dialog::Save, CD::Dialog::Color,
                                       CD::Dialog::Color, CD::Dialog::Save}));
}

void tst_AppParts::setAside()
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("Log.rtf"));
    WriteFile(log, "first");
    QCOMPARE(LogLocation::SetAside(log), log + QStringLiteral(".unreadable"));
    WriteFile(log, "second");
    WriteFile(log + QStringLiteral(".unreadable.1"), "taken");
    QCOMPARE(LogLocation::SetAside(log), log + QStringLiteral(".unreadable.2"));

    QVERIFY(!QFile::exists(log));
    QCOMPARE(ReadFile(log + QStringLiteral(".unreadable")), QByteArray("first"));
    QCOMPARE(ReadFile(log + QStringLiteral(".unreadable.1")), QByteArray("taken"));
    QCOMPARE(ReadFile(log + QStringLiteral(".unreadable.2")), QByteArray("second"));
    // Nothing to rename: no name is returned.
    QVERIFY(LogLocation::SetAside(log).isEmpty());
}

void tst_AppParts::logFolder()
{
    QTemporaryDir program;
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QCOMPARE(LogLocation::LogFolder(program.path()), program.path());

    const QString userFolder = data.path() + QStringLiteral("/Torvelin/Kelvark");
    QVERIFY(!QFileInfo::exists(userFolder));
    QCOMPARE(LogLocation::LogFolder(program.filePath(QStringLiteral("missing"))), userFolder);
    QVERIFY(QFileInfo(userFolder).isDir());
}

void tst_AppParts::toolbarImages_data()
{
    QTest::addColumn<int>("index");
    for (int i = 1; i <= Icons::ToolbarImageCount; ++i)
        QTest::addRow("image %d", i) << i;
}

void tst_AppParts::toolbarImages()
{
    QFETCH(int, index);
    const QImage image = Icons::Render(Icons::ToolbarImage(index), 20);
    QCOMPARE(image.size(), QSize(20, 20));
    // A real picture: it covers part of its box and leaves the corners' edges free.
    QVERIFY(Coverage(image) > 0.2);
    QVERIFY(Coverage(image) < 0.95);
    QVERIFY(image != Icons::Render(Icons::ToolbarImage(index % 5 + 1), 20));
}

void tst_AppParts::iconIsSharpOnHiDpi()
{
    // The icon is drawn at the device pixels asked for, not scaled up from 20.
    const QIcon icon = Icons::PaintedIcon(Icons::ToolbarImage(4));
    const QPixmap pixmap = icon.pixmap(QSize(20, 20), 2.0);
    QCOMPARE(pixmap.size(), QSize(40, 40));
    QImage drawn = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    drawn.setDevicePixelRatio(1);
    QCOMPARE(drawn, Icons::Render(Icons::ToolbarImage(4), 40));
    QVERIFY(Coverage(Icons::Render(Icons::PaintProgramIcon, 32)) > 0.3);
}

void tst_AppParts::terminationSignals_data()
{
    QTest::addColumn<int>("number");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void tst_AppParts::terminationSignals()
{
    QFETCH(int, number);
    TerminationSignals termination;
    QSignalSpy spy(&termination, &TerminationSignals::received);
    QCOMPARE(std::raise(number), 0);
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), number);
}

QTEST_MAIN(tst_AppParts)
#include "tst_appparts.moc"
