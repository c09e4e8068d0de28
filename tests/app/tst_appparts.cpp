/*
 * Tests separate parts of the application with Qt Test: dialog answers and file-name completion,
 * backup and set-aside names, the log folder, toolbar pictures and icons, termination signals,
 * window placement, stored window settings, file copies, German problem texts and Qt dialogs, and
 * the toolbar's row wrapping. Each private slot is one test, and a slot ending in _data supplies
 * the rows for the slot of the same name. ToolbarFixture builds a toolbar shaped like the window's
 * and records its items in order. RowFault checks that fixture's layout rules, and both toolbar
 * tests use it. Tests that touch per-user folders first point the XDG variables, which Qt's
 * standard paths read, at temporary folders.
 */
#include "CD.h"
#include "FileCopy.h"
#include "FileProblem.h"
#include "Icons.h"
#include "KvError.h"
#include "ListenProblem.h"
#include "LogBackup.h"
#include "LogLocation.h"
#include "QtGerman.h"
#include "TerminationSignals.h"
#include "TestSupport.h"
#include "Toolbar.h"
#include "WindowPlace.h"
#include "WindowSettings.h"
#include "clsRTF.h"
#include "mKelvark.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace {

// The captions of the push buttons on dialog, without their shortcut marks.
QStringList ButtonTexts(const QWidget &dialog)
{
    // findChildren searches recursively by default, so buttons nested inside the dialog's layouts
    // count too. Removing '&' turns a caption such as "&Öffnen" into "Öffnen" for comparison.
    QStringList texts;
    for (const QPushButton *button : dialog.findChildren<QPushButton *>())
        texts.append(button->text().remove(QLatin1Char('&')));
    return texts;
}

// The share of pixels that are not fully transparent.
double Coverage(const QImage &image)
{
    // Counts pixels whose alpha is above zero and divides by the area. For example, 100 painted
    // pixels in a 20x20 image give 0.25.
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            painted += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return static_cast<double>(painted) / (image.width() * image.height());
}

// The height of one toolbar row. The tests also turn a y position or a toolbar height into a row
// number or row count by dividing by it: y 22 is row 1, and height 44 is two rows.
constexpr int RowHeight = 22;

// A toolbar as the window's: buttons in groups between separators, then
// check boxes, the first one a gap apart.
struct ToolbarFixture {
    // The toolbar lives as long as the fixture, so every item pointer in items stays valid while a
    // test runs.
    Toolbar toolbar{RowHeight};
    // Kept parallel with separator through Note: separator[i] tells whether items[i] is a
    // separator. The constructor gives seven items: Eins, separator, Zwei, separator, Drei, box
    // with gap, box without gap.
    std::vector<QWidget *> items; // every item in order, separators included
    std::vector<bool> separator;
    // Only its minimum width is set, so a longer caption widens it. toolbarTellsNewHeight uses
    // this to change the layout after placement.
    QToolButton *growing = nullptr; // as wide as its caption needs

    ToolbarFixture()
    {
        const auto button = [this](const char *caption) {
            QToolButton *added = toolbar.AddButton(QString::fromLatin1(caption), QString());
            // A fixed width keeps the row arithmetic the same on every style.
            added->setFixedWidth(60);
            Note(added, false);
        };
        button("Eins");
        Note(toolbar.AddSeparator(), true);
        button("Zwei");
        Note(toolbar.AddSeparator(), true);
        growing = toolbar.AddButton(QStringLiteral("Drei"), QString());
        growing->setMinimumWidth(60);
        Note(growing, false);
        // The first box asks for a 12-pixel gap before it and the second for none. The toolbar
        // test checks that this gap is dropped when the box begins a row.
        for (const int gap : {12, 0}) {
            auto *box = new QCheckBox(QStringLiteral("Kasten"));
            // At 90 pixels the boxes are the widest fixed items, which sets where
            // toolbarRowsAtEveryWidth starts its sweep.
            box->setFixedSize(90, 17);
            toolbar.AddWidget(box, gap);
            Note(box, false);
        }
    }
    // Records an item and whether it is a separator at the same index, keeping both vectors the
    // same length.
    void Note(QWidget *item, bool isSeparator)
    {
        items.push_back(item);
        separator.push_back(isSeparator);
    }
    // Where the row of all items ends at a width that holds them.
    int OneRowWidth()
    {
        // 10000 pixels holds every item on one row. The toolbar is left at that width, so callers
        // set their own width afterwards.
        toolbar.SetWidth(10000);
        // QRect::right() is x + width - 1, so adding 1 gives the first free column. A last box at
        // x 300, 90 wide, gives 390.
        return items.back()->geometry().right() + 1;
    }
    // Integer division, so any y from 22 to 43 is row 1.
    int Row(std::size_t i) const { return items.at(i)->y() / RowHeight; }
};

