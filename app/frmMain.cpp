#include "frmMain.h"

#include "ColorButton.h"
#include "FileCopy.h"
#include "FileProblem.h"
#include "Icons.h"
#include "KvError.h"
#include "ListenAddress.h"
#include "ListenProblem.h"
#include "LogBackup.h"
#include "LogLocation.h"
#include "NumberAtStart.h"
#include "NumberText.h"
#include "OleColorConvert.h"
#include "RtfLogView.h"
#include "SocketSlots.h"
#include "Toolbar.h"
#include "Twips.h"
#include "UserCa.h"
#include "WindowPlace.h"
#include "WindowSettings.h"
#include "mKelvark.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <optional>

namespace {

namespace Name = mKelvark::SettingName;

// A control's place and size, given in twips.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width),
                 TwipsToPixels(height));
}

// Fixed numbers of the layout step, in twips.
constexpr int SideMargins = 320;
constexpr int BelowView = 2310;
constexpr int ToolbarToView = 130;

constexpr int ToolbarButtonWidth = 1125;
constexpr int ToolbarHeight = 330;
constexpr int StatusBarHeight = 345;
constexpr int CheckBoxGap = 180;
// Places stored farther out than this many pixels cannot be meant.
constexpr double FarthestPlace = 1000000.0;
// The smallest window: the "Local" frame, the toolbar in as many rows as that
// width needs and a few lines of the log above the status bar.
constexpr int UsableWidth = 4500;
constexpr int ToolbarTop = 1980;
constexpr int FewLines = 1200;
constexpr int ViewToClientBottom = 200;
constexpr int StatusMessageMs = 15000;

// The two frames side by side, each as wide as designed where the client area
// has room for that, else both narrower, their boxes with them, so that
// neither is cut.
constexpr int FrameLeft = 165;
constexpr int FrameTop = 165;
constexpr int FrameWidth = 3975;
constexpr int FrameHeight = 1665;
constexpr int FrameGap = 150;
// Where the boxes in a frame begin, and the room right of them.
constexpr int FieldLeft = 660;
constexpr int FieldRight = 165;

// Each frame's width for that client area width, in twips.
int FrameWidthFor(int clientWidth)
{
    return std::clamp((clientWidth - SideMargins - FrameGap) / 2, FieldLeft + FieldRight,
                      FrameWidth);
}

// Room for the frame the window manager draws: the title bar above, a border
// elsewhere. Only estimated: the real frame is known once the window shows.
QMargins FrameAllowance(const QStyle &style)
{
    const int border = style.pixelMetric(QStyle::PM_MdiSubWindowFrameWidth);
    return QMargins(border, style.pixelMetric(QStyle::PM_TitleBarHeight), border, border);
}

QComboBox *PortBox(QWidget *frame, const QStringList &services)
{
    auto *box = new QComboBox(frame);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    // Completing inline would turn a typed "8" into "80 - HTTP"; a port typed
    // by hand stays as typed, and the list still offers the services.
    box->setCompleter(nullptr);
    box->addItems(services);
    box->setGeometry(Twips(660, 285, 3150, 315));
    return box;
}

// The check box value 0, 1 or 2 of a box.
int CheckValue(const QCheckBox &box)
{
    switch (box.checkState()) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return 1;
    default:
        return 2;
    }
}

void SetCheckValue(QCheckBox &box, int value)
{
    box.setCheckState(value == 0 ? Qt::Unchecked : value == 1 ? Qt::Checked : Qt::PartiallyChecked);
}

void AddLabel(QWidget *frame, const QString &text, int top)
{
    auto *label = new QLabel(text, frame);
    label->move(TwipsToPixels(165), TwipsToPixels(top));
    label->adjustSize();
}

} // namespace

frmMain::frmMain(const QString &programDir, const RelayOverrides &overrides, QWidget *parent)
    : QMainWindow(parent), m_programDir(programDir), m_overrides(overrides), m_engine(*this)
{
    BuildControls();
    // The log keeps every entry in memory when its file cannot be written;
    // the user learns of it here.
    m_logDoc.SaveFailed = [this](const LogSaveProblem &problem) {
        statusBar()->showMessage(FileProblem::LogSaving(problem), StatusMessageMs);
    };
    connect(&m_engine, &RelayEngine::ListenFailed, this, &frmMain::ShowListenFailure);
    m_engine.WS().SetListenAddress(ListenAddress::Parse(m_overrides.listenAddress));
    Form_Load();
}

frmMain::~frmMain()
{
    // A box that has the keyboard says it lost it while the widgets go, when
    // this window is no longer one.
    for (QObject *box :
         std::initializer_list<QObject *>{m_txtHost[1], m_cmboPort[0], m_cmboPort[1]})
        disconnect(box, nullptr, this, nullptr);
}

