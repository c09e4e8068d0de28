#pragma once

#include "CD.h"
#include "CommandLine.h"
#include "RelayEngine.h"
#include "RelayWindow.h"
#include "WindowSettings.h"
#include "clsRTF.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class ColorButton;
class FileCopy;
class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QToolButton;
class QLineEdit;
class QLockFile;
class RtfLogView;
class Toolbar;

// The program's one window: the relay's configuration, the toolbar commands,
// the traffic log view and the listener. It restores its settings and log when
// created, keeps the view sized to the window and saves its settings on close.
class frmMain : public QMainWindow, public RelayWindow {
    Q_OBJECT
public:
    // programDir is the folder that holds Log.rtf when it is writable;
    // overrides replace stored settings for this run without being saved.
    // Throws KvError when the log that overrides name cannot be used.
    explicit frmMain(const QString &programDir = QCoreApplication::applicationDirPath(),
                     const RelayOverrides &overrides = {}, QWidget *parent = nullptr);
    ~frmMain() override;
    frmMain(const frmMain &) = delete;
    frmMain &operator=(const frmMain &) = delete;

    QString LocalPortText() const override;
    QString RemotePortText() const override;
    QString RemoteHostText() const override;
    qint32 DataColor(Side side) const override;
    int AutoReConnectValue() const override;
    int DecryptTlsValue() const override;
    int VerifyServerCertValue() const override;
    int HostFilterValue() const override;
    int Http1OnlyValue() const override;
    void RequestRejected(const QByteArray &host) override;
    int ConnectButtonPressed() const override;
    void SetConnectButtonPressed(int pressed) override;
    void SetConnectButtonCaption(const QString &caption) override;
    void ApplyConnectedLook() override;
    void ApplyIdleLook() override;
    clsRTF &LogDoc() override;
    RtfView *LogView() override;

    // Runs the command of the toolbar button at position 1 to 7; the
    // separators (3 and 6) and any other position do nothing.
    void Toolbar_ButtonClick(int position);
    // Lets the user pick the colour of bttnColor(index), 0 or 1.
    void bttnColor_Click(int index);
    // Sets chkAutoReConnect as code does: its click handling runs when the value changes.
    void SetAutoReConnectValue(int value);
    // Lets the user pick where the CA certificate goes and writes it there.
    void SaveCaCertificate();

    const QString &LogFileName() const;
    RelayEngine &Engine();
    CD &CommonDialog();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void ApplyLook(bool connected);
    void BuildControls();
    void BuildToolbar();
    void SetTabOrder();
    void Form_Load();
    void Form_Resize();
    void Form_Unload();
    void OpenStartLog();
    void LoadLog();
    void SaveCopy();
    void CopyText();
    void ClearLog();
    // The window's minimum size for the toolbar's rows at its smallest width.
    QSize SmallestSize() const;
    void RestoreGeometry();
    void ShowListenFailure(const KvError &failure);
    // The status bar's lasting text says whether and where it listens, and the
    // connect button looks so.
    void ScheduleListenState();
    void ShowListenState();
    // The window's title names the log file being written.
    void ShowLogFileName();

    QString m_programDir;
    RelayOverrides m_overrides;
    WindowSettings::Relay m_stored; // as read at start, kept where overrides replace it
    QString m_logFileName;
    std::shared_ptr<QLockFile> m_logLock; // the log is this instance's while it runs
    clsRTF m_logDoc;
    CD m_cd;
    int m_connectPressed = 0;
    bool m_listenStatePending = false;
    // The status bar's text of the last failure to listen.
    QString m_listenProblem;
    // Where the window was shown instead of its stored place, which lay off
    // every screen or was too small.
    std::optional<QRect> m_fittedPlace;

    QGroupBox *m_frame[2] = {};
    QComboBox *m_cmboPort[2] = {};
    QLineEdit *m_txtHost[2] = {};
    ColorButton *m_bttnColor[2] = {};
    Toolbar *m_toolbar = nullptr;
    std::array<QAction *, 7> m_buttons = {};
    QAction *m_connectButton = nullptr;
    // The toolbar's buttons from left to right, the CA button last.
    QList<QToolButton *> m_toolButtons;
    QCheckBox *m_chkAutoReConnect = nullptr;
    QCheckBox *m_chkDecryptTls = nullptr;
    QCheckBox *m_chkHttp1Only = nullptr;
    QCheckBox *m_chkVerifyServerCert = nullptr;
    QCheckBox *m_chkHostFilter = nullptr;
    RtfLogView *m_rtfLog = nullptr;
    QLabel *m_listenState = nullptr;
    FileCopy *m_fileCopy = nullptr; // made on the first "Speichern"

    // Last member: destroyed first, while everything it reaches still exists.
    RelayEngine m_engine;
};