// What is wrong with the toolbar's rows as placed now; empty when nothing is.
QString RowFault(const ToolbarFixture &fixture)
{
    const Toolbar &toolbar = fixture.toolbar;
    // The toolbar must have taken the height its layout needs at its current width, not a height
    // left over from an earlier width.
    if (toolbar.height() != toolbar.heightForWidth(toolbar.width()))
        return QStringLiteral("height %1, for its width %2")
            .arg(toolbar.height())
            .arg(toolbar.heightForWidth(toolbar.width()));
    // The index of the last visible item; it stays empty until the first one.
    std::optional<std::size_t> previous; // the item shown last
    for (std::size_t i = 0; i < fixture.items.size(); ++i) {
        const QWidget *item = fixture.items.at(i);
        // Only separators may be hidden, because the toolbar drops a separator that would stand at
        // a row break.
        if (!item->isVisibleTo(&toolbar)) {
            if (!fixture.separator.at(i))
                return QStringLiteral("item %1 hidden").arg(i);
            continue;
        }
        if (!toolbar.rect().contains(item->geometry()))
            return QStringLiteral("item %1 outside the toolbar").arg(i);
        // The first visible item always starts a row. After that, a row starts whenever the row
        // number differs from the previous visible item's.
        const bool newRow = !previous || fixture.Row(i) != fixture.Row(*previous);
        if (previous && fixture.Row(i) < fixture.Row(*previous))
            return QStringLiteral("item %1 in a row above the one before").arg(i);
        // A new row starts at x 0, so a gap requested before that item must not push it right.
        if (newRow && item->x() != 0)
            return QStringLiteral("item %1 begins a row at %2").arg(i).arg(item->x());
        // The strict comparison lets items touch (x = previous right + 1) but not share a column.
        if (!newRow && item->x() <= fixture.items.at(*previous)->geometry().right())
            return QStringLiteral("item %1 overlaps the one before").arg(i);
        if (newRow && fixture.separator.at(i))
            return QStringLiteral("separator %1 begins a row").arg(i);
        // Checked when the next row begins, because only then is it known that the previous
        // visible item closed its row.
        if (newRow && previous && fixture.separator.at(*previous))
            return QStringLiteral("separator %1 ends a row").arg(*previous);
        previous = i;
    }
    // Covers the case the loop cannot see: the very last visible item being a separator.
    if (previous && fixture.separator.at(*previous))
        return QStringLiteral("separator %1 ends the last row").arg(*previous);
    return {};
}

} // namespace

// Qt Test runs the private slots in declaration order. Each _data slot's rows make its partner
// slot run once per row.
class tst_AppParts : public QObject {
    Q_OBJECT
private slots:
    void nameFilters();
    void chosenFileName_data();
    void chosenFileName();
    void dialogAnswers();
    void setAside();
    void backupName_data();
    void backupName();
    void keepBackupNeverReplaces();
    void logFolder();
    void toolbarImages_data();
    void toolbarImages();
    void iconIsSharpOnHiDpi();
    void terminationSignals_data();
    void terminationSignals();
    void windowSettings();
    void fileCopy_data();
    void fileCopy();
    void fileCopyOfAGrowingLog_data();
    void fileCopyOfAGrowingLog();
    void reachablePlace_data();
    void reachablePlace();
    void logSaving_data();
    void logSaving();
    void listenProblem_data();
    void listenProblem();
    void qtDialogsInGerman_data();
    void qtDialogsInGerman();
    void toolbarRowsAtEveryWidth();
    void toolbarTellsNewHeight();
};

void tst_AppParts::nameFilters()
{
    // A default CD's Filter gives two entries, the rich text one and the one for all files. Parts
    // separated by '|' pair a description with its patterns.
    const CD cd;
    QCOMPARE(NameFilters(cd.Filter), (QStringList{QStringLiteral("Rich Type Format (*.rtf)"),
                                                  QStringLiteral("Alle Dateien (*)")}));
    // A description without its own patterns gets them; a lone description is dropped.
    QCOMPARE(NameFilters(QStringLiteral("Logs|*.rtf;*.txt|Odd")),
             QStringList{QStringLiteral("Logs (*.rtf *.txt)")});
}

// Each path is joined to a temporary folder in chosenFileName, so existence is checked there and
// not in the working folder.
void tst_AppParts::chosenFileName_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("result");
    QTest::newRow("new bare name") << "log"
                                   << ".rtf"
                                   << "log.rtf";
    QTest::newRow("own extension kept") << "log.txt"
                                        << ".rtf"
                                        << "log.txt";
    // The dot belongs to the folder a.b, which the test creates, so the name log has no extension
    // and receives .rtf.
    QTest::newRow("dot in folder only") << "a.b/log"
                                        << ".rtf"
                                        << "a.b/log.rtf";
    // An extension given without its dot still ends up as ".rtf".
    QTest::newRow("extension without dot") << "log"
                                           << "rtf"
                                           << "log.rtf";
    QTest::newRow("no default") << "log"
                                << ""
                                << "log";
    // The test writes plain before calling, so an existing name is returned as is even though it
    // has no extension.
    QTest::newRow("existing file without extension") << "plain"
                                                     << ".rtf"
                                                     << "plain";
}