void frmMain::BuildControls()
{
    setWindowTitle(QStringLiteral("Kelvark"));
    setWindowIcon(Icons::PaintedIcon(Icons::PaintProgramIcon));
    resize(TwipsToPixels(8625), TwipsToPixels(5910));

    auto *client = new QWidget(this);
    setCentralWidget(client);
    // The layout step follows the client area's size.
    client->installEventFilter(this);

    const QStringList services{QStringLiteral("21 - FTP"), QStringLiteral("25 - SMTP"),
                               QStringLiteral("80 - HTTP"), QStringLiteral("110 - POP3")};
    const std::array<QString, 2> captions{QStringLiteral("Local"), QStringLiteral("Remote")};
    for (int i = 0; i < 2; ++i) {
        QGroupBox *frame = m_frame[i] = new QGroupBox(captions.at(i), client);
        frame->setGeometry(
            Twips(FrameLeft + i * (FrameWidth + FrameGap), FrameTop, FrameWidth, FrameHeight));
        m_cmboPort[i] = PortBox(
            frame, i == 0 ? services + QStringList{QStringLiteral("4051 - Zorbin")} : services);
        m_cmboPort[i]->setEditText(QStringLiteral("25 - SMTP"));
        m_txtHost[i] = new QLineEdit(frame);
        m_txtHost[i]->setGeometry(Twips(660, 785, 3150, 345));
        // The "Local" frame holds bttnColor(1), the "Remote" frame bttnColor(0).
        auto *color = m_bttnColor[1 - i] = new ColorButton(frame);
        color->setGeometry(Twips(660, 1320, 3150, 195));
        connect(color, &QPushButton::clicked, this, [this, i] { bttnColor_Click(1 - i); });
        AddLabel(frame, QStringLiteral("Port:"), 330);
        AddLabel(frame, QStringLiteral("Host:"), 825);
        AddLabel(frame, QStringLiteral("Color:"), 1320);
    }
    m_txtHost[0]->setReadOnly(true);
    // Nothing is locked while pairs are open: each value is read when it is
    // needed, and the tooltips say when that is.
    m_cmboPort[0]->setToolTip(QStringLiteral(
        "Port, auf dem Kelvark lauscht; ein neuer gilt ab dem nächsten Start des Lauschens"));
    m_cmboPort[1]->setToolTip(
        QStringLiteral("Port des Servers; gilt für jede neue Verbindung, offene bleiben"));
    m_txtHost[1]->setToolTip(
        QStringLiteral("Name oder Adresse des Servers; gilt für jede neue Verbindung, offene "
                       "bleiben"));
    connect(m_txtHost[1], &QLineEdit::editingFinished, this,
            [this] { m_txtHost[1]->setText(WindowSettings::AsciiHostName(m_txtHost[1]->text())); });
    OleColor::SetBase(*m_txtHost[0], OleColor::ButtonFace);
    m_cmboPort[0]->setObjectName(QStringLiteral("cmboPort0"));
    m_cmboPort[1]->setObjectName(QStringLiteral("cmboPort1"));
    m_txtHost[0]->setObjectName(QStringLiteral("txtHost0"));
    m_txtHost[1]->setObjectName(QStringLiteral("txtHost1"));
    m_bttnColor[0]->setObjectName(QStringLiteral("bttnColor0"));
    m_bttnColor[1]->setObjectName(QStringLiteral("bttnColor1"));

    m_toolbar = new Toolbar(TwipsToPixels(ToolbarHeight), client);
    m_toolbar->setObjectName(QStringLiteral("Toolbar"));
    BuildToolbar();

    m_rtfLog = new RtfLogView(client);
    m_rtfLog->setObjectName(QStringLiteral("rtfLog"));
    m_rtfLog->setGeometry(Twips(165, 2535, 8100, 1470));
    m_rtfLog->SetBackColor(OleColor::ButtonFace);
    connect(m_rtfLog, &RtfLogView::CopyProgress, this, [this](int percent) {
        statusBar()->showMessage(
            QStringLiteral("Kopiere Protokoll… %1 % (noch einmal „Kopieren“ bricht ab)")
                .arg(percent));
    });
    connect(m_rtfLog, &RtfLogView::CopyFinished, this, [this](bool copied) {
        // Only a copy that took long enough to show its progress says it ended.
        if (statusBar()->currentMessage().startsWith(QStringLiteral("Kopiere")))
            statusBar()->showMessage(copied ? QStringLiteral("Protokoll kopiert")
                                            : QStringLiteral("Kopieren abgebrochen"),
                                     StatusMessageMs);
    });

    statusBar()->setFixedHeight(TwipsToPixels(StatusBarHeight));
    // Whether it listens, always in sight: messages show beside it.
    m_listenState = new QLabel(this);
    m_listenState->setObjectName(QStringLiteral("ListenState"));
    statusBar()->addPermanentWidget(m_listenState);
    for (QComboBox *box : m_cmboPort)
        connect(box, &QComboBox::editTextChanged, this, &frmMain::ScheduleListenState);
    connect(m_txtHost[1], &QLineEdit::textChanged, this, &frmMain::ScheduleListenState);
    SetTabOrder();
    m_cmboPort[0]->setFocus();
}

