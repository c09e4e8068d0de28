/*
 * Checks that LogWatch, placed between a clsRTF document and an optional RtfView, keeps the
 * entries it could not write and writes them once the file takes them again. Each change between
 * failing and saving is reported once through the callback given to it. One case removes and
 * restores the log's folder, the other caps the file size with FileSizeLimit. WriteRest returns
 * false while entries are still waiting.
 */
#include "LogWatch.h"
#include "TestSupport.h"
#include "clsRTF.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// Counts what reaches the view behind the watch.
class CountingView : public RtfView {
public:
    qsizetype SelStart() const override { return 0; }
    void SetSelStart(qsizetype) override {}
    qsizetype TextLength() const override { return 0; }
    void LoadFile(const QString &) override {}
    // Each append that reaches the view is counted, whether or not it was saved to the file.
    void ShowAppend(const RtfAppend &) override { ++appends; }
    void DescribeLastEntry(const LogEntry &) override { ++described; }
    int appends = 0;
    int described = 0;
};

} // namespace

class tst_LogWatch : public QObject {
    Q_OBJECT
private slots:
    void folderRemovedAndBack();
    void fullDisk();
};

void tst_LogWatch::folderRemovedAndBack()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/Log.rtf");
    clsRTF doc;
    doc.LoadFile(path);
    CountingView view;
    QStringList said;
    // Messages from the watch are collected in "said" so the test can count them.
    LogWatch watch(doc, &view, [&said](const QString &text) { said.append(text); });

    doc.AddText(&watch, 255, "first\r\n");
    // While writing works, nothing is reported.
    QVERIFY(said.isEmpty());
    QVERIFY(QDir(folder).removeRecursively());
    doc.AddText(&watch, 255, "second\r\n");
    doc.AddText(&watch, 255, "third\r\n");
    // Told once, in the window's words, not once an entry.
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.at(0).startsWith(QStringLiteral("Protokoll nicht gespeichert: ")),
             qPrintable(said.at(0)));
    QVERIFY2(said.at(0).endsWith(QStringLiteral("Ordner nicht gefunden")), qPrintable(said.at(0)));
    // With the folder gone, the waiting entries cannot be written.
    QVERIFY(!watch.WriteRest());

    // Back: the next entry reaches the file with those that waited, and that is told too.
    QVERIFY(QDir().mkpath(folder));
    doc.AddText(&watch, 255, "fourth\r\n");
    QCOMPARE(said.size(), 2);
    // The recovery message names the log path.
    QCOMPARE(said.at(1), QStringLiteral("Protokoll wieder gespeichert: ") + path);
    QVERIFY(watch.WriteRest());
    const QByteArray file = ReadFile(path);
    for (const char *text : {"second", "third", "fourth"})
        QVERIFY2(file.contains(text), text);
    // All four entries reached the view, including the two that waited.
    QCOMPARE(view.appends, 4);
}

void tst_LogWatch::fullDisk()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Log.rtf"));
    clsRTF doc;
    doc.LoadFile(path);
    QStringList said;
    // No view here; the watch is given a null pointer.
    LogWatch watch(doc, nullptr, [&said](const QString &text) { said.append(text); });
    doc.AddText(&watch, 255, "first\r\n");
    {
        std::optional<FileSizeLimit> full;
        // While "full" holds a value, file size is capped at the current size plus 100 bytes;
        // twenty entries of over 40 bytes each go past it.
        full.emplace(rlim_t(QFileInfo(path).size() + 100));
        for (int i = 0; i < 20; ++i)
            doc.AddText(&watch, 255, "entry " + QByteArray::number(i) + ' ' + QByteArray(40, 'x'));
        // A run of failures produces one message, not one per entry.
        QCOMPARE(said.size(), 1);
        QVERIFY(!watch.WriteRest());
        // Room again: the end's last try writes what waited.
        full.reset();
        QVERIFY(watch.WriteRest());
    }
    const QByteArray file = ReadFile(path);
    QVERIFY(file.contains("entry 0 "));
    QVERIFY(file.contains("entry 19 "));
}

QTEST_GUILESS_MAIN(tst_LogWatch)
#include "tst_logwatch.moc"
