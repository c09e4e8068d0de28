/*
 * Tests the hive text format (RegFile) and the key API over it (RegKey). Each kind of value is
 * formatted to an expected first line, written through a key, and read back twice: from the same
 * key, and from a key reopened with a differently cased path and name. Other tests check that long
 * hex values wrap, that malformed lines are kept byte for byte but give no value, and that Create
 * builds parent keys while Open finds only keys that exist. They also check that a hive that
 * cannot be read or rewritten keeps its bytes. init gives every test a fresh temporary directory
 * as XDG_CONFIG_HOME, and hivePath points into it.
 */
#include "KvError.h"
#include "RegFile.h"
#include "Registry.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using Registry::RegKey;
using Registry::RegValue;

// Registers RegValue with Qt's meta-type system so it can be a QTest data column and be taken with
// QFETCH.
Q_DECLARE_METATYPE(Registry::RegValue)

// The hive file format and the registry layer over it; every test runs
// against its own empty XDG_CONFIG_HOME.
class tst_Registry : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void valueSurvivesWriteAndRead_data();
    void valueSurvivesWriteAndRead();
    void longHexWraps();
    void malformedLineKeptButIgnored_data();
    void malformedLineKeptButIgnored();

    void createMakesParents();
    void openNeedsExistingKey_data();
    void openNeedsExistingKey();
    void invalidPathIsRefused();
    void deleteMissingValueWritesNothing();
    void unreadableHiveIsNeverReplaced();
    void foreignHiveIsNeverReplaced_data();
    void foreignHiveIsNeverReplaced();

private:
    // The hive file the tests expect the registry to use under the temporary XDG_CONFIG_HOME;
    // tests read it, write it, remove it or put a folder in its place.
    QString hivePath() const { return m_dir->path() + QStringLiteral("/Torvelin/Kelvark.reg"); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Registry::init()
{
    // The directory is made before the environment points at it, so a hive left by an earlier test
    // is never seen.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->path()));
}

void tst_Registry::cleanup()
{
    // Destroying the QTemporaryDir removes it and every hive written under it.
    m_dir.reset();
}

void tst_Registry::valueSurvivesWriteAndRead_data()
{
    QTest::addColumn<RegValue>("value");
    QTest::addColumn<QByteArray>("firstLine");
    // Each row pairs a value with the first line FormatValue must give for it under the name V.
    QTest::newRow("sz") << RegValue{Registry::REG_SZ, "25 - SMTP"_ba} << "\"V\"=\"25 - SMTP\""_ba;
    QTest::newRow("sz empty") << RegValue{Registry::REG_SZ, {}} << "\"V\"=\"\""_ba;
    // Inside quotes, a double quote and a backslash are each escaped with a backslash, a trailing
    // backslash included.
    QTest::newRow("sz escapes") << RegValue{Registry::REG_SZ, "a\"b\\c\\"_ba}
                                << "\"V\"=\"a\\\"b\\\\c\\\\\""_ba;
    QTest::newRow("sz latin-1 and tab")
        << RegValue{Registry::REG_SZ, "\xe4\xff\t;[x]=@"_ba} << "\"V\"=\"\xe4\xff\t;[x]=@\""_ba;
    // String data with trailing or inner zero bytes, or with line breaks, cannot be written back
    // as quoted text, so it falls back to hex(1) with every byte listed.
    QTest::newRow("sz ending in zero")
        << RegValue{Registry::REG_SZ, "ab\0"_ba} << "\"V\"=hex(1):61,62,00"_ba;
    QTest::newRow("sz ending in two zeros")
        << RegValue{Registry::REG_SZ, "ab\0\0"_ba} << "\"V\"=hex(1):61,62,00,00"_ba;
    QTest::newRow("sz inner zero")
        << RegValue{Registry::REG_SZ, "a\0b"_ba} << "\"V\"=hex(1):61,00,62"_ba;
    QTest::newRow("sz line breaks")
        << RegValue{Registry::REG_SZ, "a\r\nb\n"_ba} << "\"V\"=hex(1):61,0d,0a,62,0a"_ba;
    // An expandable string is written as hex(2) here even though its text is printable.
    QTest::newRow("expand sz") << RegValue{Registry::REG_EXPAND_SZ, "%HOME%"_ba}
                               << "\"V\"=hex(2):25,48,4f,4d,45,25"_ba;
    QTest::newRow("binary") << RegValue{Registry::REG_BINARY, "\x00\xff"_ba}
                            << "\"V\"=hex:00,ff"_ba;
    QTest::newRow("binary empty") << RegValue{Registry::REG_BINARY, {}} << "\"V\"=hex:"_ba;
    // Four DWORD bytes are read little-endian: 00 c0 00 00 gives 0000c000.
    QTest::newRow("dword") << RegValue{Registry::REG_DWORD, "\x00\xc0\x00\x00"_ba}
                           << "\"V\"=dword:0000c000"_ba;
    // DWORD data of any length other than four cannot be written as dword: and falls back to
    // hex(4), which may be empty.
    QTest::newRow("dword no data") << RegValue{Registry::REG_DWORD, {}} << "\"V\"=hex(4):"_ba;
    QTest::newRow("dword short") << RegValue{Registry::REG_DWORD, "\x01"_ba}
                                 << "\"V\"=hex(4):01"_ba;
    // Type 0 and a type past the named ones are written as hex(n), with n in lower-case hex.
    QTest::newRow("type 0") << RegValue{0, "x"_ba} << "\"V\"=hex(0):78"_ba;
    QTest::newRow("large type") << RegValue{0xffff0011U, "x"_ba} << "\"V\"=hex(ffff0011):78"_ba;
}

void tst_Registry::valueSurvivesWriteAndRead()
{
    QFETCH(RegValue, value);
    QFETCH(QByteArray, firstLine);
    QCOMPARE(RegFile::FormatValue(QStringLiteral("V"), value).first(), firstLine);

    const RegKey key = RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("Software\\T"));
    key.SetValue(QStringLiteral("V"), value);
    // A second value after V shows that reading V back neither swallows nor damages the entry that
    // follows it.
    key.SetValue(QStringLiteral("Next"), {Registry::REG_SZ, "n"_ba});
    QCOMPARE(key.QueryValue(QStringLiteral("V")), std::optional(value));

    // A key opened afresh reads the same from the file.
    const auto reopened = RegKey::Open(Registry::HKEY_CURRENT_USER, QStringLiteral("SOFTWARE\\t"));
    QVERIFY(reopened);
    // The path and the value name differ in case from those written, so lookups ignore case.
    QCOMPARE(reopened->QueryValue(QStringLiteral("v")), std::optional(value));
    QCOMPARE(reopened->QueryValue(QStringLiteral("Next")),
             std::optional(RegValue{Registry::REG_SZ, "n"_ba}));
}