void frmMain::BuildToolbar()
{
    // The items wrap into more rows where one is too narrow for them; when a
    // new caption changes the rows, the layout step places the view below them.
    m_toolbar->move(TwipsToPixels(FrameLeft), TwipsToPixels(ToolbarTop));
    connect(m_toolbar, &Toolbar::HeightChanged, this, &frmMain::Form_Resize);

    struct Button {
        QString caption;
        QString tip;
        QString name;
    };
    const std::array<Button, 7> buttons{{
        {QStringLiteral("La&den"), QStringLiteral("Lädt eine RTF-Datei in die Liste (Strg+O)"),
         QStringLiteral("LoadButton")},
        {QStringLiteral("&Speichern"),
         QStringLiteral("Speichert die Liste in einer RTF-Datei (Strg+S)"),
         QStringLiteral("SaveButton")},
        {},
        {QStringLiteral("&Kopieren"),
         QStringLiteral("Kopiert den Inhalt der Liste in die Zwischenablage (Strg+C, wo in der "
                        "Liste nichts markiert ist)"),
         QStringLiteral("CopyButton")},
        {QStringLiteral("&Löschen"), QStringLiteral("Entleert die Liste"),
         QStringLiteral("ClearButton")},
        {},
        {QStringLiteral("&Verbinden"), QStringLiteral("Startet die Überwachungsverbindung"),
         QStringLiteral("ConnectButton")},
    }};
    for (int position = 1; position <= 7; ++position) {
        const Button &button = buttons.at(static_cast<std::size_t>(position - 1));
        if (button.caption.isEmpty()) {
            m_toolbar->AddSeparator();
            continue;
        }
        QToolButton *shown = m_toolbar->AddButton(button.caption, button.tip);
        m_toolButtons.append(shown);
        shown->setMinimumWidth(TwipsToPixels(ToolbarButtonWidth));
        shown->setObjectName(button.name);
        QAction *action = m_buttons.at(static_cast<std::size_t>(position - 1)) =
            shown->defaultAction();
        connect(action, &QAction::triggered, this, [this, position] {
            if (position == 7)
                m_connectButton->setChecked(m_connectPressed != 0);
            Toolbar_ButtonClick(position);
        });
    }
    // Button 7 is a plain push button whose pressed look only code sets: the
    // user's own toggle is undone before the command runs.
    m_buttons.at(6)->setCheckable(true);
    m_buttons.at(0)->setShortcut(QKeySequence::Open);
    m_buttons.at(1)->setShortcut(QKeySequence::Save);
    // Ctrl+C copies the log's selection where it has one, else the whole log
    // as "Kopieren" does; a box with the keyboard copies its own text first.
    auto *copy = new QAction(this);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WindowShortcut);
    connect(copy, &QAction::triggered, this, [this] {
        if (m_rtfLog->SelEnd() != m_rtfLog->SelStart())
            m_rtfLog->CopySelection(LogCopy::Form::Text);
        else
            Toolbar_ButtonClick(4);
    });
    addAction(copy);
    // The box follows button 7. Our captions are wider than the designed
    // 1125-twip buttons, so the toolbar places it rather than the fixed
    // 6360 twips, where it would cover button 7.
    m_chkAutoReConnect = new QCheckBox(QStringLiteral("Verbunden halten"));
    m_chkAutoReConnect->setObjectName(QStringLiteral("chkAutoReConnect"));
    m_chkAutoReConnect->setFixedHeight(TwipsToPixels(255));
    m_toolbar->AddWidget(m_chkAutoReConnect, TwipsToPixels(CheckBoxGap));
    // Every change of the value, by the user or by code, is the box's click.
    connect(m_chkAutoReConnect, &QCheckBox::stateChanged, &m_engine,
            [this] { m_engine.chkAutoReConnect_Click(); });

    // The engine reads the filter's box for each request.
    m_chkHostFilter = new QCheckBox(QStringLiteral("Host-Filter"));
    m_chkHostFilter->setObjectName(QStringLiteral("chkHostFilter"));
    m_chkHostFilter->setToolTip(
        QStringLiteral("Weist HTTP-Anfragen ab, deren Host-Zeile einen anderen Host als den "
                       "Remote-Host nennt"));
    m_chkHostFilter->setFixedHeight(TwipsToPixels(255));
    m_toolbar->AddWidget(m_chkHostFilter);

    // The TLS options sit beside it; the engine reads them for each new pair.
    m_chkDecryptTls = new QCheckBox(QStringLiteral("TLS entschlüsseln"));
    m_chkDecryptTls->setObjectName(QStringLiteral("chkDecryptTls"));
    m_chkDecryptTls->setToolTip(
        QStringLiteral("Führt TLS selbst mit Client und Server und protokolliert den Klartext; "
                       "der Client muss der Kelvark-CA vertrauen"));
    m_chkHttp1Only = new QCheckBox(QStringLiteral("Nur HTTP/1.1"));
    m_chkHttp1Only->setObjectName(QStringLiteral("chkHttp1Only"));
    m_chkHttp1Only->setToolTip(
        QStringLiteral("Bietet dem Server nur http/1.1 an, wenn der Client es anbietet, damit "
                       "entschlüsseltes HTTP lesbar bleibt (bei eingeschaltetem Host-Filter "
                       "immer)"));
    m_chkVerifyServerCert = new QCheckBox(QStringLiteral("Serverzertifikat prüfen"));
    m_chkVerifyServerCert->setObjectName(QStringLiteral("chkVerifyServerCert"));
    m_chkVerifyServerCert->setToolTip(
        QStringLiteral("Prüft das Zertifikat des Servers gegen die vertrauenswürdigen "
                       "Zertifizierungsstellen des Systems und den Servernamen"));
    for (QCheckBox *box : {m_chkDecryptTls, m_chkHttp1Only, m_chkVerifyServerCert}) {
        box->setFixedHeight(TwipsToPixels(255));
        m_toolbar->AddWidget(box);
    }
    QToolButton *saveCaButton =
        m_toolbar->AddButton(QStringLiteral("CA-&Zertifikat speichern…"),
                             QStringLiteral("Speichert das Zertifikat der Kelvark-CA (nie ihren "
                                            "Schlüssel), etwa für den Zertifikatsspeicher eines "
                                            "Clients"));
    m_toolButtons.append(saveCaButton);
    saveCaButton->setObjectName(QStringLiteral("SaveCaButton"));
    QAction *saveCa = saveCaButton->defaultAction();
    saveCa->setObjectName(QStringLiteral("SaveCaCertificate"));
    connect(saveCa, &QAction::triggered, this, &frmMain::SaveCaCertificate);
}

