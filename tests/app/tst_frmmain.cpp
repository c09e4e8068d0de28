/*
 * Tests the main window, frmMain, through Qt Test. Each test builds a window over fresh temporary
 * config, data and program folders. It acts on the window through public methods, child widgets,
 * key and mouse events or real TCP sockets, then checks the stored settings, the log file, the log
 * view, the status bar and the layout. Windows made by Start have their common dialog answered by
 * ScriptedUser. ScriptedUser records each dialog with the CD settings of that moment and answers
 * from a queue; an empty queue gives a value-initialised Answer, which the tests treat as a
 * cancel. init runs before every test so that no settings, answers or files carry over.
 * LayoutFault gathers the layout rules that several tests check after a resize. framesShowWhole
 * reruns this same program as a child process for rows that need another QT_SCALE_FACTOR.
 */
#include "CD.h"
#include "ColorButton.h"
#include "NumberText.h"
#include "OleColorConvert.h"
#include "RtfLogView.h"
#include "SocketSlots.h"
#include "TerminationSignals.h"
#include "TestSupport.h"
#include "Toolbar.h"
#include "Twips.h"
#include "UserCa.h"
#include "clsRTF.h"
#include "frmMain.h"
#include "mKelvark.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>

namespace Name = mKelvark::SettingName;

namespace {

// The side whose data bttnColor(index) colours.
Side SideOf(int index)
{
    // Index 0 maps to the remote side and any other index to the local one, so colourCommand's 1 -
    // index always names the other button's side.
    return index == 0 ? Side::Remote : Side::Local;
}

// A marker returned for an absent setting, so that a test can tell a deleted value apart from one
// stored as empty text.
const QString Unset = QStringLiteral("<unset>");

// The background that box shows behind its text.
QColor BaseShown(QWidget *box)
{
    // An editable combo box draws its text in its line edit, so the line edit's palette is the one
    // the user sees behind the text.
    if (auto *combo = qobject_cast<QComboBox *>(box))
        box = combo->lineEdit();
    return box->palette().color(QPalette::Base);
}

// Reads a stored setting as text, giving Unset where the setting does not exist.
QString Stored(QLatin1String name)
{
    return mKelvark::GetRegSetting(name, Unset);
}

// Plays the user's part in the dialogs: every dialog shown is noted, with the
// component's settings at that moment, and answered with the next answer.
struct ScriptedUser {
    // One dialog as the window asked for it, copied out of the CD at the moment of asking, so
    // later changes to the CD do not alter the record.
    struct Shown {
        CD::Dialog dialog;
        QString initDir;
        qint32 flags;
        qint32 color;
        QString question;
    };
    // Answers given in order, one per dialog; a test queues exactly as many as it expects dialogs
    // that should be accepted.
    QList<CD::Answer> answers;
    // Every dialog shown so far, in order; tests count it to prove that a command asked, or did
    // not ask, the user.
    QList<Shown> shown;

    void Attach(CD &cd)
    {
        // The lambda captures this, so the ScriptedUser must keep its address while the CD can
        // still call it; m_user is a member of the test object and init only assigns to it.
        cd.SetAsker([this](CD::Dialog dialog, const CD &settings, QWidget *) {
            shown.append(
                {dialog, settings.InitDir, settings.Flags, settings.Color, settings.Question});
            // With the queue empty the dialog gets a value-initialised Answer, whose first field
            // is false; the tests rely on this as "cancelled".
            return answers.isEmpty() ? CD::Answer{} : answers.takeFirst();
        });
    }
};

// The toolbar button that runs the action of that name.
QToolButton *ButtonOf(const QWidget &window, const QString &actionName)
{
    // Toolbar items that run actions are found by their default action's object name, since the
    // button itself may carry no name.
    for (QToolButton *button : Child<Toolbar>(window, "Toolbar")->findChildren<QToolButton *>())
        if (button->defaultAction() && button->defaultAction()->objectName() == actionName)
            return button;
    // qFatal ends the whole test run, not just the current test, when no button runs that action.
    qFatal("no button for %s", qPrintable(actionName));
}

// What is wrong with the frames, the toolbar and the log view as the window
// shows them now; empty when nothing is. Both frames show whole inside the
// client area, apart; every item of the toolbar shows inside the client area,
// over neither a frame nor another item; the view starts 130 twips below the
// toolbar, ends 200 twips above the client area's bottom, and ends above the
// status bar.
QString LayoutFault(const QMainWindow &window)
{
    // Checks run in a fixed order and the first broken rule is returned, so a message names only
    // one fault even where several exist.
    const QWidget *client = window.centralWidget();
    const auto *toolbar = Child<Toolbar>(window, "Toolbar");
    const auto *view = Child<RtfLogView>(window, "rtfLog");
    // Toolbar items are children of the toolbar, so their rectangles are mapped into the client
    // area's coordinates before comparing them with the client rect.
    const auto shown = [client](const QWidget *widget) {
        return QRect(widget->mapTo(client, QPoint(0, 0)), widget->size());
    };
    // Only direct children count as toolbar items, so buttons nested inside other widgets on the
    // toolbar are not checked for overlap.
    const QList<QAbstractButton *> items =
        toolbar->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly);
    // These named boxes and buttons must be direct children of the toolbar; a missing or nested
    // one is reported before any geometry is checked.
    for (const QString &name : {QStringLiteral("ConnectButton"), QStringLiteral("chkAutoReConnect"),
                                QStringLiteral("chkDecryptTls"), QStringLiteral("chkHttp1Only"),
                                QStringLiteral("chkVerifyServerCert")})
        if (!items.contains(toolbar->findChild<QAbstractButton *>(name)))
            return name + QStringLiteral(" not on the toolbar");
    // The CA command has no named widget, so its button is found through its action, and ButtonOf
    // stops the run if it does not exist.
    if (!items.contains(ButtonOf(window, QStringLiteral("SaveCaCertificate"))))
        return QStringLiteral("SaveCaCertificate not on the toolbar");
    for (const QAbstractButton *item : items) {
        // Items without an object name are reported by their caption instead.
        const QString name = item->objectName().isEmpty() ? item->text() : item->objectName();
        if (!item->isVisibleTo(&window))
            return name + QStringLiteral(" hidden");
        // An item must lie inside the client area and inside the toolbar's own rectangle; either
        // failure gives the same message.
        if (!client->rect().contains(shown(item)) || !toolbar->geometry().contains(shown(item)))
            return name + QStringLiteral(" outside the toolbar or the window");
        // Each pair is compared both ways, so an overlap is reported under the first item of the
        // pair found in the list.
        for (const QAbstractButton *other : items)
            if (other != item && shown(other).intersects(shown(item)))
                return name + QStringLiteral(" overlaps ") + other->text();
    }
    // Every group box under the client area is a frame here, nested ones included.
    const QList<QGroupBox *> frames = client->findChildren<QGroupBox *>();
    for (const QGroupBox *frame : frames) {
        // The frames' and the toolbar's geometries are compared as they stand in their parents'
        // coordinates.
        if (frame->geometry().intersects(toolbar->geometry()))
            return QStringLiteral("the toolbar covers ") + frame->title();
        if (!client->rect().contains(frame->geometry()))
            return frame->title() + QStringLiteral(" cut by the window's edge");
        for (const QGroupBox *other : frames)
            if (other != frame && other->geometry().intersects(frame->geometry()))
                return frame->title() + QStringLiteral(" overlaps ") + other->title();
    }

    // The client height is converted to twips because the layout rules are stated in twips and
    // converted back to pixels only for comparison.
    const int H = PixelsToTwips(client->height());
    const int toolbarHeight = PixelsToTwips(toolbar->height());
    // The expected top is toolbar top plus toolbar height plus a 130-twip gap. For example, a
    // toolbar at 132 px (1980 twips at 15 twips a pixel) that is 330 twips high puts the view at
    // 2440 twips.
    if (view->y() != TwipsToPixels(PixelsToTwips(toolbar->y()) + toolbarHeight + 130))
        return QStringLiteral("view top %1 below a toolbar at %2, %3 high")
            .arg(view->y())
            .arg(toolbar->y())
            .arg(toolbar->height());
    const int toolbarTop = PixelsToTwips(toolbar->y());
    // The 330 twips taken off are the 130-twip gap above the view plus the 200-twip margin below
    // it. std::max clamps the expected height to 0 when the window is too low to leave any room.
    if (view->height() != TwipsToPixels(std::max(H - toolbarTop - toolbarHeight - 330, 0)))
        return QStringLiteral("view height %1 in a client area %2 high")
            .arg(view->height())
            .arg(client->height());
    // The client area must end above the status bar's top edge, so the view cannot reach under the
    // status bar.
    if (!client->rect().contains(view->geometry()) ||
        client->geometry().bottom() >= window.statusBar()->geometry().top())
        return QStringLiteral("view reaches past the client area or the status bar");
    return {};
}

// An accepted file dialog answer carrying the chosen path and no colour.
CD::Answer File(const QString &path)
{
    return {true, path, 0};
}

// An accepted colour dialog answer carrying only the colour.
CD::Answer Colour(qint32 color)
{
    return {true, {}, color};
}

} // namespace

// Each private slot is one test; every slot ending in _data supplies the rows of the test of the
// same name.
class tst_frmMain : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void firstStart();
    void storedZeroStaysIdle();
    void unusableStoredValuesTakeDefaults();
    void settingsComeBack();
    void emptyTextDeletesValue_data();
    void emptyTextDeletesValue();
    void normalGeometryIsStored_data();
    void normalGeometryIsStored();
    void layoutStep_data();
    void layoutStep();
    void viewFollowsToolbarRows();
    void optionsByClick_data();
    void optionsByClick();
    void saveCaCertificateByClick();
    void loadMissingName();
    void loadExistingLogAndAppend();
    void failedOrCancelledLoadKeepsLog_data();
    void failedOrCancelledLoadKeepsLog();
    void saveCopyWhileLogging();
    void saveCancelledOrOntoItself();
    void copyText();
    void clearLog_data();
    void clearLog();
    void clearLogCancelled();
    void clearLogThatCannotBeKept();
    void separatorsDoNothing();
    void colourCommand_data();
    void colourCommand();
    void connectButtonIgnoresUserToggle();
    void unreadableLogRenamedAside_data();
    void unreadableLogRenamedAside();
    void unwritableLogIsShownAndKept();
    void asideNameShownAsItIs();
    void endToEnd();
    void terminationSignalClosesAndSaves();
    void portTypedByHandStays_data();
    void portTypedByHandStays();
    void loadExistingNameWithoutExtension();
    void loadMovesCaretToEnd();
    void statusMessagesInGerman_data();
    void statusMessagesInGerman();
    void unreachablePlaceIsShownOnScreen_data();
    void unreachablePlaceIsShownOnScreen();
    void movedAfterFittingIsStored();
    void hostNameStoredInAsciiForm_data();
    void hostNameStoredInAsciiForm();
    void listenFailureIsShown_data();
    void listenFailureIsShown();
    void looksKeepStylePalettes();
    void tlsOptionsComeBack();
    void tlsForThisRunIsNotSaved();
    void saveCaCertificate_data();
    void saveCaCertificate();
    void damagedCaIsReported();
    void listenStateIsShown();
    void listenStateNamesTheBoundAddress();
    void typingGoesOnDuringTraffic();
    void framesShowWhole_data();
    void framesShowWhole();
    void maximisedReopensMaximised_data();
    void maximisedReopensMaximised();
    void keyboardReachesCommands_data();
    void keyboardReachesCommands();
    void copyShortcut_data();
    void copyShortcut();
    void hostFilterComesBack_data();
    void hostFilterComesBack();
    void http1OnlyComesBack_data();
    void http1OnlyComesBack();
    void hostFilterBetweenPeers_data();
    void hostFilterBetweenPeers();
    void rejectionSaysWhatToChange_data();
    void rejectionSaysWhatToChange();
    void titleNamesLogFile();

private:
    // Creates a window over the program folder and hands its common dialog to m_user, so no real
    // dialog blocks a test.
    std::unique_ptr<frmMain> Start();
    // The log file that a window writes to when it starts over the program folder.
    QString LogPath() const { return m_program->filePath(QStringLiteral("Log.rtf")); }

    // Fresh for each test; init points XDG_CONFIG_HOME here, so stored settings start empty.
    std::unique_ptr<QTemporaryDir> m_config;
    // Fresh for each test; init points XDG_DATA_HOME here, and tests put their own files here.
    std::unique_ptr<QTemporaryDir> m_data;
    // The folder passed to frmMain; the log and the clear command's backups are written here.
    std::unique_ptr<QTemporaryDir> m_program;
    // Scripted dialog answers, cleared by init so that no answer or record leaks into the next
    // test.
    ScriptedUser m_user;
};

void tst_frmMain::init()
{
    // New temporary folders for every test, so no file or setting written by one test can change
    // another.
    m_config = std::make_unique<QTemporaryDir>();
    m_data = std::make_unique<QTemporaryDir>();
    m_program = std::make_unique<QTemporaryDir>();
    // Pointing the XDG locations into the new folders gives each test an empty settings store and
    // data folder.
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", m_data->path().toLocal8Bit());
    // Assigning an empty value clears both the queued answers and the recorded dialogs.
    m_user = {};
    // No test may listen on port 25; each one that listens stores port 0, so
    // that the system picks a free port.
    mKelvark::SaveRegSetting(Name::AutoReConnect, QStringLiteral("0"));
}

