/*
 * Exercises how LogLocation picks, opens and locks log files, each case inside its own
 * QTemporaryDir. The cases are: which folders count as system folders, starting or continuing a
 * named log, refusing named logs that cannot be used, setting an unreadable usual log aside, a
 * numbered name when another instance holds the log, taking over a stale lock, and finding a
 * writable data folder from XDG_DATA_HOME or HOME. Results are read from the returned StartLog
 * (fileName, notice, elsewhere, lock) or from the KvError that ErrorOf hands back. Cases that
 * change environment variables set them before calling LogLocation.
 */
#include "KvError.h"
#include "LogLocation.h"
#include "TestSupport.h"
#include "clsRTF.h"

#include <QDir>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

class tst_LogLocation : public QObject {
    Q_OBJECT
private slots:
    void systemFolderKeepsNoLog_data();
    void systemFolderKeepsNoLog();
    void namedLogIsStartedOrContinued();
    void namedLogThatCannotBeUsedIsLeftAlone_data();
    void namedLogThatCannotBeUsedIsLeftAlone();
    void usualLogSetsAnUnreadableOneAside();
    void logInUseByAnotherInstance();
    void staleLockIsTakenOver();
    void dataFolder_data();
    void dataFolder();
};

// Three standard binary folders are expected to count as system folders, and the temporary folder,
// standing for a folder a program runs from unbuilt or uninstalled, is expected not to.
void tst_LogLocation::systemFolderKeepsNoLog_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("system");
    QTest::newRow("/usr/bin") << QStringLiteral("/usr/bin") << true;
    QTest::newRow("/usr/local/bin") << QStringLiteral("/usr/local/bin") << true;
    QTest::newRow("/bin") << QStringLiteral("/bin") << true;
    QTest::newRow("a build folder") << QDir::tempPath() << false;
}

void tst_LogLocation::systemFolderKeepsNoLog()
{
    QFETCH(QString, folder);
    QFETCH(bool, system);
    QCOMPARE(LogLocation::IsSystemFolder(folder), system);
    // Only rows that are system folders and exist on this machine go on to the log-folder check;
    // the others end after the comparison.
    if (!system || !QFileInfo(folder).isDir())
        return;
    // Even where root may write, an installed program's log goes to the user's folder.
    QTemporaryDir data;
    // Pointing XDG_DATA_HOME at a fresh temporary folder makes the expected log folder
    // predictable; the variable is not restored afterwards.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    QCOMPARE(LogLocation::LogFolder(folder), data.path() + QStringLiteral("/Torvelin/Kelvark"));
}

void tst_LogLocation::namedLogIsStartedOrContinued()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("smtp.rtf"));
    {
        clsRTF doc;
        QCOMPARE(LogLocation::OpenNamedLog(doc, path).fileName, path);
        doc.AddText(nullptr, 255, "first");
    }
    clsRTF doc;
    const LogLocation::StartLog start = LogLocation::OpenNamedLog(doc, path);
    QCOMPARE(start.fileName, path);
    // Continuing a log that is already there produces no notice.
    QVERIFY(start.notice.isEmpty());
    doc.AddText(nullptr, 255, "second");
    // Both entries sit in one document area, each as "\cf1 text\r\n", which shows the second open
    // continued the file rather than replacing it.
    QVERIFY(doc.DocumentArea().contains("\\cf1 first\r\n\\cf1 second\r\n"));
}

void tst_LogLocation::namedLogThatCannotBeUsedIsLeftAlone_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint32>("number");
    QTest::addColumn<QString>("reason");
    // Each row gives a name (relative to the temporary folder, or absolute), content to write
    // first, the expected KvError number and a phrase the description must hold.
    QTest::newRow("not a log") << QStringLiteral("notes.txt") << QByteArray("my notes\n")
                               << ErrNo::PastEndOfFile << QStringLiteral("keine Protokolldatei");
    // The trailing slash makes the test create a folder under that name, so the path names a
    // folder, not a file.
    QTest::newRow("a folder") << QStringLiteral("folder/") << QByteArray() << ErrNo::FileNotReadable
                              << QStringLiteral("ist ein Ordner");
    // The "missing" parent is never created, so nothing can be written at this path.
    QTest::newRow("a missing folder")
        << QStringLiteral("missing/x.rtf") << QByteArray() << ErrNo::FileNotWritable
        << QStringLiteral("Ordner nicht gefunden");
    // A device reads fine, but is no log.
    QTest::newRow("a device") << QStringLiteral("/dev/null") << QByteArray()
                              << ErrNo::FileNotReadable
                              << QStringLiteral("keine gewöhnliche Datei");
}

void tst_LogLocation::namedLogThatCannotBeUsedIsLeftAlone()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    // Absolute names such as /dev/null are used as they stand; the rest are placed in the
    // temporary folder.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : dir.filePath(name);
    // A row with no content and no trailing slash leaves nothing at its path.
    if (name.endsWith(QLatin1Char('/')))
        QVERIFY(QDir().mkpath(path));
    else if (!content.isEmpty())
        WriteFile(path, content);
    // Snapshot of the folder's entries, compared after the failed open to show nothing was renamed
    // or created.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    clsRTF doc;
    const KvError failure = ErrorOf([&] { LogLocation::OpenNamedLog(doc, path); });
    // QTEST compares the number against the row's "number" column.
    QTEST(failure.Number(), "number");
    QFETCH(QString, reason);
    QVERIFY2(failure.Description().contains(reason), qPrintable(failure.Description()));
    // The description may hold the path cleaned and in native separators, or as given; for
    // "folder/" the cleaned form has no trailing slash, so both are accepted.
    QVERIFY2(failure.Description().contains(QDir::toNativeSeparators(QDir::cleanPath(path))) ||
                 failure.Description().contains(path),
             qPrintable(failure.Description()));
    // Never renamed aside, never overwritten, nothing made beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    // The file is only checked for unchanged content where the row wrote some.
    if (!content.isEmpty())
        QCOMPARE(ReadFile(path), content);
}