// The default extension completes only a name that does not exist yet.
void tst_AppParts::chosenFileName()
{
    QFETCH(QString, chosen);
    QFETCH(QString, ext);
    QFETCH(QString, result);
    QTemporaryDir dir;
    // Written before ChosenFileName runs so the "existing file without extension" row finds it.
    WriteFile(dir.filePath(QStringLiteral("plain")), "an existing file");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("a.b")));
    QCOMPARE(ChosenFileName(dir.filePath(chosen), ext), dir.filePath(result));
}

void tst_AppParts::dialogAnswers()
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("first"));
    // The asker set below replaces the real dialogs. Each call records the kind of dialog asked
    // for and returns whatever next holds at that moment.
    CD cd;
    QList<CD::Dialog> asked;
    CD::Answer next;
    cd.SetAsker([&](CD::Dialog dialog, const CD &, QWidget *) {
        asked.append(dialog);
        return next;
    });

    // The three fields used here are accepted, file name and colour. Because first does not exist,
    // the default .rtf is appended, as in chosenFileName.
    next = {true, first, 0};
    QVERIFY(cd.ShowOpen(nullptr));
    QCOMPARE(cd.FileName, first + QStringLiteral(".rtf"));

    // A cancel changes nothing the component keeps.
    next = {};
    // Set directly so that the following cancels can be seen to leave it alone.
    cd.Color = 123;
    QVERIFY(!cd.ShowSave(nullptr));
    QVERIFY(!cd.ShowColor(nullptr));
    QCOMPARE(cd.FileName, first + QStringLiteral(".rtf"));
    QCOMPARE(cd.Color, 123);

    // An accepted colour answer changes only Color; FileName keeps the name from the Open dialog.
    next = {true, {}, 0xFF00FF};
    QVERIFY(cd.ShowColor(nullptr));
    QCOMPARE(cd.Color, 0xFF00FF);
    QCOMPARE(cd.FileName, first + QStringLiteral(".rtf"));

    // An accepted file dialog without a name counts as a cancel.
    next = {true, {}, 0};
    QVERIFY(!cd.ShowSave(nullptr));
    // Five calls in order: Open, then Save and Color cancelled, then Color accepted, then the
    // nameless Save.
    QCOMPARE(asked, (QList<CD::Dialog>{CD::Dialog::Open, CD::Dialog::Save, CD::Dialog::Color,
                                       CD::Dialog::Color, CD::Dialog::Save}));

    // A question is answered yes or no and changes no file setting.
    asked.clear();
    // This asker answers yes only when the question text is exactly "Leeren?".
    cd.SetAsker([&](CD::Dialog dialog, const CD &settings, QWidget *) {
        asked.append(dialog);
        return CD::Answer{settings.Question == QStringLiteral("Leeren?"), {}, 0};
    });
    QVERIFY(cd.Ask(nullptr, QStringLiteral("Titel"), QStringLiteral("Leeren?"),
                   QStringLiteral("Leeren")));
    QVERIFY(!cd.Ask(nullptr, QStringLiteral("Titel"), QStringLiteral("Etwas anderes?"),
                    QStringLiteral("Ja")));
    QCOMPARE(asked, (QList<CD::Dialog>{CD::Dialog::Question, CD::Dialog::Question}));
    // Yes keeps the caption from the last Ask call even though that question was answered no.
    QCOMPARE(cd.Yes, QStringLiteral("Ja"));
    QCOMPARE(cd.FileName, first + QStringLiteral(".rtf"));
    QCOMPARE(cd.Color, 0xFF00FF);
}

// The time stamp is the date and the time as digits joined by '-'. A non-zero attempt adds "-n"
// after it, and ".bak" goes before the log's last extension or at the end when there is none.
void tst_AppParts::backupName_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the first of that second")
        << "/logs/Log.rtf" << 0 << "/logs/Log-20261214-044213.bak.rtf";
    QTest::newRow("another in the same second")
        << "/logs/Log.rtf" << 2 << "/logs/Log-20261214-044213-2.bak.rtf";
    QTest::newRow("no extension") << "/logs/trace" << 0 << "/logs/trace-20261214-044213.bak";
    // Only the last dot starts the extension, so "smtp.test" stays whole in front of the time.
    QTest::newRow("dots in the name")
        << "/logs/smtp.test.rtf" << 0 << "/logs/smtp.test-20261214-044213.bak.rtf";
}

// A backup lies beside its log, keeps its extension and carries the time.
void tst_AppParts::backupName()
{
    QFETCH(QString, log);
    QFETCH(int, attempt);
    QFETCH(QString, expected);
    // A fixed time makes the expected names exact.
    const QDateTime when(QDate(2026, 12, 14), QTime(4, 42, 13));
    QCOMPARE(BackupName(log, when, attempt), expected);
}