void tst_frmMain::cleanup()
{
    // Resetting each QTemporaryDir deletes that folder with everything the test wrote into it.
    m_program.reset();
    m_data.reset();
    m_config.reset();
}

std::unique_ptr<frmMain> tst_frmMain::Start()
{
    // The window is built before the dialogs are scripted, so only dialogs asked after Start
    // returns are answered by m_user.
    auto window = std::make_unique<frmMain>(m_program->path());
    // Every later file, colour or question dialog of this window goes to m_user.
    m_user.Attach(window->CommonDialog());
    return window;
}

void tst_frmMain::firstStart()
{
    // Storing an empty value replaces init's "0", so the first-start default of "Verbunden halten"
    // applies.
    mKelvark::SaveRegSetting(Name::AutoReConnect, QString());
    // Port 0: the system picks a free one.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));

    const auto window = Start();
    // Listening started inside the load step, before the window is shown.
    QVERIFY(!window->isVisible());
    // Port 0 was stored, so the listener's actual port is whatever the system gave, which must be
    // positive.
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    QVERIFY(window->Engine().WS().LocalPort(0) > 0);
    // The connect button reads as pressed because listening began during loading.
    QCOMPARE(window->ConnectButtonPressed(), 1);
    QCOMPARE(Child<QCheckBox>(*window, "chkAutoReConnect")->checkState(), Qt::Checked);
    // The idle caption; "&Trennen" replaces it while a pair is connected, as endToEnd shows.
    QCOMPARE(Child<QToolButton>(*window, "ConnectButton")->text(), QStringLiteral("&Verbinden"));

    // The first-start size is 9720 by 6060 twips, which is 648 by 404 pixels at 15 twips a pixel.
    QCOMPARE(window->size(), QSize(TwipsToPixels(9720), TwipsToPixels(6060)));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The window is centred on the primary screen, allowing one pixel for the halving of an odd
    // difference.
    QVERIFY(qAbs(window->x() - (screen.width() - window->width()) / 2) <= 1);
    QVERIFY(qAbs(window->y() - (screen.height() - window->height()) / 2) <= 1);

    // Default data colours when nothing is stored; unusableStoredValuesTakeDefaults expects the
    // same pair.
    QCOMPARE(window->DataColor(Side::Remote), 49152);
    QCOMPARE(window->DataColor(Side::Local), 12632064);
    // Default port text and remote host shown on a first start.
    QCOMPARE(window->RemotePortText(), QStringLiteral("25 - SMTP"));
    QCOMPARE(window->RemoteHostText(), QStringLiteral("mail.example.com"));
    // The local host box can only be read and shows the local host name that the socket layer
    // reports.
    auto *localHost = Child<QLineEdit>(*window, "txtHost0");
    QVERIFY(localHost->isReadOnly());
    QCOMPARE(localHost->text(), window->Engine().WS().LocalHostName());
    // The local port list offers five entries and the remote port list four.
    QCOMPARE(Child<QComboBox>(*window, "cmboPort0")->count(), 5);
    QCOMPARE(Child<QComboBox>(*window, "cmboPort1")->count(), 4);

    // The log lives in the program folder under the name Log.rtf and exists right after start.
    QCOMPARE(window->LogFileName(), LogPath());
    QVERIFY(QFile::exists(LogPath()));
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    // The log view's idle background; endToEnd shows it turning white while a pair is connected.
    QCOMPARE(view->BackColor(), OleColor::ButtonFace);
    QCOMPARE(window->Engine().SendBusyUpperBound(), 2);

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // QTRY is needed because the listen state label is updated only once the event loop runs after
    // showing.
    QTRY_COMPARE(Child<QLabel>(*window, "ListenState")->text(),
                 QStringLiteral("Lauscht auf Port %1 (alle Adressen) → mail.example.com:25")
                     .arg(window->Engine().WS().LocalPort(0)));
    // Initial focus is on the local port box, which is also where the Tab cycle below ends.
    QCOMPARE(window->focusWidget(), Child<QComboBox>(*window, "cmboPort0"));
    // Tab walks the controls as the window shows them, the toolbar's commands
    // included.
    QApplication::setActiveWindow(window.get());
    // Keys reach the focus widget only in the active window, hence the wait for activation before
    // pressing Tab.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // The expected order after each Tab; the last entry returns to cmboPort0, so the cycle is
    // closed.
    for (const char *next :
         {"txtHost0", "bttnColor1", "cmboPort1", "txtHost1", "bttnColor0", "LoadButton",
          "SaveButton", "CopyButton", "ClearButton", "ConnectButton", "chkAutoReConnect",
          "chkHostFilter", "chkDecryptTls", "chkHttp1Only", "chkVerifyServerCert", "SaveCaButton",
          "rtfLog", "cmboPort0"}) {
        // Each Tab goes to whatever widget the previous Tab reached, so one wrong step makes every
        // later comparison fail.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(next));
    }
    // The view starts below the toolbar's rows, as many as this width needs.
    const int toolbarHeight = PixelsToTwips(Child<Toolbar>(*window, "Toolbar")->height());
    // 1980 twips is the toolbar's fixed top of 132 px at 15 twips a pixel. The 130-twip gap
    // follows the toolbar's height, and the value is rounded through pixels the way Top() reports
    // it.
    QCOMPARE(view->Top(), PixelsToTwips(TwipsToPixels(1980 + toolbarHeight + 130)));
}

void tst_frmMain::storedZeroStaysIdle()
{
    // init already stored "Verbunden halten" as 0; port 0 lets the listener take any free port
    // once the button starts it.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    const auto window = Start();
    // A stored 0 is a valid value and is kept, unlike the unusable 7 in
    // unusableStoredValuesTakeDefaults.
    QCOMPARE(window->AutoReConnectValue(), 0);
    QCOMPARE(window->Engine().WS().State(0), SocketState::Closed);
    QCOMPARE(window->ConnectButtonPressed(), 0);

    // The connect button starts listening, pressing it again stops.
    window->Toolbar_ButtonClick(7);
    // Position 7 on the toolbar is the connect command.
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    QCOMPARE(window->ConnectButtonPressed(), 1);
    // A second click while listening closes the listener.
    window->Toolbar_ButtonClick(7);
    QCOMPARE(window->Engine().WS().State(0), SocketState::Closed);

    // Ticking the box from code runs its click handling: listening starts.
    window->SetConnectButtonPressed(0);
    // Setting the value from code runs the same handling as a user's click, so the listener starts
    // on the stored port 0.
    window->SetAutoReConnectValue(1);
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
}

void tst_frmMain::unusableStoredValuesTakeDefaults()
{
    // Each stored text is unusable differently: a word for a colour, 16777216 (one above
    // 0xFFFFFF), 7 for a yes/no value, a word for a width, a negative height, an overflowing left
    // and a top above the screen.
    mKelvark::SaveRegSetting(Name::LocalColor, QStringLiteral("green"));
    mKelvark::SaveRegSetting(Name::RemoteColor, QStringLiteral("16777216"));
    mKelvark::SaveRegSetting(Name::AutoReConnect, QStringLiteral("7"));
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    mKelvark::SaveRegSetting(Name::REGKEY_WIDTH, QStringLiteral("wide"));
    mKelvark::SaveRegSetting(Name::REGKEY_HEIGHT, QStringLiteral("-300"));
    mKelvark::SaveRegSetting(Name::REGKEY_LEFT, QStringLiteral("1e30"));
    mKelvark::SaveRegSetting(Name::REGKEY_TOP, QStringLiteral("-450"));

    const auto window = Start();
    // Both unusable colours fall back to their defaults.
    QCOMPARE(window->DataColor(Side::Remote), 49152);
    QCOMPARE(window->DataColor(Side::Local), 12632064);
    // The unusable 7 becomes the default 1.
    QCOMPARE(window->AutoReConnectValue(), 1);
    // Width and height both fall back to the first-start size when either stored value is
    // unusable.
    QCOMPARE(window->size(), QSize(TwipsToPixels(9720), TwipsToPixels(6060)));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The horizontal place is centred as on a first start, since the stored left overflows.
    QVERIFY(qAbs(window->x() - (screen.width() - window->width()) / 2) <= 1);
    // A title bar above the screen is brought onto it.
    QVERIFY(window->y() >= window->style()->pixelMetric(QStyle::PM_TitleBarHeight));
}

void tst_frmMain::settingsComeBack()
{
    // The port number 0 before " - Test" lets the listener take a free port at the restart below.
    const QString localPort = QStringLiteral("0 - Test");
    {
        const auto window = Start();
        // The two answers are used in the order of the clicks: 0x123456 for button 0, 0x0000FF for
        // button 1.
        m_user.answers = {Colour(0x123456), Colour(0x0000FF)};
        window->bttnColor_Click(0);
        window->bttnColor_Click(1);
        Child<QLineEdit>(*window, "txtHost1")->setText(QStringLiteral("smtp.example.org"));
        Child<QComboBox>(*window, "cmboPort0")->setEditText(localPort);
        Child<QComboBox>(*window, "cmboPort1")->setEditText(QStringLiteral("110 - POP3"));
        // Ticking the value starts listening on port 0 and is written when the window closes.
        window->SetAutoReConnectValue(1);
        // Closing is what writes the settings; the block's end then destroys the window before the
        // second start.
        window->close();
    }
    // The value names run opposite to the buttons' roles.
    QCOMPARE(Stored(Name::LocalColor), QString::number(0x123456));
    // Button 1's colour is stored under RemoteColor and comes back as the local data colour.
    QCOMPARE(Stored(Name::RemoteColor), QString::number(0x0000FF));
    QCOMPARE(Stored(Name::AutoReConnect), QStringLiteral("1"));

    // A second window over the same folders must read back everything the first one stored.
    const auto window = Start();
    QCOMPARE(window->DataColor(Side::Remote), 0x123456);
    QCOMPARE(window->DataColor(Side::Local), 0x0000FF);
    QCOMPARE(window->RemoteHostText(), QStringLiteral("smtp.example.org"));
    QCOMPARE(window->LocalPortText(), localPort);
    QCOMPARE(window->RemotePortText(), QStringLiteral("110 - POP3"));
    // The stored "Verbunden halten" makes the new window listen at once.
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
}

void tst_frmMain::emptyTextDeletesValue_data()
{
    // The widget to empty, the setting it writes and the default it should show again after a
    // restart.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("shownAfter");
    // The shown values are the first-start defaults, proving the stored value is gone rather than
    // replaced.
    QTest::newRow("remote host") << "txtHost1" << QString(Name::RemoteHost) << "mail.example.com";
    QTest::newRow("local port") << "cmboPort0" << QString(Name::LocalPort) << "25 - SMTP";
    QTest::newRow("remote port") << "cmboPort1" << QString(Name::RemotePort) << "25 - SMTP";
}

void tst_frmMain::emptyTextDeletesValue()
{
    QFETCH(QString, box);
    QFETCH(QString, setting);
    QFETCH(QString, shownAfter);
    const QLatin1String name(setting.toLatin1());
    // A value is stored first so that its deletion can be seen.
    mKelvark::SaveRegSetting(name, QStringLiteral("999 - stored"));
    {
        const auto window = Start();
        // Port boxes are combo boxes and the host box is a line edit, so each is emptied in its
        // own way.
        if (auto *combo = window->findChild<QComboBox *>(box))
            combo->setEditText(QString());
        else
            window->findChild<QLineEdit *>(box)->clear();
        window->close();
    }
    // Unset means the setting no longer exists at all, not that it holds empty text.
    QCOMPARE(Stored(name), Unset);
    const auto window = Start();
    // Picks the getter that matches the emptied box.
    const QString shown = box == QLatin1String("txtHost1")    ? window->RemoteHostText()
                          : box == QLatin1String("cmboPort0") ? window->LocalPortText()
                                                              : window->RemotePortText();
    QCOMPARE(shown, shownAfter);
}

void tst_frmMain::normalGeometryIsStored_data()
{
    // Each row leaves the window in one state before it is closed; the stored place must still be
    // the normal one.
    QTest::addColumn<int>("state");
    QTest::newRow("normal") << int(Qt::WindowNoState);
    QTest::newRow("maximised") << int(Qt::WindowMaximized);
    QTest::newRow("minimised") << int(Qt::WindowMinimized);
    // Minimised on top of maximised, which the window must also undo before storing its place.
    QTest::newRow("minimised from maximised") << int(Qt::WindowMinimized | Qt::WindowMaximized);
}