void frmMain::SetTabOrder()
{
    // As the window shows them: the two frames, the toolbar from left to
    // right, the log.
    QList<QWidget *> order{m_cmboPort[0], m_txtHost[0], m_bttnColor[1],
                           m_cmboPort[1], m_txtHost[1], m_bttnColor[0]};
    for (QToolButton *button : std::as_const(m_toolButtons).first(5))
        order.append(button);
    order.append({m_chkAutoReConnect, m_chkHostFilter, m_chkDecryptTls, m_chkHttp1Only,
                  m_chkVerifyServerCert, m_toolButtons.constLast(), m_rtfLog});
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order.at(i), order.at(i + 1));
}

void frmMain::Form_Load()
{
    m_stored = WindowSettings::LoadRelay();
    m_engine.SetConnectTimeout(std::chrono::seconds(WindowSettings::ConnectTimeoutSetting()));
    const WindowSettings::Relay stored = WindowSettings::Overridden(m_stored, m_overrides);
    m_bttnColor[0]->SetBackColor(stored.localColor);
    m_bttnColor[1]->SetBackColor(stored.remoteColor);
    m_txtHost[0]->setText(m_engine.WS().LocalHostName());
    m_txtHost[1]->setText(stored.remoteHost);
    m_cmboPort[0]->setEditText(stored.localPort);
    m_cmboPort[1]->setEditText(stored.remotePort);

    OpenStartLog();

    for (const int position : {1, 2, 4, 5})
        m_buttons.at(static_cast<std::size_t>(position - 1))
            ->setIcon(
                Icons::PaintedIcon(Icons::ToolbarImage(position < 3 ? position : position - 1)));
    m_connectButton = m_buttons.at(6);
    m_connectButton->setIcon(Icons::PaintedIcon(Icons::ToolbarImage(5)));

    // With the option stored on, listening starts here, before the window is shown.
    SetCheckValue(*m_chkDecryptTls, stored.decryptTls);
    SetCheckValue(*m_chkVerifyServerCert, stored.verifyServerCert);
    SetCheckValue(*m_chkHostFilter, stored.hostFilter);
    SetCheckValue(*m_chkHttp1Only, stored.http1Only);
    SetAutoReConnectValue(stored.autoReConnect);
    // With the images on its buttons the toolbar's rows at the smallest width are known.
    setMinimumSize(SmallestSize());
    RestoreGeometry();
    // Shown so, over the normal place just restored.
    if (WindowSettings::LoadMaximised())
        setWindowState(windowState() | Qt::WindowMaximized);
    m_engine.InitSendBusy();
    ShowListenState();
}

void frmMain::OpenStartLog()
{
    const LogLocation::StartLog start =
        m_overrides.logFile.isEmpty() ? LogLocation::OpenUsualLog(m_logDoc, m_programDir)
                                      : LogLocation::OpenNamedLog(m_logDoc, m_overrides.logFile);
    m_logFileName = start.fileName;
    m_logLock = start.lock;
    if (!start.elsewhere.isEmpty())
        statusBar()->showMessage(start.elsewhere, StatusMessageMs);
    ShowLogFileName();
    const QByteArray &notice = start.notice;
    try {
        m_rtfLog->LoadFile(m_logFileName);
    } catch (const KvError &) {
        // The view stays empty; the next entry reloads it.
    }
    // The view opens at the newest entry and follows those to come; a large
    // log is indexed on while the window runs.
    m_rtfLog->SetSelStart(m_rtfLog->TextLength());
    // As plain text: the paragraph markup would take "_" or "*" pairs in the
    // path for italics or a font change and show another name.
    if (!notice.isEmpty())
        m_logDoc.AddText(m_rtfLog, OleColor::Red, notice + "\r\n");
}