// Keeping a log as a backup never replaces a file: a name taken (an earlier
// backup of the same second) moves on to the next one.
void tst_AppParts::keepBackupNeverReplaces()
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("Log.rtf"));
    const QDateTime when(QDate(2026, 12, 14), QTime(4, 42, 13));
    // The backup name for attempt 0 is already taken, so the first KeepBackup moves the log to
    // attempt 1 and the second to attempt 2.
    WriteFile(BackupName(log, when), "earlier");
    WriteFile(log, "first");
    QCOMPARE(KeepBackup(log, when), std::optional<QString>(BackupName(log, when, 1)));
    // The log is moved away, not copied, so a new log can be written at the same path.
    QVERIFY(!QFile::exists(log));
    WriteFile(log, "second");
    QCOMPARE(KeepBackup(log, when), std::optional<QString>(BackupName(log, when, 2)));
    QCOMPARE(ReadFile(BackupName(log, when)), QByteArray("earlier"));
    QCOMPARE(ReadFile(BackupName(log, when, 1)), QByteArray("first"));
    QCOMPARE(ReadFile(BackupName(log, when, 2)), QByteArray("second"));

    // Nothing to keep: no file, or a folder in its place.
    QCOMPARE(KeepBackup(log, when), std::nullopt);
    // A folder now stands at the log's path, and KeepBackup must not move it.
    QVERIFY(QDir().mkpath(log));
    QCOMPARE(KeepBackup(log, when), std::nullopt);
    QVERIFY(QFileInfo(log).isDir());
}

void tst_AppParts::setAside()
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("Log.rtf"));
    WriteFile(log, "first");
    // The returned name is where the file went.
    QCOMPARE(LogLocation::SetAside(log), log + QStringLiteral(".unreadable"));
    WriteFile(log, "second");
    // The second call finds ".unreadable" from the first call and ".unreadable.1" made here, so it
    // falls through to ".unreadable.2".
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
    // Points Qt's generic data location at the temporary folder, so the fallback folder is created
    // there.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    // An existing program folder is used as the log folder unchanged.
    QCOMPARE(LogLocation::LogFolder(program.path()), program.path());

    const QString userFolder = data.path() + QStringLiteral("/Torvelin/Kelvark");
    QVERIFY(!QFileInfo::exists(userFolder));
    // When the program folder does not exist, the per-user folder below the data location is
    // returned, and 955 shows that the call creates it.
    QCOMPARE(LogLocation::LogFolder(program.filePath(QStringLiteral("missing"))), userFolder);
    QVERIFY(QFileInfo(userFolder).isDir());
}

void tst_AppParts::toolbarImages_data()
{
    QTest::addColumn<int>("index");
    // Image indexes run from 1 up to and including ToolbarImageCount.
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
    // index % 5 + 1 is never equal to index; for example 5 gives 1 and 1 gives 2. So each image is
    // compared with another one.
    QVERIFY(image != Icons::Render(Icons::ToolbarImage(index % 5 + 1), 20));
}

void tst_AppParts::iconIsSharpOnHiDpi()
{
    // The icon is drawn at the device pixels asked for, not scaled up from 20.
    const QIcon icon = Icons::PaintedIcon(Icons::ToolbarImage(4));
    // Asking for 20x20 at device pixel ratio 2.0 must give a 40x40 pixmap.
    const QPixmap pixmap = icon.pixmap(QSize(20, 20), 2.0);
    QCOMPARE(pixmap.size(), QSize(40, 40));
    // Converted, and set to ratio 1, so the comparison rests on pixels alone.
    QImage drawn = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    drawn.setDevicePixelRatio(1);
    QCOMPARE(drawn, Icons::Render(Icons::ToolbarImage(4), 40));
    // The program icon must cover more than 30 % of a 32-pixel render.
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
    // The object must exist before raise. The test relies on it having handlers in place, since
    // the default action of these three signals ends the process.
    TerminationSignals termination;
    QSignalSpy spy(&termination, &TerminationSignals::received);
    // std::raise delivers the signal to this process and returns 0 on success.
    QCOMPARE(std::raise(number), 0);
    // The notice arrives later through the event loop, so QTRY_COMPARE processes events until it
    // appears or the wait times out.
    QTRY_COMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), number);
}