void tst_frmMain::normalGeometryIsStored()
{
    QFETCH(int, state);
    // In pixels; the stored values below are these numbers times 15 twips.
    const QRect normal(40, 50, 500, 400);
    {
        const auto window = Start();
        window->setGeometry(normal);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->setWindowState(Qt::WindowStates(state));
        // Maximising is applied asynchronously, so the test waits until the geometry has left the
        // normal rectangle before closing.
        if (state == Qt::WindowMaximized)
            QTRY_VERIFY(window->geometry() != normal);
        window->close();
        // After close the window is in neither the maximised nor the minimised state, whichever
        // state it was put in.
        QVERIFY(!(window->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)));
    }
    // 40 px left becomes 600 twips, stored in FloatToText's text form; top 50 px gives 750, width
    // 500 px gives 7500 and height 400 px gives 6000.
    QCOMPARE(Stored(Name::REGKEY_LEFT), mKelvark::FloatToText(40 * 15));
    QCOMPARE(Stored(Name::REGKEY_TOP), mKelvark::FloatToText(50 * 15));
    QCOMPARE(Stored(Name::REGKEY_WIDTH), mKelvark::FloatToText(500 * 15));
    QCOMPARE(Stored(Name::REGKEY_HEIGHT), mKelvark::FloatToText(400 * 15));

    const auto window = Start();
    // The restarted window takes back exactly the normal rectangle it was given.
    QCOMPARE(window->geometry(), normal);
}

// How many toolbar rows a size must produce; Any leaves the count unchecked for the sizes the
// window opens with.
enum class Rows { One, Several, Any };

void tst_frmMain::layoutStep_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Rows>("rows");
    // The first-start size and the designed size, whose row count is not pinned.
    QTest::newRow("first start") << QSize(TwipsToPixels(9720), TwipsToPixels(6060)) << Rows::Any;
    QTest::newRow("as designed") << QSize(TwipsToPixels(8625), TwipsToPixels(5910)) << Rows::Any;
    // 1400 pixels wide is enough for one row at any height shown here.
    QTest::newRow("roomy") << QSize(1400, 900) << Rows::One;
    QTest::newRow("wide and low") << QSize(1400, 150) << Rows::One;
    // 20 pixels wide is below the minimum, so the window stays at its minimum width, which still
    // needs several rows.
    QTest::newRow("narrow and tall") << QSize(20, 900) << Rows::Several;
    QTest::newRow("tiny") << QSize(20, 150) << Rows::Several;
}

// At every size the view, its scroll bars included, lies inside the client
// area above the status bar, ending 200 twips above it, and shows a few lines;
// its left edge and the toolbar's place never move. Every item of the toolbar
// shows: a wide window has them in one row, a narrow one in several, and the
// view starts below them.
void tst_frmMain::layoutStep()
{
    QFETCH(QSize, size);
    QFETCH(Rows, rows);
    const auto window = Start();
    // Two hundred long lines make both scroll bars appear, so their placement can be checked too.
    for (int i = 0; i < 200; ++i)
        window->LogDoc().AddParagraph(window->LogView(), 255,
                                      "a line long enough to need the horizontal scroll bar, " +
                                          QByteArray(200, 'x'));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    auto *toolbar = Child<Toolbar>(*window, "Toolbar");
    QWidget *client = window->centralWidget();

    window->resize(size);
    // The window cannot shrink below its minimum size, so the expected size is the requested one
    // grown to that minimum.
    QTRY_COMPARE(window->size(), size.expandedTo(window->minimumSize()));
    // Waits until the client area has taken its final height above the status bar after the
    // resize.
    QTRY_COMPARE(client->height(), window->height() - window->statusBar()->height());
    const QRect area = client->rect();
    const QString fault = LayoutFault(*window);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    if (rows != Rows::Any)
        QCOMPARE(toolbar->height() == TwipsToPixels(330), rows == Rows::One);
    const QList<QScrollBar *> bars = view->findChildren<QScrollBar *>();
    QVERIFY(!bars.isEmpty());
    // Hidden scroll bars are skipped; every shown one must lie inside the client area.
    for (const QScrollBar *bar : bars) {
        if (!bar->isVisibleTo(window.get()))
            continue;
        const QRect shown(bar->mapTo(client, QPoint(0, 0)), bar->size());
        QVERIFY(area.contains(shown));
    }
    // However low the window, the view keeps room for at least three lines of its font.
    QVERIFY(view->height() >= 3 * view->fontMetrics().height());
    // bottom() is the last pixel row, so adding 1 gives the gap below the view. The gap must be
    // within a pixel of 200 twips, about 13 px.
    QVERIFY(qAbs(area.height() - view->geometry().bottom() - 1 - TwipsToPixels(200)) <= 1);
    // The view leaves 320 twips of the client width unused, and the toolbar is exactly as wide as
    // the view.
    QCOMPARE(view->width(), TwipsToPixels(PixelsToTwips(area.width()) - 320));
    QCOMPARE(toolbar->width(), view->width());
    // The left edge at 11 px and the toolbar's place at 132 px stay fixed at every size.
    QCOMPARE(view->x(), 11);
    QCOMPARE(toolbar->pos(), QPoint(11, 132));
}

// The toolbar's rows change with an item's size, not only with the window's:
// a longer caption of button 7 takes another row, and the view moves below it
// and back again without the window being resized.
void tst_frmMain::viewFollowsToolbarRows()
{
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *toolbar = Child<Toolbar>(*window, "Toolbar");
    // Wide enough for one row, which the longer caption no longer fits in.
    window->resize(1400, window->height());
    // One row means a toolbar height of exactly 330 twips.
    QTRY_COMPARE(toolbar->height(), TwipsToPixels(330));
    const int rowsHeight = toolbar->height();
    // Recorded so the end of the test can show that changing rows never resized the window.
    const QSize size = window->size();

    // A caption far longer than the free space on one row forces the toolbar onto a further row.
    window->SetConnectButtonCaption(
        QStringLiteral("Verbinden mit dem Server am anderen Ende der Leitung"));
    // The toolbar grows after the caption changes, by the event loop, so the test has to wait for
    // it.
    QTRY_VERIFY(toolbar->height() > rowsHeight);
    QString fault = LayoutFault(*window);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    window->SetConnectButtonCaption(QStringLiteral("Verbinden"));
    QTRY_COMPARE(toolbar->height(), rowsHeight);
    fault = LayoutFault(*window);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Both caption changes left the window's size as it was.
    QCOMPARE(window->size(), size);
}

void tst_frmMain::optionsByClick_data()
{
    // The box to click, the setting it writes when the window closes, and its value before the
    // click.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("before");
    QTest::newRow("Verbunden halten") << "chkAutoReConnect" << QString(Name::AutoReConnect) << 0;
    QTest::newRow("TLS entschlüsseln") << "chkDecryptTls" << QString(Name::DecryptTls) << 0;
    QTest::newRow("Nur HTTP/1.1") << "chkHttp1Only" << QString(Name::Http1Only) << 0;
    // Verifying the server's certificate is the only box that starts ticked.
    QTest::newRow("Serverzertifikat prüfen")
        << "chkVerifyServerCert" << QString(Name::VerifyServerCert) << 1;
}

// In the window at its first size the user clicks each box on the toolbar:
// the relay reads the new value, and it is stored when the window closes.
void tst_frmMain::optionsByClick()
{
    QFETCH(QString, box);
    QFETCH(QString, setting);
    QFETCH(int, before);
    // Ticking "Verbunden halten" starts listening: on a port the system picks.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    // Starts with the boxes at the values the data row expects, since init left no other settings.
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Reads the window's own value for the box being tested.
    const auto value = [&window, &box] {
        return box == QLatin1String("chkAutoReConnect") ? window->AutoReConnectValue()
               : box == QLatin1String("chkDecryptTls")  ? window->DecryptTlsValue()
               : box == QLatin1String("chkHttp1Only")   ? window->Http1OnlyValue()
                                                        : window->VerifyServerCertValue();
    };
    QCOMPARE(value(), before);

    // A real mouse click, so the box's click handling runs exactly as for the user.
    QTest::mouseClick(Child<QCheckBox>(*window, box), Qt::LeftButton);
    // 1 - before flips 0 to 1 and 1 to 0.
    QCOMPARE(value(), 1 - before);
    if (box == QLatin1String("chkAutoReConnect"))
        QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    window->close();
    // Closing stores the new value as its decimal text.
    QCOMPARE(mKelvark::GetRegSetting(setting, Unset), QString::number(1 - before));
}

// "CA-Zertifikat speichern…" shows in the window at its first size and asks
// where the certificate goes.
void tst_frmMain::saveCaCertificateByClick()
{
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The command has no named widget of its own, so its button is found through its action.
    QTest::mouseClick(ButtonOf(*window, QStringLiteral("SaveCaCertificate")), Qt::LeftButton);
    QCOMPARE(m_user.shown.size(), 1);
    // Asking where to save the certificate is a save dialog.
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Save);
}

void tst_frmMain::loadMissingName()
{
    const auto window = Start();
    // A name without extension in the program folder; no such file exists yet.
    const QString other = m_program->filePath(QStringLiteral("other"));
    // The open dialog answers with that name.
    m_user.answers = {File(other)};
    window->Toolbar_ButtonClick(1);

    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Open);
    // The dialog opens in the program folder, where the current log is.
    QCOMPARE(m_user.shown.at(0).initDir, m_program->path());
    // The default extension completes the name; the new log exists at once.
    const QString chosen = other + QStringLiteral(".rtf");
    QCOMPARE(window->LogFileName(), chosen);
    QCOMPARE(window->LogDoc().Filename, chosen);
    QVERIFY(QFile::exists(chosen));

    // The old log's bytes are kept to prove that later entries go only to the new file.
    const QByteArray before = ReadFile(LogPath());
    window->LogDoc().AddParagraph(window->LogView(), 255, "into the new file");
    QVERIFY(ReadFile(chosen).contains("into the new file"));
    QCOMPARE(ReadFile(LogPath()), before);
}

void tst_frmMain::loadExistingLogAndAppend()
{
    const QString other = m_data->filePath(QStringLiteral("earlier.rtf"));
    {
        // The inner scope ends the clsRTF object's life before the window loads the same file.
        clsRTF earlier;
        earlier.LoadFile(other);
        // A null view writes the paragraph to the file only.
        earlier.AddParagraph(nullptr, 255, "earlier entry");
    }
    const auto window = Start();
    m_user.answers = {File(other)};
    // Position 1 on the toolbar is the load command.
    window->Toolbar_ButtonClick(1);
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    QVERIFY(view->Text().contains(QStringLiteral("earlier entry")));

    window->LogDoc().AddText(window->LogView(), 49152, "later entry");
    const QByteArray file = ReadFile(other);
    // The new entry is appended after the old one, not written over it.
    QVERIFY(file.indexOf("earlier entry") < file.indexOf("later entry"));
    QVERIFY(view->Text().contains(QStringLiteral("later entry")));
}

void tst_frmMain::failedOrCancelledLoadKeepsLog_data()
{
    // Three ways a load can fail to take place: the user cancels, the file is not a log, or the
    // name is a folder.
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("cancelled") << true << QByteArray();
    QTest::newRow("not a log") << false << QByteArray("just one line");
    QTest::newRow("a folder") << false << QByteArray();
}

void tst_frmMain::failedOrCancelledLoadKeepsLog()
{
    QFETCH(bool, cancel);
    QFETCH(QByteArray, content);
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "kept entry");
    const QString chosen = m_data->filePath(QStringLiteral("bad.rtf"));
    // Rows with content write a file that is not a log; the folder row creates a folder under the
    // chosen name; the cancel row makes nothing.
    if (!content.isEmpty())
        WriteFile(chosen, content);
    else if (!cancel)
        QVERIFY(QDir().mkpath(chosen));
    // Without a queued answer the open dialog is cancelled.
    if (!cancel)
        m_user.answers = {File(chosen)};
    // The document's content before the load, which must be unchanged afterwards.
    const QByteArray area = window->LogDoc().DocumentArea();

    window->Toolbar_ButtonClick(1);
    QCOMPARE(m_user.shown.size(), 1);
    // The log in use stays the program folder's Log.rtf, both in the window and in the document.
    QCOMPARE(window->LogFileName(), LogPath());
    QCOMPARE(window->LogDoc().Filename, LogPath());
    QCOMPARE(window->LogDoc().DocumentArea(), area);
    // Logging still works into the old file after the failed load.
    window->LogDoc().AddParagraph(window->LogView(), 255, "next entry");
    QVERIFY(ReadFile(LogPath()).contains("kept entry"));
    QVERIFY(ReadFile(LogPath()).contains("next entry"));
    // A file that was not a log is left untouched on disk.
    if (!content.isEmpty())
        QCOMPARE(ReadFile(chosen), content);
    // A failed load says why in the status bar; a cancel says nothing.
    QCOMPARE(window->statusBar()->currentMessage().isEmpty(), cancel);
}

void tst_frmMain::saveCopyWhileLogging()
{
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "first");
    window->LogDoc().AddText(window->LogView(), 49152, "second");
    const QString copy = m_data->filePath(QStringLiteral("copy.rtf"));
    // An older file under the target name, which the copy must replace completely.
    WriteFile(copy, "an older file of that name");

    m_user.answers = {File(copy)};
    // Position 2 on the toolbar is the save-a-copy command.
    window->Toolbar_ButtonClick(2);
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Save);
    // The copy holds exactly the bytes of the current log.
    QCOMPARE(ReadFile(copy), ReadFile(LogPath()));
    QCOMPARE(window->statusBar()->currentMessage(),
             QStringLiteral("Kopie gespeichert: ") + QDir::toNativeSeparators(copy));

    // Logging goes on into the log in use, not into the copy.
    const QByteArray saved = ReadFile(copy);
    // Writing after the copy changes only the log in use.
    window->LogDoc().AddText(window->LogView(), 49152, "third");
    QCOMPARE(ReadFile(copy), saved);
    QVERIFY(ReadFile(LogPath()).contains("third"));
    QCOMPARE(window->LogFileName(), LogPath());
}