QSize frmMain::SmallestSize() const
{
    const int toolbarHeight =
        PixelsToTwips(m_toolbar->heightForWidth(TwipsToPixels(UsableWidth - SideMargins)));
    return QSize(TwipsToPixels(UsableWidth),
                 TwipsToPixels(ToolbarTop + toolbarHeight + ToolbarToView + FewLines +
                               ViewToClientBottom + StatusBarHeight));
}

void frmMain::RestoreGeometry()
{
    const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
    const double widest = 2.0 * desktop.width();
    const double highest = 2.0 * desktop.height();
    const float width = WindowSettings::Twips(
        Name::REGKEY_WIDTH, mKelvark::SettingDefault(Name::REGKEY_WIDTH), 1, widest);
    const float height = WindowSettings::Twips(
        Name::REGKEY_HEIGHT, mKelvark::SettingDefault(Name::REGKEY_HEIGHT), 1, highest);
    resize(TwipsToPixels(width), TwipsToPixels(height));

    // The centring defaults use the size the window actually took.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const float screenWidth = static_cast<float>(PixelsToTwips(screen.width()));
    const float screenHeight = static_cast<float>(PixelsToTwips(screen.height()));
    const float left = WindowSettings::Twips(
        Name::REGKEY_LEFT,
        mKelvark::FloatToText((screenWidth - static_cast<float>(PixelsToTwips(this->width()))) / 2),
        -FarthestPlace, FarthestPlace);
    const float top = WindowSettings::Twips(
        Name::REGKEY_TOP,
        mKelvark::FloatToText((screenHeight - static_cast<float>(PixelsToTwips(this->height()))) /
                              2),
        -FarthestPlace, FarthestPlace);
    // The stored place is the window's own, the frame the window manager draws
    // excluded, just as the unload step stores it; its size as stored, not as
    // the window's minimum size made it, so that a place that had to change is
    // told apart from the one stored.
    const QRect stored(QPoint(TwipsToPixels(left), TwipsToPixels(top)),
                       QSize(TwipsToPixels(width), TwipsToPixels(height)));
    QList<QRect> screens;
    for (const QScreen *each : QGuiApplication::screens())
        screens.append(each->availableGeometry());
    const QRect shown = ReachablePlace(stored, screens, minimumSize(), FrameAllowance(*style()));
    if (shown != stored)
        m_fittedPlace = shown;
    setGeometry(shown);
}

bool frmMain::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == centralWidget() && event->type() == QEvent::Resize)
        Form_Resize();
    return QMainWindow::eventFilter(watched, event);
}

void frmMain::Form_Resize()
{
    // The client area is the part above the status bar, so the view, its
    // scroll bars included, ends 200 twips above the status bar. Sizes that
    // would come out negative shrink the view and the toolbar to nothing
    // rather than keep a size that reaches past the area; the window's minimum
    // size keeps a few lines of the log.
    const QSize area = centralWidget()->size();
    const int W = PixelsToTwips(area.width());
    const int H = PixelsToTwips(area.height());
    const int frameWidth = FrameWidthFor(W);
    for (int i = 0; i < 2; ++i) {
        m_frame[i]->setGeometry(
            Twips(FrameLeft + i * (frameWidth + FrameGap), FrameTop, frameWidth, FrameHeight));
        for (QWidget *field :
             {static_cast<QWidget *>(m_cmboPort[i]), static_cast<QWidget *>(m_txtHost[i]),
              static_cast<QWidget *>(m_bttnColor[1 - i])})
            field->resize(TwipsToPixels(frameWidth - FieldLeft - FieldRight), field->height());
    }
    const int width = std::max(W - SideMargins, 0);
    m_rtfLog->SetWidth(width);
    m_toolbar->SetWidth(TwipsToPixels(width));
    const int toolbarHeight = PixelsToTwips(m_toolbar->height());
    m_rtfLog->SetHeight(std::max(H - BelowView - toolbarHeight, 0));
    m_rtfLog->SetTop(PixelsToTwips(m_toolbar->y()) + toolbarHeight + ToolbarToView);
}

void frmMain::closeEvent(QCloseEvent *event)
{
    Form_Unload();
    event->accept();
}

void frmMain::Form_Unload()
{
    WindowSettings::SaveRelay(WindowSettings::Unoverridden(
        {m_bttnColor[0]->BackColor(), m_bttnColor[1]->BackColor(), m_txtHost[1]->text(),
         m_cmboPort[0]->currentText(), m_cmboPort[1]->currentText(), AutoReConnectValue(),
         DecryptTlsValue(), VerifyServerCertValue(), HostFilterValue(), Http1OnlyValue()},
        m_stored, m_overrides));

    // Read before leaving the maximised state: until the platform has applied
    // the change, the window reports its maximised geometry as normal.
    WindowSettings::SaveMaximised(windowState().testFlag(Qt::WindowMaximized));
    QRect normal = normalGeometry();
    if (normal.isEmpty())
        normal = geometry();
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    // A window that was only brought onto a screen keeps its stored place, so
    // that it returns there once that monitor is back.
    if (m_fittedPlace == normal)
        return;
    WindowSettings::SavePlace(normal);
}