void tst_Registry::longHexWraps()
{
    QByteArray data;
    // 300 bytes, with i past 255 wrapping round in the char cast, are far more than fit on one
    // 80-column line.
    for (int i = 0; i < 300; ++i) {
        data += static_cast<char>(i);
    }
    const RegValue value{Registry::REG_EXPAND_SZ, data};
    const QByteArrayList lines = RegFile::FormatValue(QStringLiteral("Long"), value);
    QVERIFY(lines.size() > 1);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Every line is at most 80 bytes. Every line but the last ends in a comma and a backslash
        // to continue. Every line but the first is indented by two spaces.
        QVERIFY2(lines[i].size() <= 80, lines[i].constData());
        QCOMPARE(lines[i].endsWith(",\\"), i + 1 < lines.size());
        QCOMPARE(lines[i].startsWith("  "), i > 0);
    }
    // A name too long for its first line still wraps cleanly.
    const QString longName(100, QLatin1Char('n'));
    const QByteArrayList longNameLines = RegFile::FormatValue(longName, value);
    // With a 100-character name, not one byte fits on the first line, so that line ends right
    // after the type prefix.
    QVERIFY(longNameLines.first().endsWith("hex(2):\\"));

    // A hive built by hand and passed through Format and Parse shows that wrapped lines are joined
    // again on reading.
    RegFile::Hive hive;
    hive.sections.append({QStringLiteral("HKEY_CURRENT_USER\\K"), {}, {}});
    hive.sections.first().entries.append({QStringLiteral("Long"), value, {}});
    hive.sections.first().entries.append({longName, value, {}});
    const RegFile::Hive read = RegFile::Parse(RegFile::Format(hive));
    QCOMPARE(read.sections.size(), 1);
    QCOMPARE(read.sections.first().entries.size(), 2);
    QCOMPARE(read.sections.first().entries[0].value, value);
    // Parse fills name only for an entry it understood, so a set name here means the long-name
    // line was read as a value.
    QCOMPARE(read.sections.first().entries[1].name, std::optional(longName));
    QCOMPARE(read.sections.first().entries[1].value, value);
}