void tst_frmMain::saveCancelledOrOntoItself()
{
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "entry");
    const QByteArray log = ReadFile(LogPath());

    // No answer is queued, so the save dialog is cancelled and nothing is written.
    window->Toolbar_ButtonClick(2);
    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(ReadFile(LogPath()), log);

    // Saving onto the log itself must leave its bytes as they were.
    m_user.answers = {File(LogPath())};
    window->Toolbar_ButtonClick(2);
    QCOMPARE(ReadFile(LogPath()), log);

    // A target that cannot be written leaves everything as it was.
    m_user.answers = {File(m_data->filePath(QStringLiteral("missing/folder/copy.rtf")))};
    // The folders in this path do not exist, so the copy cannot be written.
    window->Toolbar_ButtonClick(2);
    QCOMPARE(ReadFile(LogPath()), log);
    QVERIFY(!QFile::exists(m_data->filePath(QStringLiteral("missing/folder/copy.rtf"))));
}

void tst_frmMain::copyText()
{
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "Remote-Verbindung aufgebaut");
    // The last byte, 0xE4, must come back as U+00E4 in the clipboard text below.
    window->LogDoc().AddText(window->LogView(), 49152, "220 mail ESMTP\xe4");
    // Stale text on the clipboard shows that the copy command replaced it.
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));
    // Position 4 on the toolbar is the copy command.
    window->Toolbar_ButtonClick(4);
    const QString text = QGuiApplication::clipboard()->text();
    QCOMPARE(text, Child<RtfLogView>(*window, "rtfLog")->Text());
    // The paragraph and the appended text are separated by a newline in the copied text.
    QVERIFY(text.contains(QStringLiteral("Remote-Verbindung aufgebaut\n220 mail ESMTP\u00e4")));
}

void tst_frmMain::clearLog_data()
{
    // Rows with and without a backup that was already there, which must never be replaced.
    QTest::addColumn<bool>("earlierBackup");
    QTest::newRow("first clear") << false;
    QTest::newRow("an earlier backup stays") << true;
}

// Clearing asks first, naming the log and its size, then keeps the previous
// log beside it under a name with the time and says so; the log file and the
// view start empty. Clearing the empty log again asks nothing and keeps
// nothing, and no backup is ever replaced.
void tst_frmMain::clearLog()
{
    QFETCH(bool, earlierBackup);
    // A backup name with a time already in the past, so it cannot clash with a new one.
    const QString earlier = m_program->filePath(QStringLiteral("Log-20200101-000000.bak.rtf"));
    if (earlierBackup)
        WriteFile(earlier, "an earlier backup");
    // Lists the backups in the program folder by name, giving each call a fresh list.
    const auto backups = [this] {
        return QDir(m_program->path())
            .entryList({QStringLiteral("Log-*.bak.rtf")}, QDir::Files, QDir::Name);
    };
    const QStringList before = backups();
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "gone");
    window->LogDoc().AddText(window->LogView(), 0x123456, "gone too");
    const QByteArray first = ReadFile(LogPath());
    // The question about clearing is answered with yes.
    m_user.answers = {CD::Answer{true, {}, 0}};
    // Position 5 on the toolbar is the clear command.
    window->Toolbar_ButtonClick(5);

    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Question);
    const QString question = m_user.shown.at(0).question;
    QVERIFY2(question.contains(QDir::toNativeSeparators(LogPath())), qPrintable(question));
    // The log's size appears formatted the German way, as QLocale's formattedDataSize gives it for
    // the bytes of the log.
    QVERIFY2(question.contains(QLocale(QLocale::German).formattedDataSize(first.size())),
             qPrintable(question));
    // Removing every name that existed before leaves only the backup this clear made.
    QStringList made = backups();
    QCOMPARE(made.size(), before.size() + 1);
    for (const QString &name : before)
        made.removeOne(name);
    const QString backup = m_program->filePath(made.constFirst());
    QCOMPARE(ReadFile(backup), first);
    QCOMPARE(window->statusBar()->currentMessage(),
             QStringLiteral("Protokoll geleert, das bisherige ist ") +
                 QDir::toNativeSeparators(backup));
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    QCOMPARE(view->Text(), QString());
    // A file that clsRTF initialises from scratch, against which the cleared log is compared byte
    // for byte.
    clsRTF fresh;
    fresh.Filename = m_data->filePath(QStringLiteral("fresh.rtf"));
    fresh.InitFile();
    QCOMPARE(ReadFile(LogPath()), ReadFile(fresh.Filename));

    // The empty log again: nothing to ask about, nothing to keep.
    m_user.answers = {CD::Answer{true, {}, 0}};
    // Clearing the now empty log shows no further dialog and makes no backup.
    window->Toolbar_ButtonClick(5);
    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(backups().size(), before.size() + 1);
    QCOMPARE(ReadFile(backup), first);
    QCOMPARE(window->statusBar()->currentMessage(),
             QStringLiteral("Protokoll ist schon leer: ") + QDir::toNativeSeparators(LogPath()));

    // A second log cleared within the same second gets a name of its own.
    window->LogDoc().AddParagraph(window->LogView(), 255, "after");
    // None of the cleared entries reach the file or the view again.
    QVERIFY(!ReadFile(LogPath()).contains("gone"));
    QVERIFY(view->Text().contains(QStringLiteral("after")));
    QVERIFY(!view->Text().contains(QStringLiteral("gone")));
    const QByteArray second = ReadFile(LogPath());
    m_user.answers = {CD::Answer{true, {}, 0}};
    // This clear runs within the same second as the first, so its backup needs a name that differs
    // from the first one.
    window->Toolbar_ButtonClick(5);
    QCOMPARE(backups().size(), before.size() + 2);
    QCOMPARE(ReadFile(backup), first);
    QVERIFY(window->statusBar()->currentMessage().startsWith(
        QStringLiteral("Protokoll geleert, das bisherige ist ")));
    // The backup's path is taken as the text after the last space of the message.
    const QString newest = window->statusBar()->currentMessage().section(QLatin1Char(' '), -1);
    QCOMPARE(ReadFile(newest), second);
    if (earlierBackup)
        QCOMPARE(ReadFile(earlier), QByteArray("an earlier backup"));
}

// Saying no to the question leaves the log, its file and the view as they are.
void tst_frmMain::clearLogCancelled()
{
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "kept");
    const QByteArray before = ReadFile(LogPath());
    // No answer is queued, so the question is answered with no.
    window->Toolbar_ButtonClick(5);

    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Question);
    QCOMPARE(ReadFile(LogPath()), before);
    // Not even a partial backup may be left behind.
    QCOMPARE(QDir(m_program->path()).entryList({QStringLiteral("*.bak*")}), QStringList());
    QVERIFY(Child<RtfLogView>(*window, "rtfLog")->Text().contains(QStringLiteral("kept")));
    window->LogDoc().AddParagraph(window->LogView(), 255, "next");
    const QByteArray after = ReadFile(LogPath());
    QVERIFY(after.contains("kept") && after.contains("next"));
}

// A log that cannot be kept as the backup (a folder took its name meanwhile)
// is not cleared: the folder, the document and the view stay, and the status
// bar says why.
void tst_frmMain::clearLogThatCannotBeKept()
{
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "kept");
    // The log file is replaced by a folder that holds a file, so the folder cannot simply be
    // removed or renamed over.
    QVERIFY(QFile::remove(LogPath()));
    QVERIFY(QDir().mkpath(LogPath() + QStringLiteral("/inside")));
    m_user.answers = {CD::Answer{true, {}, 0}};
    window->Toolbar_ButtonClick(5);

    // The status bar names the log path and says that it is a folder.
    QCOMPARE(window->statusBar()->currentMessage(),
             QStringLiteral("Protokoll nicht geleert: %1: ist ein Ordner")
                 .arg(QDir::toNativeSeparators(LogPath())));
    // The folder and its contents are still there.
    QVERIFY(QFileInfo(LogPath() + QStringLiteral("/inside")).isDir());
    QCOMPARE(QDir(m_program->path()).entryList({QStringLiteral("*.bak*")}), QStringList());
    QVERIFY(Child<RtfLogView>(*window, "rtfLog")->Text().contains(QStringLiteral("kept")));
}

void tst_frmMain::separatorsDoNothing()
{
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    // Stored port 0 and "Verbunden halten", so the window starts listening and a stray connect
    // click would show.
    mKelvark::SaveRegSetting(Name::AutoReConnect, QStringLiteral("1"));
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "entry");
    const QByteArray log = ReadFile(LogPath());
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    // A queued answer that any dialog would use, so a wrong dialog would show up in m_user.shown.
    m_user.answers = {File(m_data->filePath(QStringLiteral("x.rtf")))};

    // Positions 3, 6, 0 and 8 and the out-of-range -1 run no command.
    for (const int position : {3, 6, 0, 8, -1})
        window->Toolbar_ButtonClick(position);
    QVERIFY(m_user.shown.isEmpty());
    QCOMPARE(ReadFile(LogPath()), log);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    // The listener and the pressed button remain as the start left them.
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    QCOMPARE(window->ConnectButtonPressed(), 1);
}

void tst_frmMain::colourCommand_data()
{
    // Button index and whether the colour dialog is accepted.
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("accept");
    QTest::newRow("remote colour picked") << 0 << true;
    QTest::newRow("local colour picked") << 1 << true;
    QTest::newRow("remote colour cancelled") << 0 << false;
    QTest::newRow("local colour cancelled") << 1 << false;
}

void tst_frmMain::colourCommand()
{
    QFETCH(int, index);
    QFETCH(bool, accept);
    const auto window = Start();
    // The colours of both sides before the click.
    const qint32 before = window->DataColor(SideOf(index));
    const qint32 other = window->DataColor(SideOf(1 - index));
    // Accepting rows queue a new colour; the others leave the queue empty, so the dialog is
    // cancelled.
    if (accept)
        m_user.answers = {Colour(0x00AA00FF)};
    window->bttnColor_Click(index);

    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Color);
    // The colour dialog is asked with Flags set to 3 and starts from the side's current colour.
    QCOMPARE(m_user.shown.at(0).flags, 3);
    QCOMPARE(m_user.shown.at(0).color, before);
    QCOMPARE(window->DataColor(SideOf(index)), accept ? 0x00AA00FF : before);
    // Only the clicked side changes colour.
    QCOMPARE(window->DataColor(SideOf(1 - index)), other);
    // The flags stay for the file dialogs that follow.
    window->Toolbar_ButtonClick(2);
    // The save dialog that follows is the second record and still finds Flags at 3.
    QCOMPARE(m_user.shown.at(1).flags, 3);

    if (accept) {
        // Only entries appended from now on take the new colour.
        window->LogDoc().AddText(window->LogView(), window->DataColor(SideOf(index)), "new colour");
        // The colour is used only once an entry is written in it; the colour table then holds its
        // decimal text as a key.
        QVERIFY(window->LogDoc().ColorTable->HasKey(QByteArray::number(0x00AA00FF)));
    }

    // A click on the button on screen runs the same command.
    auto *button = Child<ColorButton>(*window, index == 0 ? "bttnColor0" : "bttnColor1");
    // After the scripted command, a mouse click on the button itself is answered with another
    // colour.
    m_user.answers = {Colour(0x0F0F0F)};
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(window->DataColor(SideOf(index)), 0x0F0F0F);
}

void tst_frmMain::connectButtonIgnoresUserToggle()
{
    // Port 0 lets the click start a listener on a free port.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The button is found as a plain widget and clicked with the mouse, so the toolbar's own
    // toggling also takes place.
    auto *button = Child<QWidget>(*window, "ConnectButton");
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    QCOMPARE(window->ConnectButtonPressed(), 1);
    // Stopping leaves the pressed state as it was: only code changes it.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(window->Engine().WS().State(0), SocketState::Closed);
    // The user's second click stops listening but does not unpress the button.
    QCOMPARE(window->ConnectButtonPressed(), 1);
    QVERIFY(static_cast<QAbstractButton *>(button)->isChecked());
}

void tst_frmMain::unreadableLogRenamedAside_data()
{
    // Rows where the first aside name is free and where a file already holds it.
    QTest::addColumn<bool>("asideTaken");
    QTest::newRow("first free name") << false;
    QTest::newRow("first name taken") << true;
}

void tst_frmMain::unreadableLogRenamedAside()
{
    QFETCH(bool, asideTaken);
    // The start of an RTF file that breaks off, so the log cannot be read.
    const QByteArray unreadable("{\\rtf1 cut off");
    WriteFile(LogPath(), unreadable);
    // The unreadable log is moved aside under its own name plus ".unreadable", or plus
    // ".unreadable.1" when that name is taken.
    const QString taken = LogPath() + QStringLiteral(".unreadable");
    if (asideTaken)
        WriteFile(taken, "older");
    const QString aside = asideTaken ? taken + QStringLiteral(".1") : taken;

    const auto window = Start();
    // The moved file keeps the unreadable bytes unchanged.
    QCOMPARE(ReadFile(aside), unreadable);
    if (asideTaken)
        QCOMPARE(ReadFile(taken), QByteArray("older"));
    QCOMPARE(window->LogFileName(), LogPath());
    // A new log starts, its first line naming where the old one went.
    const QString shown = Child<RtfLogView>(*window, "rtfLog")->Text();
    // Both the view and the new log file name the aside path.
    QVERIFY2(shown.contains(aside), qPrintable(shown));
    QVERIFY(ReadFile(LogPath()).contains(aside.toLatin1()));
    clsRTF reread;
    reread.LoadFile(LogPath());
}