// Against the screens 0,0 1920x1080 and 1920,0 1280x1024, minimum size 300x220 and frame margins 4
// left, 20 top, 4 right, 4 bottom. "only the title bar shows" moves y to 1080 - 600 - 4 = 476.
void tst_AppParts::reachablePlace_data()
{
    QTest::addColumn<QRect>("stored");
    QTest::addColumn<QRect>("shown");
    const int bar = 20;
    QTest::newRow("on the first screen") << QRect(100, 100, 800, 600) << QRect(100, 100, 800, 600);
    QTest::newRow("on the second screen")
        << QRect(2000, 100, 800, 600) << QRect(2000, 100, 800, 600);
    QTest::newRow("across both") << QRect(1500, 100, 1000, 600) << QRect(1500, 100, 1000, 600);
    QTest::newRow("only the title bar shows")
        << QRect(100, 1079, 800, 600) << QRect(100, 476, 800, 600);
    QTest::newRow("mostly below the screen")
        << QRect(100, 1000, 800, 600) << QRect(100, 476, 800, 600);
    // x becomes 3200 - 800 - 4 = 2396, putting the right frame edge on the second screen's edge.
    QTest::newRow("mostly right of the second screen")
        << QRect(3100, 100, 800, 600) << QRect(2396, 100, 800, 600);
    // The window spans both screens with enough visible, so it stays where it was stored.
    QTest::newRow("a usable part shows")
        << QRect(1800, 780, 800, 600) << QRect(1800, 780, 800, 600);
    QTest::newRow("on a removed monitor")
        << QRect(3500, 200, 800, 600) << QRect(2396, 200, 800, 600);
    QTest::newRow("title bar above the screen")
        << QRect(100, 5, 800, 600) << QRect(100, bar, 800, 600);
    QTest::newRow("left of every screen") << QRect(-2000, 300, 800, 600) << QRect(4, 300, 800, 600);
    QTest::newRow("below every screen") << QRect(300, 5000, 800, 600) << QRect(300, 476, 800, 600);
    // The nearest screen is the second one. The size shrinks to 1280 - 8 by 1024 - 24, and the
    // position becomes 1920 + 4, 20.
    QTest::newRow("larger than its screen")
        << QRect(5000, 0, 3000, 2000) << QRect(1924, bar, 1272, 1000);
    // A 2x3 size grows to the 300x220 minimum. Far off, that size is placed at 3200 - 300 - 4,
    // 1024 - 220 - 4.
    QTest::newRow("a few pixels") << QRect(100, 100, 2, 3) << QRect(100, 100, 300, 220);
    QTest::newRow("a few pixels far off") << QRect(9000, 9000, 2, 3) << QRect(2896, 800, 300, 220);
}

// A window is shown where its title bar can be reached and a usable part of it
// shows, at a usable size, and exactly where it was stored whenever that is
// already so.
void tst_AppParts::reachablePlace()
{
    QFETCH(QRect, stored);
    QFETCH(QRect, shown);
    const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    QCOMPARE(ReachablePlace(stored, screens, QSize(300, 220), QMargins(4, 20, 4, 4)), shown);
}

// The window's settings come back as saved; a stored value the window cannot
// use reads as its default; a host name in another script is kept in ASCII.
void tst_AppParts::windowSettings()
{
    QTemporaryDir config;
    const QByteArray before = qgetenv("XDG_CONFIG_HOME");
    // HiveFilePath follows the generic config location, so the hive file lands in the temporary
    // folder. The old value is restored at 1092.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    // 0x8000000F is negative as qint32, and the test expects it to come back unchanged.
    const WindowSettings::Relay saved{0x123456,
                                      static_cast<qint32>(0x8000000F),
                                      QStringLiteral("bücher.example"),
                                      QStringLiteral("8080"),
                                      QStringLiteral("80 - HTTP"),
                                      2,
                                      1,
                                      0,
                                      1,
                                      2};
    WindowSettings::SaveRelay(saved);
    const WindowSettings::Relay loaded = WindowSettings::LoadRelay();
    QCOMPARE(loaded.localColor, saved.localColor);
    QCOMPARE(loaded.remoteColor, saved.remoteColor);
    // The host is stored in its ASCII form, so "bücher.example" reads back as its xn-- spelling.
    QCOMPARE(loaded.remoteHost, QStringLiteral("xn--bcher-kva.example"));
    QCOMPARE(loaded.localPort, saved.localPort);
    QCOMPARE(loaded.remotePort, saved.remotePort);
    QCOMPARE(loaded.autoReConnect, 2);
    QCOMPARE(loaded.decryptTls, 1);
    QCOMPARE(loaded.verifyServerCert, 0);
    QCOMPARE(loaded.http1Only, 2);

    namespace Name = mKelvark::SettingName;
    // Hexadecimal text, and next 0x1000000, one past the largest 24-bit colour. The test expects
    // both to read as the defaults.
    mKelvark::SaveRegSetting(Name::LocalColor, QStringLiteral("0x1000000"));
    mKelvark::SaveRegSetting(Name::RemoteColor, QString::number(0x1000000));
    mKelvark::SaveRegSetting(Name::AutoReConnect, QStringLiteral("3"));
    // "yes" and "-1" are stored for the two TLS settings. The test expects both to be rejected in
    // favour of their defaults.
    mKelvark::SaveRegSetting(Name::DecryptTls, QStringLiteral("yes"));
    mKelvark::SaveRegSetting(Name::VerifyServerCert, QStringLiteral("-1"));
    const WindowSettings::Relay defaults = WindowSettings::LoadRelay();
    // Unusable TLS values take the safe defaults: no decryption, certificates checked.
    QCOMPARE(defaults.decryptTls, 0);
    QCOMPARE(defaults.verifyServerCert, 1);
    QCOMPARE(defaults.localColor, mKelvark::SettingDefault(Name::LocalColor).toInt());
    QCOMPARE(defaults.remoteColor, mKelvark::SettingDefault(Name::RemoteColor).toInt());
    QCOMPARE(defaults.autoReConnect, mKelvark::SettingDefault(Name::AutoReConnect).toInt());

    // -10 pixels stored as -150 twips is 15 twips per pixel, as the test expects.
    WindowSettings::SavePlace(QRect(-10, 20, 300, 200));
    QCOMPARE(WindowSettings::Twips(Name::REGKEY_LEFT, QStringLiteral("0"), -1e6, 1e6), -150.0F);
    // The stored width, 300 pixels in twips, lies outside 1 to 100, so the test expects the
    // default "7".
    QCOMPARE(WindowSettings::Twips(Name::REGKEY_WIDTH, QStringLiteral("7"), 1, 100), 7.0F);
    qputenv("XDG_CONFIG_HOME", before);
}