void tst_LogLocation::usualLogSetsAnUnreadableOneAside()
{
    QTemporaryDir program;
    const QString log = program.filePath(QStringLiteral("Log.rtf"));
    // Content that is not a log means the usual log cannot be continued.
    WriteFile(log, "not a log");
    clsRTF doc;
    const LogLocation::StartLog start = LogLocation::OpenUsualLog(doc, program.path());
    QCOMPARE(start.fileName, log);
    // The notice names the new name, the log path in native separators plus ".unreadable",
    // compared as Latin-1 bytes.
    QCOMPARE(start.notice, "Protokolldatei nicht lesbar, umbenannt in " +
                               QDir::toNativeSeparators(log).toLatin1() + ".unreadable");
    QCOMPARE(ReadFile(log + QStringLiteral(".unreadable")), QByteArray("not a log"));
    // Afterwards a fresh Log.rtf stands in the program folder and is checked for writability.
    LogLocation::RequireWritable(log);
}

void tst_LogLocation::logInUseByAnotherInstance()
{
    QTemporaryDir program;
    clsRTF first;
    // The StartLog is kept alive, and with it the lock that marks Log.rtf as in use.
    LogLocation::StartLog held = LogLocation::OpenUsualLog(first, program.path());
    QCOMPARE(held.fileName, program.filePath(QStringLiteral("Log.rtf")));
    QVERIFY(held.elsewhere.isEmpty());

    // The usual log in use: the next free name, and a word about it.
    clsRTF second;
    const LogLocation::StartLog next = LogLocation::OpenUsualLog(second, program.path());
    // With Log.rtf held, the second instance gets Log-2.rtf, and elsewhere names that file.
    QCOMPARE(next.fileName, program.filePath(QStringLiteral("Log-2.rtf")));
    QVERIFY2(next.elsewhere.contains(QStringLiteral("Log-2.rtf")), qPrintable(next.elsewhere));
    // A log named outright is refused, and left as it is.
    clsRTF named;
    // Opening the held file by name fails with FileNotWritable instead of falling back to another
    // name.
    const KvError failure = ErrorOf([&] { LogLocation::OpenNamedLog(named, held.fileName); });
    QCOMPARE(failure.Number(), ErrNo::FileNotWritable);
    QVERIFY2(failure.Description().contains(
                 QStringLiteral("wird schon von einem anderen laufenden Kelvark benutzt")),
             qPrintable(failure.Description()));

    // Free again once the first instance lets go.
    held.lock.reset();
    clsRTF third;
    QCOMPARE(LogLocation::OpenUsualLog(third, program.path()).fileName, held.fileName);
}

void tst_LogLocation::staleLockIsTakenOver()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("smtp.rtf"));
    // What a process that is gone left: a number no running process has.
    WriteFile(path + QStringLiteral(".lock"),
              "2147483646\nkelvark\n" + QSysInfo::machineHostName().toUtf8() + '\n');
    clsRTF doc;
    const LogLocation::StartLog start = LogLocation::OpenNamedLog(doc, path);
    QCOMPARE(start.fileName, path);
    // A set lock shows the new run now holds the log.
    QVERIFY(start.lock);
}

void tst_LogLocation::dataFolder_data()
{
    // Columns: whether HOME points at the temporary folder, the name XDG_DATA_HOME points at
    // inside it, and the phrase "said" must hold (empty for success).
    QTest::addColumn<bool>("home");
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("problem");
    QTest::newRow("neither variable")
        << false << QString() << QStringLiteral("weder XDG_DATA_HOME noch HOME");
    // XDG_DATA_HOME names the plain file written below, so no data folder can be made there.
    QTest::newRow("a file where the folder goes")
        << true << QStringLiteral("file") << QStringLiteral("nicht schreibbar");
    QTest::newRow("XDG_DATA_HOME") << false << QStringLiteral("data") << QString();
    QTest::newRow("HOME alone") << true << QString() << QString();
}

void tst_LogLocation::dataFolder()
{
    QFETCH(bool, home);
    QFETCH(QString, xdg);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    WriteFile(dir.filePath(QStringLiteral("file")), "x");
    // Both variables are saved and then unset, so only the row's settings reach
    // WritableDataFolder.
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    qunsetenv("HOME");
    qunsetenv("XDG_DATA_HOME");
    if (home)
        qputenv("HOME", dir.path().toLocal8Bit());
    if (!xdg.isEmpty())
        qputenv("XDG_DATA_HOME", dir.filePath(xdg).toLocal8Bit());
    QString said;
    const QString folder = LogLocation::WritableDataFolder(said);
    // Restoring happens before any check, so a failing QVERIFY, which returns early, cannot skip
    // it.
    qputenv("HOME", oldHome);
    qputenv("XDG_DATA_HOME", oldXdg);
    if (problem.isEmpty()) {
        // On success the folder lies under the temporary folder and exists; "said" is printed with
        // it if the check fails.
        QVERIFY2(folder.startsWith(dir.path()), qPrintable(folder + said));
        QVERIFY(QFileInfo(folder).isDir());
    } else {
        // On failure no folder is returned, and "said" carries the reason.
        QVERIFY(folder.isEmpty());
        QVERIFY2(said.contains(problem), qPrintable(said));
    }
}

QTEST_GUILESS_MAIN(tst_LogLocation)
#include "tst_loglocation.moc"