// A log file that can no longer be written (here a folder took its place) is
// told in the status bar; every entry stays in memory and reaches the file
// once it can be written again.
void tst_frmMain::unwritableLogIsShownAndKept()
{
    const auto window = Start();
    window->LogDoc().AddText(window->LogView(), 255, "before");
    // The log file is replaced by a folder of the same name, so writing to it fails.
    QVERIFY(QFile::remove(LogPath()));
    QVERIFY(QDir(m_program->path()).mkdir(QStringLiteral("Log.rtf")));

    // This entry cannot be written; the status bar says so and names the log path.
    window->LogDoc().AddText(window->LogView(), 255, "while blocked");
    QVERIFY2(
        window->statusBar()->currentMessage().startsWith(
            QStringLiteral("Protokoll nicht gespeichert: ") + QDir::toNativeSeparators(LogPath())),
        qPrintable(window->statusBar()->currentMessage()));
    QVERIFY(QFileInfo(LogPath()).isDir());

    // Removing the folder lets the next entry write the file again.
    QVERIFY(QDir(m_program->path()).rmdir(QStringLiteral("Log.rtf")));
    window->LogDoc().AddText(window->LogView(), 255, "after");
    const QByteArray file = ReadFile(LogPath());
    // The removed file took the entries before with it: a fresh log follows.
    QVERIFY(!file.contains("before") && file.contains("while blocked") && file.contains("after"));
}

// The notice names the renamed file exactly, even where the path holds
// characters that the paragraph markup would take for italics or a font.
void tst_frmMain::asideNameShownAsItIs()
{
    // The folder name holds underscore and asterisk characters, which must appear in the notice
    // exactly as they are.
    const QString folder = m_program->filePath(QStringLiteral("my_old_*logs*"));
    QVERIFY(QDir().mkpath(folder));
    WriteFile(folder + QStringLiteral("/Log.rtf"), "{\\rtf1 cut off");
    // A window built directly, with no scripted dialogs, since loading needs none.
    frmMain window(folder);
    // The aside path shown uses the platform's native separators.
    const QString aside = QDir::toNativeSeparators(folder + QStringLiteral("/Log.rtf.unreadable"));
    const QString shown = Child<RtfLogView>(window, "rtfLog")->Text();
    QVERIFY2(shown.contains(QStringLiteral("Protokolldatei nicht lesbar, umbenannt in ") + aside),
             qPrintable(shown));
}

void tst_frmMain::endToEnd()
{
    QTcpServer remote;
    QVERIFY(remote.listen(QHostAddress::LocalHost, 0));
    // The port number 0 in front of " - Test" lets the relay's listener take any free port.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0 - Test"));
    mKelvark::SaveRegSetting(Name::RemotePort,
                             QStringLiteral("%1 - Test").arg(remote.serverPort()));
    mKelvark::SaveRegSetting(Name::RemoteHost, QStringLiteral("127.0.0.1"));
    // "Verbunden halten" makes the window listen as soon as it starts.
    mKelvark::SaveRegSetting(Name::AutoReConnect, QStringLiteral("1"));

    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    auto *localPortBox = Child<QComboBox>(*window, "cmboPort0");
    auto *remotePortBox = Child<QComboBox>(*window, "cmboPort1");
    auto *remoteHostBox = Child<QLineEdit>(*window, "txtHost1");
    const QPalette app = QApplication::palette();
    // The background that every box is expected to show in both the connected and the idle state.
    const QColor background = OleColor::ToQColor(OleColor::WindowBackground, app);

    // The system picked the port; the client asks the listener for it.
    QTcpSocket client;
    // LocalPort(0) tells the client which port the system picked for the listener.
    client.connectToHost(QHostAddress::LocalHost, quint16(window->Engine().WS().LocalPort(0)));
    QTRY_VERIFY(remote.hasPendingConnections());
    std::unique_ptr<QTcpSocket> server(remote.nextPendingConnection());

    // The caption turns to "&Trennen" while a pair is open.
    QTRY_COMPARE(Child<QToolButton>(*window, "ConnectButton")->text(), QStringLiteral("&Trennen"));
    // The log view turns white while connected and goes back to ButtonFace when idle.
    QCOMPARE(view->BackColor(), OleColor::White);
    // Each box is read when it is needed: none is locked while the pair is open.
    for (QWidget *box :
         {static_cast<QWidget *>(localPortBox), static_cast<QWidget *>(remotePortBox),
          static_cast<QWidget *>(remoteHostBox)}) {
        // Each box stays enabled, keeps its background and has a tool tip while the pair is open.
        QVERIFY(box->isEnabled());
        QCOMPARE(BaseShown(box), background);
        QVERIFY(!box->toolTip().isEmpty());
    }
    // The button is shown unpressed while a pair is connected.
    QCOMPARE(window->ConnectButtonPressed(), 0);

    QByteArray atServer;
    QByteArray atClient;
    client.write("HELO local\r\n");
    // Each retry appends whatever has arrived, so data that comes in several pieces still adds up
    // to the full line.
    QTRY_COMPARE_WITH_TIMEOUT((atServer += server->readAll()), QByteArray("HELO local\r\n"), 5000);
    server->write("250 hello\r\n");
    // The answer goes back the same way, from the server to the client.
    QTRY_COMPARE((atClient += client.readAll()), QByteArray("250 hello\r\n"));
    QTRY_VERIFY(view->Text().contains(QStringLiteral("250 hello")));
    // The connect notice comes first, then the client's line, each in its own paragraph.
    QVERIFY(view->Text().contains(QStringLiteral("Remote-Verbindung aufgebaut\nHELO local\n")));
    // Local data in bttnColor(1)'s colour, remote data in bttnColor(0)'s.
    QVERIFY(
        window->LogDoc().ColorTable->HasKey(QByteArray::number(window->DataColor(Side::Local))));
    // Both sides' colours appear in the colour table once their data is logged.
    QVERIFY(
        window->LogDoc().ColorTable->HasKey(QByteArray::number(window->DataColor(Side::Remote))));

    // The client closes its side, which ends the pair.
    client.disconnectFromHost();
    QTRY_COMPARE(Child<QToolButton>(*window, "ConnectButton")->text(),
                 QStringLiteral("&Verbinden"));
    // The relay also closes its connection to the server.
    QTRY_COMPARE(server->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(view->Text().contains(QStringLiteral("Lokale Verbindung getrennt")));
    QCOMPARE(view->BackColor(), OleColor::ButtonFace);
    for (QWidget *box :
         {static_cast<QWidget *>(localPortBox), static_cast<QWidget *>(remotePortBox),
          static_cast<QWidget *>(remoteHostBox)}) {
        // The boxes stay enabled with the same background after the pair ends.
        QVERIFY(box->isEnabled());
        QCOMPARE(BaseShown(box), background);
    }
    // "Verbunden halten": listening again for the next client.
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    // Listening again after the pair ends shows the button pressed once more.
    QCOMPARE(window->ConnectButtonPressed(), 1);
    // Logged data reaches the file on disk, not just the view.
    QVERIFY(ReadFile(LogPath()).contains("HELO local"));
}

void tst_frmMain::terminationSignalClosesAndSaves()
{
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // A changed value that must be stored when the signal closes the window.
    Child<QLineEdit>(*window, "txtHost1")->setText(QStringLiteral("saved.example"));
    // Wired as the program wires it.
    TerminationSignals termination;
    // The program closes all windows when the signal arrives; the test connects the same slot.
    connect(&termination, &TerminationSignals::received, qApp, &QApplication::closeAllWindows);
    // std::raise sends SIGTERM to this process and returns 0 on success.
    QCOMPARE(std::raise(SIGTERM), 0);
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(Stored(Name::RemoteHost), QStringLiteral("saved.example"));
    // Closing through the signal also stores the window's size.
    QVERIFY(Stored(Name::REGKEY_WIDTH) != Unset);
}

void tst_frmMain::portTypedByHandStays_data()
{
    // The port box, the setting it writes and the short number typed into it.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("typed");
    // Short numbers are typed, so any completion from the list would change them; "8" is how the
    // "80 - HTTP" entry checked below begins.
    QTest::newRow("local 8") << "cmboPort0" << QString(Name::LocalPort) << "8";
    QTest::newRow("local 4") << "cmboPort0" << QString(Name::LocalPort) << "4";
    QTest::newRow("remote 11") << "cmboPort1" << QString(Name::RemotePort) << "11";
    QTest::newRow("remote 2") << "cmboPort1" << QString(Name::RemotePort) << "2";
}

// A port typed by hand stays as typed; the list still offers the services.
void tst_frmMain::portTypedByHandStays()
{
    QFETCH(QString, box);
    QFETCH(QString, setting);
    QFETCH(QString, typed);
    {
        const auto window = Start();
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        auto *port = Child<QComboBox>(*window, box);
        // The number of service entries, which typing must not change.
        const int services = port->count();
        port->setFocus();
        // Selecting all first makes the typed keys replace the shown text.
        port->lineEdit()->selectAll();
        QTest::keyClicks(port, typed);
        QCOMPARE(port->currentText(), typed);
        // Return in an editable combo box could add or pick an entry; the typed text must stay as
        // it is.
        QTest::keyClick(port, Qt::Key_Return);
        // Moving focus away is another point at which the box could change its text.
        Child<QLineEdit>(*window, "txtHost1")->setFocus();
        QCOMPARE(port->currentText(), typed);
        QCOMPARE(port->count(), services);
        // Item 2 is still the HTTP entry, so the list was not reordered or changed.
        QCOMPARE(port->itemText(2), QStringLiteral("80 - HTTP"));
        window->close();
    }
    // The typed text is stored exactly as typed.
    QCOMPARE(Stored(QLatin1String(setting.toLatin1())), typed);
}

// An existing file without extension is loaded as picked, not a new "name.rtf".
void tst_frmMain::loadExistingNameWithoutExtension()
{
    const QString other = m_data->filePath(QStringLiteral("plainlog"));
    {
        clsRTF earlier;
        // A log without an extension, written by clsRTF.
        earlier.LoadFile(other);
        earlier.AddParagraph(nullptr, 255, "earlier entry");
    }
    const auto window = Start();
    m_user.answers = {File(other)};
    window->Toolbar_ButtonClick(1);
    QCOMPARE(window->LogFileName(), other);
    QCOMPARE(window->LogDoc().Filename, other);
    // No "name.rtf" was created beside the existing file.
    QVERIFY(!QFile::exists(other + QStringLiteral(".rtf")));
    QVERIFY(Child<RtfLogView>(*window, "rtfLog")->Text().contains(QStringLiteral("earlier entry")));
}

// After a load the caret stands at the end, so the view follows new entries.
void tst_frmMain::loadMovesCaretToEnd()
{
    const QString other = m_data->filePath(QStringLiteral("other.rtf"));
    {
        clsRTF earlier;
        earlier.LoadFile(other);
        // Twenty paragraphs of 33 characters each make the loaded text longer than 100 characters.
        for (int i = 0; i < 20; ++i)
            earlier.AddParagraph(nullptr, 255, "an earlier entry of the other log");
    }
    const auto window = Start();
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    window->LogDoc().AddParagraph(window->LogView(), 255, "first log, first entry");
    window->LogDoc().AddParagraph(window->LogView(), 255, "first log, second entry");
    // Moves the caret away from the end before loading, so that the load must move it back.
    view->SetSelStart(10);

    m_user.answers = {File(other)};
    window->Toolbar_ButtonClick(1);
    QVERIFY(view->TextLength() > 100);
    // After the load the caret is at the end of the loaded text.
    QCOMPARE(view->SelStart(), view->TextLength());
    window->LogDoc().AddText(window->LogView(), 49152, "newest");
    // Appending an entry keeps the caret at the new end.
    QCOMPARE(view->SelStart(), view->TextLength());
}

void tst_frmMain::statusMessagesInGerman_data()
{
    // Which command fails, the target relative to the data folder, and the expected message with
    // %1 for the native path.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("load: not a log") << "load"
                                     << "notalog.rtf"
                                     << "Protokoll nicht geladen: %1: keine Protokolldatei";
    QTest::newRow("load: a folder") << "load"
                                    << "folder.rtf"
                                    << "Protokoll nicht geladen: %1: ist ein Ordner";
    QTest::newRow("copy: folder missing") << "copy"
                                          << "missing/copy.rtf"
                                          << "Kopie nicht gespeichert: %1: Ordner nicht gefunden";
    QTest::newRow("copy: onto a folder") << "copy"
                                         << "folder.rtf"
                                         << "Kopie nicht gespeichert: %1: ist ein Ordner";
    // The log row does not use the data folder; the log file in the program folder is replaced by
    // a folder.
    QTest::newRow("log: a folder in its place")
        << "log"
        << "Log.rtf"
        << "Protokoll nicht gespeichert: %1: ist ein Ordner";
}

// Failures of loading and saving are told in the window's language.
void tst_frmMain::statusMessagesInGerman()
{
    QFETCH(QString, command);
    QFETCH(QString, target);
    QFETCH(QString, expected);
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "entry");
    // Every row gets the folder and the file that is not a log, though each row uses only one
    // target.
    QVERIFY(QDir(m_data->path()).mkdir(QStringLiteral("folder.rtf")));
    WriteFile(m_data->filePath(QStringLiteral("notalog.rtf")), "just one line");
    QString path = m_data->filePath(target);
    // Writing to the log fails because its name now belongs to a folder.
    if (command == QLatin1String("log")) {
        path = LogPath();
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir(m_program->path()).mkdir(target));
        window->LogDoc().AddParagraph(window->LogView(), 255, "blocked");
    } else {
        m_user.answers = {File(path)};
        // Position 1 loads and position 2 saves a copy, each answered with the row's target.
        window->Toolbar_ButtonClick(command == QLatin1String("load") ? 1 : 2);
    }
    // Every message shows the path in native form.
    QCOMPARE(window->statusBar()->currentMessage(), expected.arg(QDir::toNativeSeparators(path)));
}