void frmMain::Toolbar_ButtonClick(int position)
{
    switch (position) {
    case 1:
        LoadLog();
        break;
    case 2:
        SaveCopy();
        break;
    case 4:
        CopyText();
        break;
    case 5:
        ClearLog();
        break;
    case 7:
        m_engine.ToggleListening();
        break;
    default:
        break;
    }
}

void frmMain::LoadLog()
{
    m_cd.InitDir = m_programDir;
    if (!m_cd.ShowOpen(this))
        return;
    const QString chosen = m_cd.FileName;
    // Another running instance's log is never taken over: both would rewrite it.
    LogLocation::LogLock lock;
    if (QFileInfo(chosen) != QFileInfo(m_logFileName)) {
        lock = LogLocation::LockLog(chosen);
        if (lock.inUse) {
            statusBar()->showMessage(QStringLiteral("Protokoll nicht geladen: ") +
                                         LogLocation::InUseProblem(chosen),
                                     StatusMessageMs);
            return;
        }
    }
    try {
        // Loading changes nothing when it fails, so the log in use stays.
        m_logDoc.LoadFile(chosen);
    } catch (const KvError &failure) {
        const bool unreadable =
            failure.Number() == ErrNo::FileNotReadable || !QFileInfo(chosen).isFile();
        statusBar()->showMessage(QStringLiteral("Protokoll nicht geladen: %1: %2")
                                     .arg(QDir::toNativeSeparators(chosen),
                                          unreadable ? FileProblem::Reading(chosen)
                                                     : QStringLiteral("keine Protokolldatei")),
                                 StatusMessageMs);
        return;
    }
    m_logFileName = chosen;
    if (lock.file)
        m_logLock = std::move(lock.file);
    ShowLogFileName();
    try {
        m_rtfLog->LoadFile(m_logFileName);
    } catch (const KvError &) {
        // The view keeps what it shows; the next entry reloads it.
    }
    // The caret at the end makes the view follow the entries to come.
    m_rtfLog->SetSelStart(m_rtfLog->TextLength());
}

void frmMain::SaveCopy()
{
    if (!m_cd.ShowSave(this))
        return;
    const QString target = m_cd.FileName;
    const QFileInfo source(m_logFileName);
    // Copying the log onto itself would gain nothing and risk the log.
    if (source.exists() && source.canonicalFilePath() == QFileInfo(target).canonicalFilePath())
        return;

    // A large log is copied in steps while the window and the relay go on;
    // the status bar tells how far, and when it is saved.
    if (!m_fileCopy) {
        m_fileCopy = new FileCopy(this);
        connect(m_fileCopy, &FileCopy::Progress, this, [this](int percent) {
            statusBar()->showMessage(QStringLiteral("Speichere Kopie nach %1… %2 %")
                                         .arg(QDir::toNativeSeparators(m_fileCopy->Target()))
                                         .arg(percent));
        });
        connect(m_fileCopy, &FileCopy::Finished, this, [this](bool copied) {
            const std::optional<CopyFailure> &failed = m_fileCopy->Failure();
            if (copied)
                statusBar()->showMessage(QStringLiteral("Kopie gespeichert: %1")
                                             .arg(QDir::toNativeSeparators(m_fileCopy->Target())),
                                         StatusMessageMs);
            else if (failed)
                statusBar()->showMessage(QStringLiteral("Kopie nicht gespeichert: %1: %2")
                                             .arg(QDir::toNativeSeparators(failed->path),
                                                  failed->reading
                                                      ? FileProblem::Reading(failed->path)
                                                      : FileProblem::Writing(failed->path)),
                                         StatusMessageMs);
            else
                statusBar()->showMessage(QStringLiteral("Speichern abgebrochen: %1")
                                             .arg(QDir::toNativeSeparators(m_fileCopy->Target())),
                                         StatusMessageMs);
        });
    }
    m_fileCopy->Start(m_logFileName, target);
}

void frmMain::CopyText()
{
    QGuiApplication::clipboard()->clear();
    // A large log is gathered in steps while the window goes on; the status
    // bar tells how far, and a second click cancels.
    if (m_rtfLog->Copying()) {
        m_rtfLog->CancelCopy();
        return;
    }
    m_rtfLog->CopyAll();
}