void tst_AppParts::fileCopy_data()
{
    // Failing rows name the path the failure reports, relative to the same folder. reading is true
    // when the source stopped the copy.
    QTest::addColumn<QString>("source"); // relative to a temporary folder
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("failedPath"); // empty: the copy works
    QTest::addColumn<bool>("reading");
    QTest::newRow("copies, replacing") << "log.rtf"
                                       << "old.rtf" << QString() << false;
    QTest::newRow("to a new name") << "log.rtf"
                                   << "new.rtf" << QString() << false;
    QTest::newRow("no source") << "missing.rtf"
                               << "old.rtf"
                               << "missing.rtf" << true;
    QTest::newRow("a folder as source") << "folder"
                                        << "old.rtf"
                                        << "folder" << true;
    QTest::newRow("no such target folder") << "log.rtf"
                                           << "none/copy.rtf"
                                           << "none/copy.rtf" << false;
}

// A copy is complete or leaves the target as it was, and says which file
// stopped it.
void tst_AppParts::fileCopy()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, failedPath);
    QFETCH(bool, reading);
    QTemporaryDir dir;
    // 3 << 20 is 3145728 bytes. The "end" that follows shows the tail of the file arrived too.
    const QByteArray log = QByteArray(3 << 20, 'x') + "end";
    WriteFile(dir.filePath(QStringLiteral("log.rtf")), log);
    WriteFile(dir.filePath(QStringLiteral("old.rtf")), "old");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));

    FileCopy copy;
    QSignalSpy finished(&copy, &FileCopy::Finished);
    copy.Start(dir.filePath(source), dir.filePath(target));
    // Finished is emitted later with a success flag as its first argument, so the test waits for
    // it.
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), failedPath.isEmpty());
    const std::optional<CopyFailure> &failed = copy.Failure();
    QCOMPARE(failed.has_value(), !failedPath.isEmpty());
    if (failed) {
        QCOMPARE(failed->path, dir.filePath(failedPath));
        QCOMPARE(failed->reading, reading);
        // On every failing row old.rtf must still hold "old", because a failed copy leaves its
        // target as it was.
        QCOMPARE(ReadFile(dir.filePath(QStringLiteral("old.rtf"))), QByteArray("old"));
    } else {
        QCOMPARE(ReadFile(dir.filePath(target)), log);
    }
}

void tst_AppParts::logSaving_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("retryMs");
    QTest::addColumn<QString>("expected");
    using Kind = LogSaveProblem::Kind;
    // The test expects the English reason to appear as the German "Schreibfehler", and %1 to be
    // filled with the log's native path.
    QTest::newRow("not written") << int(Kind::NotWritten) << qint64(4000)
                                 << "Protokoll nicht gespeichert: %1: Schreibfehler";
    // 1500 ms rounds up to 2 s. A retry of 0 reads as "at the next entry".
    QTest::newRow("colours wait, rounded up to whole seconds")
        << int(Kind::ColorsWaiting) << qint64(1500)
        << "Neue Farbe nicht in die Farbtabelle geschrieben: %1: Schreibfehler; die Einträge "
           "werden gespeichert, nächster Versuch in 2 s";
    QTest::newRow("colours wait for the next entry")
        << int(Kind::ColorsWaiting) << qint64(0)
        << "Neue Farbe nicht in die Farbtabelle geschrieben: %1: Schreibfehler; die Einträge "
           "werden gespeichert, nächster Versuch beim nächsten Eintrag";
    QTest::newRow("written over")
        << int(Kind::ChangedElsewhere) << qint64(0)
        << "Protokoll von einem anderen Programm überschrieben: %1; es wird mit dem jetzigen "
           "Inhalt fortgesetzt";
}