void tst_frmMain::unreachablePlaceIsShownOnScreen_data()
{
    // Each rectangle is in twips, as the window stores its place.
    QTest::addColumn<QRect>("stored"); // twips
    // Left 150000 twips is 10000 pixels at 15 twips a pixel, beyond most screens.
    QTest::newRow("on a removed monitor") << QRect(150000, 300, 9000, 6000);
    QTest::newRow("far above and left") << QRect(-90000, -60000, 9000, 6000);
    // Top -450 twips is 30 pixels above the screen, enough to hide the title bar.
    QTest::newRow("title bar above the screen") << QRect(1500, -450, 9000, 6000);
    // 30 by 45 twips is a window of 2 by 3 pixels at 15 twips a pixel.
    QTest::newRow("a few pixels") << QRect(1500, 1500, 30, 45);
    // Stored at 1x on a screen twice as large: only a corner would show.
    QTest::newRow("stored at another scale") << QRect(10500, 4500, 8400, 6000);
}

// The window shows with its title bar and a usable part on a screen, while
// the stored place and size stay in the hive until the user moves it.
void tst_frmMain::unreachablePlaceIsShownOnScreen()
{
    QFETCH(QRect, stored);
    // The stored texts, in the order of names below, so each is compared with its own setting
    // afterwards.
    const QStringList texts{QString::number(stored.x()), QString::number(stored.y()),
                            QString::number(stored.width()), QString::number(stored.height())};
    const std::array<QLatin1String, 4> names{Name::REGKEY_LEFT, Name::REGKEY_TOP,
                                             Name::REGKEY_WIDTH, Name::REGKEY_HEIGHT};
    // Stores the four values as plain integer text.
    for (std::size_t i = 0; i < names.size(); ++i)
        mKelvark::SaveRegSetting(names.at(i), texts.at(static_cast<qsizetype>(i)));
    {
        const auto window = Start();
        // The available geometry excludes taskbars and docks, where the title bar could not be
        // reached either.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const int titleBar = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
        const QRect shown = window->geometry();
        // The strip one title bar high above the window's top must lie on the screen, so the title
        // bar can be grabbed.
        QVERIFY2(screen.contains(QRect(shown.x(), shown.y() - titleBar, shown.width(), titleBar)),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(shown.width())
                                .arg(shown.height())));
        // The part on screen must be at least as large as the window's minimum size.
        const QRect visible = shown & screen;
        QVERIFY(visible.width() >= window->minimumWidth() &&
                visible.height() >= window->minimumHeight());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        window->close();
    }
    // The window was only shown and closed, not moved, so the stored texts are still the original
    // ones.
    for (std::size_t i = 0; i < names.size(); ++i)
        QCOMPARE(Stored(names.at(i)), texts.at(static_cast<qsizetype>(i)));
}

void tst_frmMain::movedAfterFittingIsStored()
{
    // A left far off screen, which the window corrects for display but does not write back.
    mKelvark::SaveRegSetting(Name::REGKEY_LEFT, QStringLiteral("150000"));
    {
        const auto window = Start();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Moving the window by code counts as the user moving it; at 15 twips a pixel this stores
        // 600, 750 and 7500.
        window->setGeometry(40, 50, 500, 300);
        window->close();
    }
    QCOMPARE(Stored(Name::REGKEY_LEFT), QStringLiteral("600"));
    QCOMPARE(Stored(Name::REGKEY_TOP), QStringLiteral("750"));
    QCOMPARE(Stored(Name::REGKEY_WIDTH), QStringLiteral("7500"));
}

void tst_frmMain::hostNameStoredInAsciiForm_data()
{
    // The text typed, its expected ASCII form, and whether Return was pressed in the box.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("ascii");
    QTest::addColumn<bool>("confirmed");
    const QString japanese = QStringLiteral("例え.テスト");
    const QString ace = QStringLiteral("xn--r8jz45g.xn--zckzah");
    QTest::newRow("japanese, confirmed") << japanese << ace << true;
    // Without Return the name is converted only when the window closes.
    QTest::newRow("japanese, still in the box at exit") << japanese << ace << false;
    QTest::newRow("latin") << QStringLiteral("bücher.example")
                           << QStringLiteral("xn--bcher-kva.example") << true;
    // A name that is already ASCII keeps its mixed case.
    QTest::newRow("ascii kept as typed")
        << QStringLiteral("Mail.Example.COM") << QStringLiteral("Mail.Example.COM") << true;
}

// A host name in another script is shown and stored in its ASCII form, which
// names the same host and survives the 8-bit hive.
void tst_frmMain::hostNameStoredInAsciiForm()
{
    QFETCH(QString, typed);
    QFETCH(QString, ascii);
    QFETCH(bool, confirmed);
    {
        const auto window = Start();
        auto *host = Child<QLineEdit>(*window, "txtHost1");
        host->setText(typed);
        if (confirmed) {
            // Return converts the name to its IDNA ASCII form right in the box.
            QTest::keyClick(host, Qt::Key_Return);
            QCOMPARE(host->text(), ascii);
        }
        window->close();
    }
    // Both confirmed and unconfirmed rows store the ASCII form.
    QCOMPARE(Stored(Name::RemoteHost), ascii);
    const auto window = Start();
    // The next start shows the stored ASCII form.
    QCOMPARE(window->RemoteHostText(), ascii);
}

void tst_frmMain::listenFailureIsShown_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("at start, Verbunden halten set") << true;
    QTest::newRow("clicking Verbinden") << false;
}

// A port that is already in use is named in the status bar, at start and at
// every click; nothing is logged and the button stays unpressed. Once the port
// is free, the next click listens and the message goes.
void tst_frmMain::listenFailureIsShown()
{
    QFETCH(bool, atStart);
    QTcpServer holder;
    // Holds a port on the loopback address so the relay's listener cannot take it.
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(holder.serverPort());
    // The relay is told to listen on the held port.
    mKelvark::SaveRegSetting(Name::LocalPort, port + QStringLiteral(" - Test"));
    mKelvark::SaveRegSetting(Name::AutoReConnect,
                             atStart ? QStringLiteral("1") : QStringLiteral("0"));
    // An empty log as clsRTF initialises it, for proving that no failure was written into the log.
    const QByteArray emptyLog = [this] {
        clsRTF fresh;
        fresh.Filename = m_data->filePath(QStringLiteral("fresh.rtf"));
        fresh.InitFile();
        return ReadFile(fresh.Filename);
    }();

    const auto window = Start();
    QStatusBar *status = window->statusBar();
    const QString inUse =
        QStringLiteral("Port nicht geöffnet: %1: Port wird schon benutzt").arg(port);
    // The failure is shown at start only when listening was tried at start.
    QCOMPARE(status->currentMessage(), atStart ? inUse : QString());
    for (int click = 0; click < 2; ++click) {
        // The message is cleared before each click, so each click must set it again.
        status->clearMessage();
        window->Toolbar_ButtonClick(7);
        QCOMPARE(status->currentMessage(), inUse);
        QCOMPARE(window->Engine().WS().State(0), SocketState::Closed);
        QCOMPARE(window->ConnectButtonPressed(), 0);
        QCOMPARE(Child<QToolButton>(*window, "ConnectButton")->text(),
                 QStringLiteral("&Verbinden"));
    }
    // The failures were never logged, neither in the file nor in the view.
    QCOMPARE(ReadFile(LogPath()), emptyLog);
    QCOMPARE(Child<RtfLogView>(*window, "rtfLog")->Text(), QString());

    // Frees the port so that the next click can take it.
    holder.close();
    window->Toolbar_ButtonClick(7);
    QCOMPARE(window->Engine().WS().State(0), SocketState::Listening);
    // The listener now holds exactly the port named in the settings.
    QCOMPARE(QString::number(window->Engine().WS().LocalPort(0)), port);
    QCOMPARE(window->ConnectButtonPressed(), 1);
    // Listening removes the failure message.
    QCOMPARE(status->currentMessage(), QString());
}

// Switching between the connected and the idle look changes the palette of
// the parts that show text only. The style keeps pictures of combo boxes,
// buttons and scroll bars by their palette: a palette new at every switch
// would add pictures for every connection, without end.
void tst_frmMain::looksKeepStylePalettes()
{
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QList<QWidget *> drawn;
    // Collects the kinds of widget whose palettes the style keeps pictures for.
    for (QWidget *widget : window->findChildren<QWidget *>())
        if (qobject_cast<QComboBox *>(widget) || qobject_cast<QAbstractButton *>(widget) ||
            qobject_cast<QScrollBar *>(widget) || qobject_cast<Toolbar *>(widget))
            drawn.append(widget);
    // Makes sure the list found the window's boxes and buttons and did not come back nearly empty.
    QVERIFY(drawn.size() > 8);
    // A palette's cacheKey changes whenever the palette changes, so equal keys mean the palettes
    // stayed the same.
    QList<qint64> keys;
    for (const QWidget *widget : drawn)
        keys.append(widget->palette().cacheKey());

    // What the port box shows behind its text, as drawn.
    auto *port = Child<QComboBox>(*window, "cmboPort0");
    // Samples the pixel 2 px inside the right edge of the line edit, at half its height, in a
    // fresh grab of the box.
    const auto behindText = [port] {
        const QRect text = port->lineEdit()->geometry();
        return port->grab().toImage().pixelColor(text.right() - 2, text.center().y());
    };
    const QPalette app = QApplication::palette();
    // Three rounds of both looks, so a palette built anew at each switch would change a cacheKey.
    for (int i = 0; i < 3; ++i) {
        window->ApplyConnectedLook();
        QCOMPARE(behindText(), OleColor::ToQColor(OleColor::WindowBackground, app));
        window->ApplyIdleLook();
        QCOMPARE(behindText(), OleColor::ToQColor(OleColor::WindowBackground, app));
    }
    // Each widget still has the palette it started with; a failure names the widget's class.
    for (qsizetype i = 0; i < drawn.size(); ++i)
        QVERIFY2(drawn.at(i)->palette().cacheKey() == keys.at(i),
                 drawn.at(i)->metaObject()->className());
}

// The TLS boxes start as no decryption with certificates checked, are stored
// when the window closes and come back.
void tst_frmMain::tlsOptionsComeBack()
{
    {
        const auto window = Start();
        // Defaults: no TLS decryption and server certificates checked.
        QCOMPARE(window->DecryptTlsValue(), 0);
        QCOMPARE(window->VerifyServerCertValue(), 1);
        // Setting the boxes from code changes the window's values at once.
        Child<QCheckBox>(*window, "chkDecryptTls")->setChecked(true);
        Child<QCheckBox>(*window, "chkVerifyServerCert")->setChecked(false);
        QCOMPARE(window->DecryptTlsValue(), 1);
        QCOMPARE(window->VerifyServerCertValue(), 0);
        window->close();
    }
    // Closing stores both boxes as 1 and 0.
    QCOMPARE(Stored(Name::DecryptTls), QStringLiteral("1"));
    QCOMPARE(Stored(Name::VerifyServerCert), QStringLiteral("0"));

    const auto window = Start();
    QCOMPARE(Child<QCheckBox>(*window, "chkDecryptTls")->checkState(), Qt::Checked);
    QCOMPARE(Child<QCheckBox>(*window, "chkVerifyServerCert")->checkState(), Qt::Unchecked);
    QCOMPARE(window->DecryptTlsValue(), 1);
    QCOMPARE(window->VerifyServerCertValue(), 0);
}

// --tls ticks the box for this run; what is stored stays.
void tst_frmMain::tlsForThisRunIsNotSaved()
{
    // Options for this run only; the test sets just TLS decryption.
    RelayOverrides overrides;
    overrides.decryptTls = true;
    {
        frmMain window(m_program->path(), overrides);
        QCOMPARE(window.DecryptTlsValue(), 1);
        // Verifying server certificates keeps its default; only decryption is forced on.
        QCOMPARE(window.VerifyServerCertValue(), 1);
        window.close();
    }
    // What was stored when the window closed is the setting's own value, 0, not the value used for
    // this run.
    QCOMPARE(Stored(Name::DecryptTls), QStringLiteral("0"));
    const auto window = Start();
    QCOMPARE(window->DecryptTlsValue(), 0);
}