void frmMain::ClearLog()
{
    m_logDoc.Filename = m_logFileName;
    const QFileInfo log(m_logFileName);
    const bool exists = !m_logFileName.isEmpty() && log.exists();
    const QString shown = QDir::toNativeSeparators(m_logFileName);
    // A log without entries has nothing to keep: clearing it again would only
    // add an empty backup.
    if (exists && !m_rtfLog->Indexing() && m_rtfLog->TextLength() == 0) {
        statusBar()->showMessage(QStringLiteral("Protokoll ist schon leer: %1").arg(shown),
                                 StatusMessageMs);
        return;
    }
    const QString question =
        exists ? QStringLiteral("Das Protokoll „%1“ (%2) leeren?\nDas bisherige bleibt als "
                                "Sicherung mit Datum und Uhrzeit im Namen daneben erhalten.")
                     .arg(shown, QLocale(QLocale::German).formattedDataSize(log.size()))
               : QStringLiteral("Das Protokoll leeren?\nEs steht in keiner Datei und geht "
                                "verloren.");
    if (!m_cd.Ask(this, QStringLiteral("Protokoll leeren"), question, QStringLiteral("Leeren")))
        return;
    // The previous log is kept beside it; a log that cannot be kept so is not
    // emptied either.
    std::optional<QString> backup;
    if (exists) {
        backup = KeepBackup(m_logFileName, QDateTime::currentDateTime());
        if (!backup) {
            statusBar()->showMessage(QStringLiteral("Protokoll nicht geleert: %1: %2")
                                         .arg(shown, FileProblem::Writing(m_logFileName)),
                                     StatusMessageMs);
            return;
        }
    }
    m_logDoc.InitFile();
    m_rtfLog->Clear();
    if (backup)
        statusBar()->showMessage(QStringLiteral("Protokoll geleert, das bisherige ist %1")
                                     .arg(QDir::toNativeSeparators(*backup)),
                                 StatusMessageMs);
}

void frmMain::bttnColor_Click(int index)
{
    if (index < 0 || index > 1)
        return;
    m_cd.Color = m_bttnColor[index]->BackColor();
    m_cd.Flags = 3;
    if (!m_cd.ShowColor(this))
        return;
    m_bttnColor[index]->SetBackColor(m_cd.Color);
}

void frmMain::SetAutoReConnectValue(int value)
{
    SetCheckValue(*m_chkAutoReConnect, value);
}

void frmMain::SaveCaCertificate()
{
    const QString failed = QStringLiteral("CA-Zertifikat nicht gespeichert: %1");
    std::optional<UserCa> ca;
    try {
        // Made on first use, so that a client can trust it before its first connection.
        ca.emplace(UserCa::DefaultFolder());
    } catch (const KvError &failure) {
        statusBar()->showMessage(failed.arg(failure.Description()), StatusMessageMs);
        return;
    }
    // The dialog's file settings belong to the log's dialogs; they are theirs again afterwards.
    const CD logDialog = m_cd;
    m_cd.FileName = UserCa::CertificateFileName();
    m_cd.InitDir = QDir::homePath();
    m_cd.Filter = QStringLiteral("PEM-Zertifikat (*.pem *.crt)|*.pem;*.crt|Alle Dateien|*.*");
    m_cd.DefaultExt = QStringLiteral(".pem");
    const bool chosen = m_cd.ShowSave(this);
    const QString target = m_cd.FileName;
    m_cd.FileName = logDialog.FileName;
    m_cd.InitDir = logDialog.InitDir;
    m_cd.Filter = logDialog.Filter;
    m_cd.DefaultExt = logDialog.DefaultExt;
    if (!chosen)
        return;
    const QString shown = QDir::toNativeSeparators(target);
    // Writing over the key would lose the CA that clients already trust.
    const QFileInfo key(ca->KeyPath());
    if (key.exists() && key.canonicalFilePath() == QFileInfo(target).canonicalFilePath()) {
        statusBar()->showMessage(
            failed.arg(QStringLiteral("%1 ist der Schlüssel der CA").arg(shown)), StatusMessageMs);
        return;
    }
    try {
        ca->SaveCertificate(target);
    } catch (const KvError &) {
        statusBar()->showMessage(
            failed.arg(QStringLiteral("%1: %2").arg(shown, FileProblem::Writing(target))),
            StatusMessageMs);
        return;
    }
    statusBar()->showMessage(QStringLiteral("CA-Zertifikat gespeichert: %1").arg(shown),
                             StatusMessageMs);
}

QString frmMain::LocalPortText() const
{
    return m_cmboPort[0]->currentText();
}

QString frmMain::RemotePortText() const
{
    return m_cmboPort[1]->currentText();
}

QString frmMain::RemoteHostText() const
{
    return m_txtHost[1]->text();
}

qint32 frmMain::DataColor(Side side) const
{
    // bttnColor(0) colours the remote side's data, bttnColor(1) the local side's.
    return m_bttnColor[side == Side::Remote ? 0 : 1]->BackColor();
}

int frmMain::AutoReConnectValue() const
{
    return CheckValue(*m_chkAutoReConnect);
}

int frmMain::DecryptTlsValue() const
{
    return CheckValue(*m_chkDecryptTls);
}

int frmMain::VerifyServerCertValue() const
{
    return CheckValue(*m_chkVerifyServerCert);
}

int frmMain::HostFilterValue() const
{
    return CheckValue(*m_chkHostFilter);
}

int frmMain::Http1OnlyValue() const
{
    return CheckValue(*m_chkHttp1Only);
}