// What the status bar says when the log could not be saved as it should.
void tst_AppParts::logSaving()
{
    QFETCH(int, kind);
    QFETCH(qint64, retryMs);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    LogSaveProblem problem;
    problem.kind = static_cast<LogSaveProblem::Kind>(kind);
    problem.path = dir.filePath(QStringLiteral("Log.rtf"));
    problem.reason = QStringLiteral("No space left on device");
    problem.retryMs = retryMs;
    // The log file exists when the text is built.
    WriteFile(problem.path, "a log");
    QCOMPARE(FileProblem::LogSaving(problem), expected.arg(QDir::toNativeSeparators(problem.path)));
}

void tst_AppParts::listenProblem_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("told");
    QTest::newRow("privileged port")
        << 10013 << 25 << "Zugriff verweigert: Ports unter 1024 brauchen besondere Rechte";
    QTest::newRow("refused otherwise") << 10013 << 8080 << "Zugriff verweigert";
    QTest::newRow("in use") << 10048 << 8080 << "Port wird schon benutzt";
    // Both the invalid-argument and the overflow numbers mean the port text was no number from 0
    // to 65535.
    QTest::newRow("no port") << int(ErrNo::InvalidArgument) << 25
                             << "keine Portnummer von 0 bis 65535";
    QTest::newRow("out of range") << int(ErrNo::Overflow) << 25
                                  << "keine Portnummer von 0 bis 65535";
    // For a number without its own text, the number and the error's message are shown.
    QTest::newRow("other") << 10055 << 8080 << "Fehler 10055: No buffer space";
}

// Why listening failed, in German, told by the failure's number.
void tst_AppParts::listenProblem()
{
    QFETCH(int, number);
    QFETCH(int, port);
    QFETCH(QString, told);
    QCOMPARE(ListenProblem(KvError(number, QStringLiteral("No buffer space")), port), told);
}

void tst_AppParts::qtDialogsInGerman_data()
{
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("open") << "open"
                          << QStringList{QStringLiteral("Öffnen"), QStringLiteral("Abbrechen")};
    QTest::newRow("save") << "save"
                          << QStringList{QStringLiteral("Speichern"), QStringLiteral("Abbrechen")};
    QTest::newRow("colour") << "colour"
                            << QStringList{
                                   QStringLiteral("OK"), QStringLiteral("Abbrechen"),
                                   QStringLiteral("Zu benutzerdefinierten Farben hinzufügen")};
}

// The dialogs that Qt draws speak German, as the window does.
void tst_AppParts::qtDialogsInGerman()
{
    QFETCH(QString, dialog);
    QFETCH(QStringList, buttons);
    // A static, so the German translations are installed once for the whole run and not once per
    // data row.
    static const bool installed = InstallQtGerman(*QCoreApplication::instance());
    QVERIFY(installed);
    std::unique_ptr<QDialog> shown;
    if (dialog == QLatin1String("colour")) {
        shown = std::make_unique<QColorDialog>();
    } else {
        auto file = std::make_unique<QFileDialog>();
        // Qt's own dialog is used, so its buttons exist as QPushButton children that ButtonTexts
        // can read.
        file->setOption(QFileDialog::DontUseNativeDialog);
        file->setAcceptMode(dialog == QLatin1String("save") ? QFileDialog::AcceptSave
                                                            : QFileDialog::AcceptOpen);
        shown = std::move(file);
    }
    const QStringList texts = ButtonTexts(*shown);
    // The expected captions need only appear among the dialog's. On failure, all captions found
    // are printed, joined by '|'.
    for (const QString &button : buttons)
        QVERIFY2(texts.contains(button), qPrintable(texts.join(QLatin1Char('|'))));
}

void tst_AppParts::fileCopyOfAGrowingLog_data()
{
    // According to this column, the new colour 0x123456 makes the log be written afresh during the
    // copy.
    QTest::addColumn<bool>("rewrite"); // a new colour writes the log afresh meanwhile
    QTest::addColumn<bool>("cancel");
    QTest::newRow("appended in place") << false << false;
    QTest::newRow("written afresh") << true << false;
    QTest::newRow("cancelled") << false << true;
}

// A log that takes several steps to copy while entries are appended: the
// copy is the log as it was when the copy started, a complete log file; a
// cancelled copy leaves the target's old file.
void tst_AppParts::fileCopyOfAGrowingLog()
{
    QFETCH(bool, rewrite);
    QFETCH(bool, cancel);
    QTemporaryDir dir;
    clsRTF log;
    log.Filename = dir.filePath(QStringLiteral("log.rtf"));
    log.InitFile();
    for (int i = 0; i < 40; ++i)
        log.AddText(nullptr, 255, QByteArray(100 << 10, static_cast<char>('a' + i % 26)));
    const QByteArray before = ReadFile(log.Filename);
    const QString target = dir.filePath(QStringLiteral("copy.rtf"));
    WriteFile(target, "old");

    FileCopy copy;
    QSignalSpy finished(&copy, &FileCopy::Finished);
    copy.Start(log.Filename, target);
    // The copy is still running when Start returns, so the append below happens during the copy.
    QVERIFY(copy.Running());
    log.AddText(nullptr, rewrite ? 0x123456 : 255, "appended during the copy");
    // Confirms the log on disk changed before the copy ended.
    QVERIFY(ReadFile(log.Filename) != before);
    if (cancel)
        copy.Cancel();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), !cancel);
    QVERIFY(!copy.Failure());
    // A finished copy must equal the log as it was at Start, not include the append. A cancelled
    // one must leave "old".
    QCOMPARE(ReadFile(target), cancel ? QByteArray("old") : before);
    // Exactly log.rtf and copy.rtf remain in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2); // no temporary file left
}