void tst_frmMain::saveCaCertificate_data()
{
    // "<key>" stands for the CA key's path rather than a file in the program folder.
    QTest::addColumn<QString>("target"); // relative to the program folder; "<key>": the CA's key
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("expected"); // %1: the target
    QTest::newRow("a new file") << "Kelvark-CA.pem" << false << "CA-Zertifikat gespeichert: %1";
    // Saving over the existing log file replaces it with the certificate.
    QTest::newRow("replacing a file") << "Log.rtf" << false << "CA-Zertifikat gespeichert: %1";
    QTest::newRow("cancelled") << "ca.pem" << true << QString();
    QTest::newRow("folder missing") << "missing/ca.pem" << false
                                    << "CA-Zertifikat nicht gespeichert: %1: Ordner nicht gefunden";
    // A target that is the CA's own key is refused with its own message.
    QTest::newRow("onto the CA's own key")
        << "<key>" << false << "CA-Zertifikat nicht gespeichert: %1 ist der Schlüssel der CA";
}

// The CA certificate goes where the user says, never its key; the log's
// dialogs keep their own file settings.
void tst_frmMain::saveCaCertificate()
{
    QFETCH(QString, target);
    QFETCH(bool, cancel);
    QFETCH(QString, expected);
    const auto window = Start();
    // The user's CA in its default folder, read here to compare its files with what the command
    // writes.
    const UserCa ca(UserCa::DefaultFolder());
    // The key's bytes before the command, which must not change in any row.
    const QByteArray key = ReadFile(ca.KeyPath());
    const QString path =
        target == QLatin1String("<key>") ? ca.KeyPath() : m_program->filePath(target);
    // The target's bytes before the command, or nothing when no such file exists.
    const QByteArray before = QFile::exists(path) ? ReadFile(path) : QByteArray();

    // The cancel row queues an empty answer; the others answer with the row's path.
    m_user.answers = {cancel ? CD::Answer{} : File(path)};
    window->SaveCaCertificate();
    QCOMPARE(m_user.shown.size(), 1);
    QCOMPARE(m_user.shown.at(0).dialog, CD::Dialog::Save);
    // The cancel row leaves the status bar empty.
    QCOMPARE(window->statusBar()->currentMessage(),
             expected.isEmpty() ? QString() : expected.arg(QDir::toNativeSeparators(path)));
    QCOMPARE(ReadFile(ca.KeyPath()), key);
    // Only rows whose message starts this way should have written the certificate.
    const bool saved = expected.startsWith(QLatin1String("CA-Zertifikat gespeichert"));
    if (saved) {
        QCOMPARE(ReadFile(path), ca.CertificatePem());
        // The PEM text written holds no private key block.
        QVERIFY(!ReadFile(path).contains("PRIVATE KEY"));
    } else if (QFile::exists(path)) {
        // A refused target keeps its old bytes.
        QCOMPARE(ReadFile(path), before);
    }

    const CD &cd = window->CommonDialog();
    // The CA dialog's filter and default extension are put back to those of a fresh CD, so the
    // log's file dialogs are not affected.
    QCOMPARE(cd.Filter, CD().Filter);
    QCOMPARE(cd.DefaultExt, CD().DefaultExt);
}

// A CA whose files cannot be read is told, and no dialog asks where to save it.
void tst_frmMain::damagedCaIsReported()
{
    const auto window = Start();
    const QString folder = UserCa::DefaultFolder();
    QVERIFY(QDir().mkpath(folder));
    // A certificate file in the CA folder that holds no certificate makes the CA unreadable.
    WriteFile(folder + QLatin1Char('/') + UserCa::CertificateFileName(), "not a certificate");
    window->SaveCaCertificate();
    // The command stops before asking where to save.
    QVERIFY(m_user.shown.isEmpty());
    QVERIFY2(window->statusBar()->currentMessage().startsWith(
                 QStringLiteral("CA-Zertifikat nicht gespeichert: ")),
             qPrintable(window->statusBar()->currentMessage()));
}

// The status bar always says whether it listens, on which port and toward
// which server, whatever message shows beside it; the connect button looks
// different while it listens.
void tst_frmMain::listenStateIsShown()
{
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    mKelvark::SaveRegSetting(Name::RemoteHost, QStringLiteral("127.0.0.1"));
    mKelvark::SaveRegSetting(Name::RemotePort, QStringLiteral("80 - HTTP"));
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto *state = Child<QLabel>(*window, "ListenState");
    auto *button = Child<QToolButton>(*window, "ConnectButton");
    // The idle state text once the window shows, since nothing listens yet.
    QTRY_COMPARE(state->text(), QStringLiteral("Lauscht nicht"));
    // Pictures of the idle button and of its icon, for comparing with the listening ones.
    const QImage idle = button->grab().toImage();
    const auto image = [button] { return button->icon().pixmap(QSize(20, 20)).toImage(); };
    const QImage idleImage = image();

    window->Toolbar_ButtonClick(7);
    const QString listening = QStringLiteral("Lauscht auf Port %1 (alle Adressen) → 127.0.0.1:80")
                                  .arg(window->Engine().WS().LocalPort(0));
    QTRY_COMPARE(state->text(), listening);
    QVERIFY(button->grab().toImage() != idle);
    QVERIFY(image() != idleImage);
    // Another message in the status bar must not hide the listen state label.
    window->statusBar()->showMessage(QStringLiteral("another message"));
    QVERIFY(state->isVisible());

    // A port typed while it listens waits for the next start, and it says so.
    Child<QComboBox>(*window, "cmboPort0")->setEditText(QStringLiteral("15700"));
    // The new port number is added after the current state, which stays as it is.
    QTRY_COMPARE(state->text(),
                 listening +
                     QStringLiteral(" · Port 15700 gilt ab dem nächsten Start des Lauschens"));
    Child<QLineEdit>(*window, "txtHost1")->setText(QStringLiteral("::1"));
    // An IPv6 address is written in brackets before the port.
    QTRY_VERIFY(state->text().contains(QStringLiteral("→ [::1]:80")));

    // A second click stops listening.
    window->Toolbar_ButtonClick(7);
    QTRY_COMPARE(state->text(), QStringLiteral("Lauscht nicht"));
    // The button may stay pressed (only code sets that); its image says it is idle.
    QCOMPARE(image(), idleImage);
}

// A window started with --bind listens on that address only and says so.
void tst_frmMain::listenStateNamesTheBoundAddress()
{
    // Port 0 lets the system choose; the host and port appear in the state text.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    mKelvark::SaveRegSetting(Name::RemoteHost, QStringLiteral("127.0.0.1"));
    mKelvark::SaveRegSetting(Name::RemotePort, QStringLiteral("80 - HTTP"));
    RelayOverrides overrides;
    // Listens only on the loopback address for this run.
    overrides.listenAddress = QStringLiteral("127.0.0.1");
    // A window built directly, without scripted dialogs.
    frmMain window(m_program->path(), overrides);
    auto *state = Child<QLabel>(window, "ListenState");
    window.Toolbar_ButtonClick(7);
    // The state text names the bound address where a window without it says "alle Adressen".
    QTRY_COMPARE(state->text(), QStringLiteral("Lauscht auf Port %1 (127.0.0.1) → 127.0.0.1:80")
                                    .arg(window.Engine().WS().LocalPort(0)));
    window.close();
}

// A client that connects while the user types into the remote host box takes
// neither the box nor the keyboard; the box says when its value counts. When
// the last pair ends without "Verbunden halten", the status bar says that it
// no longer listens.
void tst_frmMain::typingGoesOnDuringTraffic()
{
    QTcpServer remote;
    QVERIFY(remote.listen(QHostAddress::LocalHost, 0));
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    // The remote port is stored as a bare number, without a service name.
    mKelvark::SaveRegSetting(Name::RemotePort, QString::number(remote.serverPort()));
    mKelvark::SaveRegSetting(Name::RemoteHost, QStringLiteral("127.0.0.1"));
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // init stored "Verbunden halten" as 0, so the listener is started by hand.
    window->Toolbar_ButtonClick(7);
    auto *host = Child<QLineEdit>(*window, "txtHost1");
    host->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), host);
    // The host box has a tool tip before any traffic.
    QVERIFY(!host->toolTip().isEmpty());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(window->Engine().WS().LocalPort(0)));
    QTRY_VERIFY(remote.hasPendingConnections());
    std::unique_ptr<QTcpSocket> server(remote.nextPendingConnection());
    QTRY_COMPARE(Child<QToolButton>(*window, "ConnectButton")->text(), QStringLiteral("&Trennen"));
    // The new pair does not take the keyboard from the host box.
    QCOMPARE(QApplication::focusWidget(), host);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(".example"));
    // The typed keys land in the box, after its current text.
    QCOMPARE(host->text(), QStringLiteral("127.0.0.1.example"));

    client.disconnectFromHost();
    QTRY_COMPARE(Child<QToolButton>(*window, "ConnectButton")->text(),
                 QStringLiteral("&Verbinden"));
    // With "Verbunden halten" off, the end of the pair leaves the window no longer listening.
    QTRY_COMPARE(Child<QLabel>(*window, "ListenState")->text(), QStringLiteral("Lauscht nicht"));
    QCOMPARE(QApplication::focusWidget(), host);
}

void tst_frmMain::framesShowWhole_data()
{
    // An invalid size keeps the size the window opens with; an empty scale means none set.
    QTest::addColumn<QSize>("size"); // none: as the window opens
    QTest::addColumn<QByteArray>("scale");
    QTest::newRow("smallest") << QSize(1, 1) << QByteArray();
    QTest::newRow("420 px") << QSize(420, 600) << QByteArray();
    QTest::newRow("as it opens") << QSize() << QByteArray();
    QTest::newRow("as it opens at scale 2") << QSize() << QByteArray("2");
    QTest::newRow("smallest at scale 2") << QSize(1, 1) << QByteArray("2");
}

// Both frames show whole at every width, with every box inside them: as wide
// as designed where there is room, narrower where not.
void tst_frmMain::framesShowWhole()
{
    QFETCH(QSize, size);
    QFETCH(QByteArray, scale);
    // Rows whose scale matches this process's QT_SCALE_FACTOR run here; any other row starts a
    // child process with that factor.
    if (qgetenv("QT_SCALE_FACTOR") != scale) {
        // The scale applies from the application's start: the row runs in a
        // copy of this program started at that scale.
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The argument "framesShowWhole:<tag>" makes the child run just this function with just
        // this row.
        child.start(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("framesShowWhole:") + QString::fromLatin1(QTest::currentDataTag())});
        // Waits with no time limit, since the child runs the whole window test.
        QVERIFY(child.waitForFinished(-1));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        // The child must report this function as passed, so a row that did not run at all also
        // fails.
        QVERIFY2(output.contains("PASS   : tst_frmMain::framesShowWhole("), output.constData());
        return;
    }
    const auto window = Start();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Rows with no size keep the size the window opens with.
    if (size.isValid()) {
        window->resize(size);
        QTRY_COMPARE(window->size(), size.expandedTo(window->minimumSize()));
    }
    QWidget *client = window->centralWidget();
    QTRY_COMPARE(client->height(), window->height() - window->statusBar()->height());
    const QString fault = LayoutFault(*window);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Room for two frames of 3975 twips, 150 twips between them and the 320 twips the view also
    // leaves, so at least 8420 twips, about 562 pixels at 15 twips a pixel.
    const bool roomy = PixelsToTwips(client->width()) >= 2 * 3975 + 150 + 320;
    for (QGroupBox *frame : client->findChildren<QGroupBox *>()) {
        // Each widget directly inside a frame lies within the frame's own rectangle.
        for (const QWidget *inside : frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            QVERIFY2(frame->rect().contains(inside->geometry()), qPrintable(frame->title()));
        if (roomy)
            QCOMPARE(frame->width(), TwipsToPixels(3975));
    }
}

void tst_frmMain::maximisedReopensMaximised_data()
{
    QTest::addColumn<bool>("maximised");
    QTest::newRow("maximised") << true;
    QTest::newRow("normal") << false;
}

// A window closed maximised opens maximised again, over its normal place; one
// closed in its normal state opens so.
void tst_frmMain::maximisedReopensMaximised()
{
    QFETCH(bool, maximised);
    QRect normal;
    {
        const auto window = Start();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The normal geometry, recorded before maximising.
        normal = window->geometry();
        if (maximised) {
            window->showMaximized();
            QTRY_VERIFY(window->isMaximized());
        }
        window->close();
    }
    // The maximised flag is stored as "1" or "0".
    QCOMPARE(Stored(Name::REGKEY_MAXIMIZED), maximised ? QStringLiteral("1") : QStringLiteral("0"));
    const auto again = Start();
    again->show();
    QVERIFY(QTest::qWaitForWindowExposed(again.get()));
    QTRY_COMPARE(again->isMaximized(), maximised);
    // The reopened window has the same normal size, whether or not it is maximised over it.
    QCOMPARE(again->normalGeometry().size(), normal.size());
}