void frmMain::RequestRejected(const QByteArray &host)
{
    const QString named = QString::fromLatin1(host);
    const QString remote = RemoteHostText();
    // A decrypted HTTPS request names the server's host name, which an
    // address as the remote host never equals: every request would be refused.
    const QString change =
        DecryptTlsValue() != 0 && !QHostAddress(remote).isNull()
            ? QStringLiteral("HTTPS-Anfragen nennen mit „TLS entschlüsseln“ den Namen des "
                             "Servers, nicht die Adresse %1: als Remote-Host „%2“ eintragen "
                             "oder „Host-Filter“ ausschalten")
            : QStringLiteral("der Remote-Host ist „%1“: als Remote-Host „%2“ eintragen oder "
                             "„Host-Filter“ ausschalten");
    statusBar()->showMessage(
        QStringLiteral("Anfrage für „%1“ abgewiesen: %2").arg(named, change.arg(remote, named)),
        StatusMessageMs);
}

int frmMain::ConnectButtonPressed() const
{
    return m_connectPressed;
}

void frmMain::SetConnectButtonPressed(int pressed)
{
    m_connectPressed = pressed;
    m_connectButton->setChecked(pressed != 0);
    ScheduleListenState();
    // Listening started: a failure told before is past.
    if (pressed == 1 && !m_listenProblem.isEmpty() &&
        statusBar()->currentMessage() == m_listenProblem)
        statusBar()->clearMessage();
}

void frmMain::ShowListenFailure(const KvError &failure)
{
    // The port tried; a text that gives no port is shown as typed.
    const bool noPort =
        failure.Number() == ErrNo::InvalidArgument || failure.Number() == ErrNo::Overflow;
    const qint32 port = m_engine.WS().LocalPort(0);
    m_listenProblem =
        QStringLiteral("Port nicht geöffnet: %1: %2")
            .arg(noPort ? LocalPortText() : QString::number(port), ListenProblem(failure, port));
    // Shown until listening starts: a failure at start-up must not pass unseen.
    statusBar()->showMessage(m_listenProblem);
    ScheduleListenState();
}

void frmMain::ScheduleListenState()
{
    // The engine changes the listener after it tells the window; the state is
    // read once it is done, and once for a burst of changes.
    if (m_listenStatePending)
        return;
    m_listenStatePending = true;
    QMetaObject::invokeMethod(this, &frmMain::ShowListenState, Qt::QueuedConnection);
}

void frmMain::ShowListenState()
{
    m_listenStatePending = false;
    const bool listening = m_engine.WS().State(0) == SocketState::Listening;
    const auto port = [](const QString &text) -> QString {
        try {
            return QString::number(RoundToInt32(NumberAtStart(text)));
        } catch (const KvError &) {
            return text;
        }
    };
    if (listening) {
        const QString host = RemoteHostText();
        const QString listened = QString::number(m_engine.WS().LocalPort(0));
        QString state =
            QStringLiteral("Lauscht auf Port %1 (%2) → %3:%4")
                .arg(listened, ListenAddress::Named(m_overrides.listenAddress),
                     host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                     : host,
                     port(RemotePortText()));
        // A port typed since listening started waits for the next start.
        const QString typed = port(LocalPortText());
        if (typed != listened && typed != QStringLiteral("0"))
            state +=
                QStringLiteral(" · Port %1 gilt ab dem nächsten Start des Lauschens").arg(typed);
        m_listenState->setText(state);
    } else {
        m_listenState->setText(QStringLiteral("Lauscht nicht"));
    }
    m_connectButton->setIcon(
        Icons::PaintedIcon(listening ? Icons::PaintListening : Icons::ToolbarImage(5)));
}

void frmMain::ShowLogFileName()
{
    setWindowTitle(
        m_logFileName.isEmpty()
            ? QStringLiteral("Kelvark – Protokoll nur im Speicher")
            : QStringLiteral("Kelvark – %1").arg(QDir::toNativeSeparators(m_logFileName)));
}

void frmMain::SetConnectButtonCaption(const QString &caption)
{
    // Its first letter with Alt runs it, whichever caption it shows.
    const QString shown = QLatin1Char('&') + caption;
    m_connectButton->setText(shown);
    m_connectButton->setIconText(shown);
}

void frmMain::ApplyConnectedLook()
{
    ApplyLook(true);
}

void frmMain::ApplyIdleLook()
{
    ApplyLook(false);
}

void frmMain::ApplyLook(bool connected)
{
    // While a client is connected the log turns white. The boxes that set up
    // the relay stay as they are: locking them would take the keyboard from
    // a user typing there, and each is read only when it is needed.
    SetConnectButtonCaption(connected ? QStringLiteral("Trennen") : QStringLiteral("Verbinden"));
    m_rtfLog->SetBackColor(connected ? OleColor::White : OleColor::ButtonFace);
    ScheduleListenState();
}

clsRTF &frmMain::LogDoc()
{
    return m_logDoc;
}

RtfView *frmMain::LogView()
{
    return m_rtfLog;
}

const QString &frmMain::LogFileName() const
{
    return m_logFileName;
}

RelayEngine &frmMain::Engine()
{
    return m_engine;
}

CD &frmMain::CommonDialog()
{
    return m_cd;
}