void tst_Registry::malformedLineKeptButIgnored_data()
{
    QTest::addColumn<QByteArray>("line");
    // Each row is one line that Parse must not take as a value.
    QTest::newRow("no name") << "=\"x\""_ba;
    QTest::newRow("unquoted name") << "V=\"x\""_ba;
    QTest::newRow("no equals") << "\"V\" \"x\""_ba;
    QTest::newRow("unterminated") << "\"V\"=\"x"_ba;
    QTest::newRow("junk after text") << "\"V\"=\"x\"y"_ba;
    // A delete marker is not read as a value either.
    QTest::newRow("delete marker") << "\"V\"=-"_ba;
    QTest::newRow("dword 0x") << "\"V\"=dword:0x00c000"_ba;
    QTest::newRow("dword signed") << "\"V\"=dword:-0000001"_ba;
    QTest::newRow("hex three digits") << "\"V\"=hex:012"_ba;
    QTest::newRow("hex blank item") << "\"V\"=hex:01,,02"_ba;
    QTest::newRow("hex sign") << "\"V\"=hex:+1"_ba;
    QTest::newRow("type unclosed") << "\"V\"=hex(1:41"_ba;
    QTest::newRow("type empty") << "\"V\"=hex():41"_ba;
    // Nine hex digits cannot fit a 32-bit type.
    QTest::newRow("type too long") << "\"V\"=hex(100000000):41"_ba;
    // A continuation with no line after it leaves the value unfinished.
    QTest::newRow("continuation at end") << "\"V\"=hex:41,\\"_ba;
    QTest::newRow("comment") << "; \"V\"=\"x\""_ba;
}

void tst_Registry::malformedLineKeptButIgnored()
{
    QFETCH(QByteArray, line);
    // The line sits in an otherwise valid hive, so only the line itself can be at fault.
    const QByteArray text = "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n" + line + "\r\n";
    const RegFile::Hive hive = RegFile::Parse(text);
    QCOMPARE(hive.sections.size(), 1);
    QCOMPARE(hive.sections.first().entries.size(), 1);
    // The line is kept as an entry with no name, so no value is read from it.
    QVERIFY(!hive.sections.first().entries.first().name);
    // Format reproduces the input exactly, so rewriting a hive keeps such lines byte for byte.
    QCOMPARE(RegFile::Format(hive), text);
}

void tst_Registry::createMakesParents()
{
    // Leading and trailing backslashes are dropped, and every parent of A\B\C is made along with
    // it.
    RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("\\A\\B\\C\\"));
    for (const QString &path :
         {QStringLiteral("A"), QStringLiteral("a\\b"), QStringLiteral("A\\B\\C"), QString()}) {
        // Case is ignored, and the empty path opens the root itself.
        QVERIFY2(RegKey::Open(Registry::HKEY_CURRENT_USER, path), qPrintable(path));
    }
    QVERIFY(!RegKey::Open(Registry::HKEY_CURRENT_USER, QStringLiteral("A\\B\\C\\D")));

    // Creating what exists leaves the file as it is.
    const QByteArray before = ReadFile(hivePath());
    // A differing case still matches the existing key, so nothing is written and the file keeps
    // its bytes.
    RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("a\\B"));
    QCOMPARE(ReadFile(hivePath()), before);
}

void tst_Registry::openNeedsExistingKey_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");
    // A hive with one section and no values.
    const QByteArray hive = "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]\r\n"_ba;
    QTest::newRow("the key") << hive << QStringLiteral("Software\\Torvelin\\Kelvark") << true;
    // A parent of a section counts as existing even though it has no section of its own.
    QTest::newRow("a key above it") << hive << QStringLiteral("Software\\Torvelin") << true;
    QTest::newRow("a key below it")
        << hive << QStringLiteral("Software\\Torvelin\\Kelvark\\X") << false;
    QTest::newRow("a longer name")
        << hive << QStringLiteral("Software\\Torvelin\\Kelvarks") << false;
    // Paths match by whole components, never by string prefix.
    QTest::newRow("a prefix of a name") << hive << QStringLiteral("Software\\Torv") << false;
    // A section under another root gives HKEY_CURRENT_USER nothing.
    QTest::newRow("another root") << "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n"_ba
                                  << QStringLiteral("Software") << false;
    // An empty text means no file is written at all.
    QTest::newRow("no file") << QByteArray() << QStringLiteral("Software") << false;
}

void tst_Registry::openNeedsExistingKey()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, path);
    QFETCH(bool, exists);
    if (!text.isEmpty()) {
        // WriteFile needs the hive's folder to exist first.
        QVERIFY(QDir().mkpath(QFileInfo(hivePath()).absolutePath()));
        WriteFile(hivePath(), text);
    }
    QCOMPARE(RegKey::Open(Registry::HKEY_CURRENT_USER, path).has_value(), exists);
}