void tst_frmMain::keyboardReachesCommands_data()
{
    // The key sequence to press while the host box has focus.
    QTest::addColumn<QKeySequence>("keys");
    // A CD::Dialog; -1: none, listening starts; -2: none, the log's find bar opens.
    QTest::addColumn<int>("dialog");
    // Turns a dialog kind into the int stored in the column.
    const auto dialog = [](CD::Dialog shown) { return static_cast<int>(shown); };
    QTest::newRow("Ctrl+O loads") << QKeySequence(QKeySequence::Open) << dialog(CD::Dialog::Open);
    QTest::newRow("Ctrl+S saves") << QKeySequence(QKeySequence::Save) << dialog(CD::Dialog::Save);
    // Alt+D and Alt+S are the mnemonics of the load and save buttons.
    QTest::newRow("Alt+D loads") << QKeySequence(Qt::ALT | Qt::Key_D) << dialog(CD::Dialog::Open);
    QTest::newRow("Alt+S saves") << QKeySequence(Qt::ALT | Qt::Key_S) << dialog(CD::Dialog::Save);
    QTest::newRow("Alt+L clears") << QKeySequence(Qt::ALT | Qt::Key_L)
                                  << dialog(CD::Dialog::Question);
    QTest::newRow("Alt+V listens") << QKeySequence(Qt::ALT | Qt::Key_V) << -1;
    QTest::newRow("Ctrl+F finds") << QKeySequence(QKeySequence::Find) << -2;
}

// The toolbar's commands answer their standard shortcuts and mnemonics from
// anywhere in the window, also while a box has the keyboard.
void tst_frmMain::keyboardReachesCommands()
{
    QFETCH(QKeySequence, keys);
    QFETCH(int, dialog);
    // Port 0 lets Alt+V start a listener on a free port.
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    const auto window = Start();
    // One entry is logged, so Alt+L finds a log that is not empty and asks its question.
    window->LogDoc().AddParagraph(window->LogView(), 255, "entry");
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *host = Child<QLineEdit>(*window, "txtHost1");
    host->setFocus();
    // The keys start from the host box, a widget that takes text input itself.
    QTRY_COMPARE(QApplication::focusWidget(), host);

    QTest::keySequence(host, keys);
    // A mnemonic presses its button for a moment before the command runs.
    if (dialog == -2) {
        auto *view = Child<RtfLogView>(*window, "rtfLog");
        // The find bar is part of the log view, so focus moves into it.
        QTRY_VERIFY(view->isAncestorOf(QApplication::focusWidget()));
        QVERIFY(m_user.shown.isEmpty());
    } else if (dialog == -1) {
        QTRY_COMPARE(window->Engine().WS().State(0), SocketState::Listening);
        QVERIFY(m_user.shown.isEmpty());
    } else {
        // The command shows exactly one dialog, of the row's kind.
        QTRY_COMPARE(m_user.shown.size(), 1);
        QCOMPARE(static_cast<int>(m_user.shown.at(0).dialog), dialog);
    }
    // None of the keys were typed into the host box.
    QCOMPARE(host->text(), QStringLiteral("mail.example.com"));
}

void tst_frmMain::copyShortcut_data()
{
    // The number of characters to select from the start of the log; 0 selects nothing.
    QTest::addColumn<qsizetype>("selected"); // characters from the start
    QTest::newRow("nothing selected: the whole log") << qsizetype(0);
    QTest::newRow("a selection: just that") << qsizetype(6);
}

// Ctrl+C in the log copies its selection, or the whole log where it has none.
void tst_frmMain::copyShortcut()
{
    QFETCH(qsizetype, selected);
    const auto window = Start();
    window->LogDoc().AddParagraph(window->LogView(), 255, "Remote-Verbindung aufgebaut");
    window->LogDoc().AddText(window->LogView(), 49152, "220 mail ESMTP");
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto *view = Child<RtfLogView>(*window, "rtfLog");
    view->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), view);
    // Select(0, 0) leaves nothing selected.
    view->Select(0, selected);
    QGuiApplication::clipboard()->setText(QStringLiteral("stale"));

    QTest::keySequence(view, QKeySequence::Copy);
    const QString text = view->Text();
    // Copies the selected part, or the whole log when nothing is selected.
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), selected > 0 ? text.left(selected) : text);
}

void tst_frmMain::hostFilterComesBack_data()
{
    // The stored text (Unset: none stored), whether --no-host-filter is given, the value shown,
    // and the text stored after closing.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("offForThisRun");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("storedAfter");
    QTest::newRow("on by default") << Unset << false << 1 << "1";
    QTest::newRow("stored off") << "0" << false << 0 << "0";
    // An unusable text falls back to the default 1 and is stored as that.
    QTest::newRow("unusable: the default") << "7" << false << 1 << "1";
    // The run shows 0 while the stored 1 is written back unchanged.
    QTest::newRow("off for this run") << "1" << true << 0 << "1";
}

// "Host-Filter" is stored as "Verbunden halten" is; --no-host-filter clears it
// for one run without changing what is stored.
void tst_frmMain::hostFilterComesBack()
{
    QFETCH(QString, stored);
    QFETCH(bool, offForThisRun);
    QFETCH(int, shown);
    QFETCH(QString, storedAfter);
    // The default row stores nothing, so the window finds no value.
    if (stored != Unset)
        mKelvark::SaveRegSetting(Name::HostFilter, stored);
    RelayOverrides overrides;
    overrides.noHostFilter = offForThisRun;
    {
        frmMain window(m_program->path(), overrides);
        QCOMPARE(window.HostFilterValue(), shown);
        QCOMPARE(Child<QCheckBox>(window, "chkHostFilter")->checkState() == Qt::Checked,
                 shown == 1);
        window.close();
    }
    // Closing stores the kept setting, not the value used for this run.
    QCOMPARE(Stored(Name::HostFilter), storedAfter);
}

void tst_frmMain::http1OnlyComesBack_data()
{
    // The same four cases as the host filter, with the default off and the run option forcing it
    // on.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("onForThisRun");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("storedAfter");
    QTest::newRow("off by default") << Unset << false << 0 << "0";
    QTest::newRow("stored on") << "1" << false << 1 << "1";
    QTest::newRow("unusable: the default") << "x" << false << 0 << "0";
    // The run shows 1 while the stored 0 is written back unchanged.
    QTest::newRow("on for this run") << "0" << true << 1 << "0";
}

// "Nur HTTP/1.1" is stored as "TLS entschlüsseln" is; --http1-only sets it
// for one run without changing what is stored.
void tst_frmMain::http1OnlyComesBack()
{
    QFETCH(QString, stored);
    QFETCH(bool, onForThisRun);
    QFETCH(int, shown);
    QFETCH(QString, storedAfter);
    if (stored != Unset)
        mKelvark::SaveRegSetting(Name::Http1Only, stored);
    RelayOverrides overrides;
    overrides.http1Only = onForThisRun;
    {
        frmMain window(m_program->path(), overrides);
        QCOMPARE(window.Http1OnlyValue(), shown);
        QCOMPARE(Child<QCheckBox>(window, "chkHttp1Only")->checkState() == Qt::Checked, shown == 1);
        window.close();
    }
    QCOMPARE(Stored(Name::Http1Only), storedAfter);
}

void tst_frmMain::hostFilterBetweenPeers_data()
{
    // Rows with the host filter on and off.
    QTest::addColumn<bool>("filter");
    QTest::newRow("filter on: refused, the line ends") << true;
    QTest::newRow("filter off: passed") << false;
}

// With the filter on, a request for another host is refused and its log line
// ends before the next event; with it off, the request reaches the server.
void tst_frmMain::hostFilterBetweenPeers()
{
    QFETCH(bool, filter);
    QTcpServer remote;
    QVERIFY(remote.listen(QHostAddress::LocalHost, 0));
    mKelvark::SaveRegSetting(Name::LocalPort, QStringLiteral("0"));
    mKelvark::SaveRegSetting(Name::RemotePort, QString::number(remote.serverPort()));
    mKelvark::SaveRegSetting(Name::RemoteHost, QStringLiteral("127.0.0.1"));
    // The filter is stored before the window starts, so the window starts with it.
    mKelvark::SaveRegSetting(Name::HostFilter, filter ? QStringLiteral("1") : QStringLiteral("0"));
    const auto window = Start();
    // init stored "Verbunden halten" as 0, so position 7 starts the listener.
    window->Toolbar_ButtonClick(7);
    auto *view = Child<RtfLogView>(*window, "rtfLog");

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(window->Engine().WS().LocalPort(0)));
    QTRY_VERIFY(remote.hasPendingConnections());
    std::unique_ptr<QTcpSocket> server(remote.nextPendingConnection());
    const QByteArray request = "GET / HTTP/1.1\r\nHost: other.example\r\n\r\n";
    client.write(request);
    if (filter) {
        QTRY_VERIFY(view->Text().contains(QStringLiteral("Lokale Verbindung getrennt")));
        // The refusal's line ends with a line break before the disconnect notice, not run together
        // with it.
        QVERIFY2(view->Text().contains(
                     QStringLiteral("Rejected data for other.example\nLokale Verbindung getrennt")),
                 qPrintable(view->Text()));
        // The status bar names the refused host.
        QVERIFY(window->statusBar()->currentMessage().startsWith(
            QStringLiteral("Anfrage für „other.example“ abgewiesen")));
    } else {
        QByteArray atServer;
        QTRY_COMPARE_WITH_TIMEOUT((atServer += server->readAll()), request, 5000);
        QVERIFY(!view->Text().contains(QStringLiteral("Rejected")));
    }
}

void tst_frmMain::rejectionSaysWhatToChange_data()
{
    // The remote host in the box, whether TLS decryption is ticked, and the full expected message.
    QTest::addColumn<QString>("remoteHost");
    QTest::addColumn<bool>("decryptTls");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a name")
        << "mail.example.com" << false
        << "Anfrage für „www.example.com“ abgewiesen: der Remote-Host ist „mail.example.com“: "
           "als Remote-Host „www.example.com“ eintragen oder „Host-Filter“ ausschalten";
    // With decryption on and an address as remote host, the message explains that HTTPS requests
    // name the server.
    QTest::newRow("an address, TLS decrypted")
        << "192.0.2.7" << true
        << "Anfrage für „www.example.com“ abgewiesen: HTTPS-Anfragen nennen mit „TLS "
           "entschlüsseln“ den Namen des Servers, nicht die Adresse 192.0.2.7: als Remote-Host "
           "„www.example.com“ eintragen oder „Host-Filter“ ausschalten";
    QTest::newRow("an IPv6 address, TLS decrypted")
        << "::1" << true
        << "Anfrage für „www.example.com“ abgewiesen: HTTPS-Anfragen nennen mit „TLS "
           "entschlüsseln“ den Namen des Servers, nicht die Adresse ::1: als Remote-Host "
           "„www.example.com“ eintragen oder „Host-Filter“ ausschalten";
    // In plain HTTP the address gets the same message as a name.
    QTest::newRow("an address in plain HTTP")
        << "192.0.2.7" << false
        << "Anfrage für „www.example.com“ abgewiesen: der Remote-Host ist „192.0.2.7“: als "
           "Remote-Host „www.example.com“ eintragen oder „Host-Filter“ ausschalten";
}

// A refused request tells the user what to change.
void tst_frmMain::rejectionSaysWhatToChange()
{
    QFETCH(QString, remoteHost);
    QFETCH(bool, decryptTls);
    QFETCH(QString, expected);
    const auto window = Start();
    // The box and the check box are set from code; the message is built from them when the request
    // is refused.
    Child<QLineEdit>(*window, "txtHost1")->setText(remoteHost);
    Child<QCheckBox>(*window, "chkDecryptTls")->setChecked(decryptTls);
    // Calls the refusal handling directly, with no socket involved.
    window->RequestRejected("www.example.com");
    QCOMPARE(window->statusBar()->currentMessage(), expected);
}

// The title names the log file that entries go to, also after "Laden".
void tst_frmMain::titleNamesLogFile()
{
    const auto window = Start();
    // The title joins the program's name with the log's native path.
    QCOMPARE(window->windowTitle(),
             QStringLiteral("Kelvark – ") + QDir::toNativeSeparators(LogPath()));
    const QString other = m_data->filePath(QStringLiteral("other.rtf"));
    // The other file does not exist yet; the load creates it, as loadMissingName shows.
    m_user.answers = {File(other)};
    window->Toolbar_ButtonClick(1);
    // The title changes to the newly loaded log.
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvark – ") + QDir::toNativeSeparators(other));
    // A load that fails leaves the log, and the title, as they were.
    WriteFile(m_data->filePath(QStringLiteral("notalog.rtf")), "just one line");
    // A file that is not a log, which the load refuses.
    m_user.answers = {File(m_data->filePath(QStringLiteral("notalog.rtf")))};
    window->Toolbar_ButtonClick(1);
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvark – ") + QDir::toNativeSeparators(other));
}

// Creates the application and runs the test slots; the child in framesShowWhole passes its
// function and row through the command line.
QTEST_MAIN(tst_frmMain)
#include "tst_frmmain.moc"