// At every width that holds its widest item each item shows inside the
// toolbar, in order and without overlap, rows begin at the left edge (a gap
// before an item is not kept there), no separator begins or ends a row, and a
// wider toolbar never needs more rows.
void tst_AppParts::toolbarRowsAtEveryWidth()
{
    ToolbarFixture fixture;
    // Also leaves every item at its one-row position, which the later checks measure from.
    const int oneRow = fixture.OneRowWidth();
    int widest = 0;
    for (const QWidget *item : fixture.items)
        widest = std::max(widest, item->width());
    // Starts at the largest int so the first width cannot fail the rows check.
    int rowsBefore = std::numeric_limits<int>::max();
    // Every width from the widest item up to 20 pixels past one row, one pixel at a time.
    for (int width = widest; width <= oneRow + 20; ++width) {
        fixture.toolbar.SetWidth(width);
        const QString fault = RowFault(fixture);
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("width %1: %2").arg(width).arg(fault)));
        const int rows = fixture.toolbar.height() / RowHeight;
        QVERIFY2(rows <= rowsBefore, qPrintable(QStringLiteral("width %1").arg(width)));
        rowsBefore = rows;
    }

    fixture.toolbar.SetWidth(oneRow);
    QCOMPARE(fixture.toolbar.height(), RowHeight);
    // One pixel less: the last box alone begins the second row.
    fixture.toolbar.SetWidth(oneRow - 1);
    QCOMPARE(fixture.toolbar.height(), 2 * RowHeight);
    QCOMPARE(fixture.Row(fixture.items.size() - 1), 1);
    QCOMPARE(fixture.Row(fixture.items.size() - 2), 0);
    // The box with a gap before it begins the second row at the left edge.
    const QWidget *gapBox = fixture.items.at(fixture.items.size() - 2);
    // A width equal to the gap box's right() leaves it one pixel short of room, so it begins row 1
    // at x 0 without its 12-pixel gap.
    fixture.toolbar.SetWidth(gapBox->geometry().right());
    QCOMPARE(fixture.Row(fixture.items.size() - 2), 1);
    QCOMPARE(gapBox->x(), 0);
    // Room for "Eins" and the separator after it, but not for "Zwei": the
    // separator is not shown.
    fixture.toolbar.SetWidth(oneRow);
    // Room for Eins and the separator ends just before Zwei, so Zwei, item 2, goes to row 1, and
    // the separator would end row 0.
    fixture.toolbar.SetWidth(fixture.items.at(1)->geometry().right() + 1);
    QVERIFY(!fixture.items.at(1)->isVisibleTo(&fixture.toolbar));
    QCOMPARE(fixture.Row(2), 1);
    // Wide enough again: it shows.
    fixture.toolbar.SetWidth(oneRow);
    QVERIFY(fixture.items.at(1)->isVisibleTo(&fixture.toolbar));
}

// An item that grows or shrinks after the toolbar was placed (a new caption)
// moves the items, and the toolbar tells when its rows' height changed.
void tst_AppParts::toolbarTellsNewHeight()
{
    ToolbarFixture fixture;
    Toolbar &toolbar = fixture.toolbar;
    // At exactly one-row width any growth of an item must break the row.
    toolbar.SetWidth(fixture.OneRowWidth());
    toolbar.show();
    // Shown and exposed so that the caption changes are laid out through the event loop.
    QVERIFY(QTest::qWaitForWindowExposed(&toolbar));
    QSignalSpy told(&toolbar, &Toolbar::HeightChanged);

    // Only the growing button's minimum width is set, so the longer caption widens it and forces a
    // second row.
    fixture.growing->setText(QStringLiteral("Drei mit einer viel längeren Beschriftung"));
    // wait processes events until HeightChanged arrives or the default timeout passes.
    QVERIFY(told.wait());
    QVERIFY(toolbar.height() > RowHeight);
    QVERIFY2(RowFault(fixture).isEmpty(), qPrintable(RowFault(fixture)));

    fixture.growing->setText(QStringLiteral("Drei"));
    QVERIFY(told.wait());
    // The short caption fits one row again, so the height returns to RowHeight.
    QCOMPARE(toolbar.height(), RowHeight);
    QVERIFY2(RowFault(fixture).isEmpty(), qPrintable(RowFault(fixture)));
}

// Creates the application object the widget tests need and runs every slot. The moc include is
// needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(tst_AppParts)
#include "tst_appparts.moc"