void tst_Registry::invalidPathIsRefused()
{
    // An empty component, a line break and a character outside Latin-1 each make a path invalid.
    for (const QString &path :
         {QStringLiteral("A\\\\B"), QStringLiteral("A\nB"), QStringLiteral("A\\\u20ac")}) {
        QVERIFY(!RegKey::Open(Registry::HKEY_CURRENT_USER, path));
        // Open only reports that no key was found, while Create throws a KvError numbered
        // InvalidArgument.
        QCOMPARE(ErrorOf([&] { RegKey::Create(Registry::HKEY_CURRENT_USER, path); }).Number(),
                 ErrNo::InvalidArgument);
    }
    const RegKey key = RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("K"));
    // Value names face the same rule, and a refused SetValue stores nothing.
    for (const QString &name : {QStringLiteral("a\nb"), QStringLiteral("\u20ac")}) {
        QCOMPARE(ErrorOf([&] {
                     key.SetValue(name, {Registry::REG_SZ, {}});
                 }).Number(),
                 ErrNo::InvalidArgument);
        QVERIFY(!key.QueryValue(name));
    }
}

void tst_Registry::deleteMissingValueWritesNothing()
{
    const RegKey key = RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("K"));
    key.SetValue(QStringLiteral("V"), {Registry::REG_SZ, "x"_ba});
    // The hive is removed behind the open key's back.
    QVERIFY(QFile::remove(hivePath()));
    // Deleting a value that the file no longer holds must not create the file again.
    key.DeleteValue(QStringLiteral("V"));
    QVERIFY(!QFile::exists(hivePath()));
}

void tst_Registry::unreadableHiveIsNeverReplaced()
{
    // A folder where the hive should be cannot be read as a file.
    QVERIFY(QDir().mkpath(hivePath()));
    // Reading an unreadable hive finds no key instead of failing.
    QVERIFY(!RegKey::Open(Registry::HKEY_CURRENT_USER, QStringLiteral("K")));
    // Create reports ERROR_CANTREAD instead of writing a new hive over the folder.
    QCOMPARE(
        ErrorOf([] { RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("K")); }).Number(),
        Registry::ERROR_CANTREAD);
    QVERIFY(QFileInfo(hivePath()).isDir());
}

void tst_Registry::foreignHiveIsNeverReplaced_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("rewritable");
    // An empty file, blank lines, or a REGEDIT4 header with LF endings or blanks around it can be
    // rewritten.
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("blank lines") << "\r\n \r\n"_ba << true;
    QTest::newRow("REGEDIT4, LF ends") << "REGEDIT4\n"_ba << true;
    QTest::newRow("REGEDIT4 and blanks") << " REGEDIT4 \r\n"_ba << true;
    // Any other header, UTF-16 bytes, a header that is not on the first line, or plain text
    // cannot.
    QTest::newRow("newer export format")
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n"_ba << false;
    QTest::newRow("UTF-16 export") << "\xff\xfeW\0i\0n\0"_ba << false;
    QTest::newRow("header not first") << "\r\nREGEDIT4\r\n"_ba << false;
    QTest::newRow("text") << "some notes"_ba << false;
}

// A file that is there but is no hive this format can rewrite keeps its bytes;
// a change fails as for an unreadable file, and reads find nothing.
void tst_Registry::foreignHiveIsNeverReplaced()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, rewritable);
    QCOMPARE(RegFile::IsRewritable(text), rewritable);
    QVERIFY(QDir().mkpath(QFileInfo(hivePath()).path()));
    WriteFile(hivePath(), text);

    // Create and SetValue run in one call, so the error taken is the first one thrown by either.
    const KvError error = ErrorOf([] {
        const RegKey key = RegKey::Create(Registry::HKEY_CURRENT_USER, QStringLiteral("K"));
        key.SetValue(QStringLiteral("V"), {Registry::REG_SZ, "x"_ba});
    });
    if (rewritable) {
        // ErrorOf gives number 0 when nothing was thrown.
        QCOMPARE(error.Number(), 0);
        const auto key = RegKey::Open(Registry::HKEY_CURRENT_USER, QStringLiteral("K"));
        QVERIFY(key);
        QCOMPARE(key->QueryValue(QStringLiteral("V"))->data, "x"_ba);
    } else {
        QCOMPARE(error.Number(), Registry::ERROR_CANTREAD);
        // The foreign file keeps every byte it had.
        QCOMPARE(ReadFile(hivePath()), text);
    }
}

QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_registry.moc"
