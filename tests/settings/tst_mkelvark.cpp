/*
 * Tests the mKelvark settings store, which keeps its values in a REGEDIT4 text hive at
 * XDG_CONFIG_HOME/Torvelin/Kelvark.reg, and the float and text conversions used for window places.
 * init gives every test a fresh temporary config home, and cleanup removes it and puts the default
 * locale back to C. Some tests lay a hive down with writeHive and read it through GetRegSetting.
 * Others write through SaveRegSetting and then compare the exact file bytes. The environment
 * variables set once in initTestCase are what the expandable-string rows expect to find.
 */
#include "NumberText.h"
#include "RegFile.h"
#include "TestSupport.h"
#include "mKelvark.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace mKelvark;
using namespace Qt::StringLiterals;

namespace {

// The exact section line of the settings key. Tests splice it into hand-made hives and check that
// it is still present after a value is deleted.
const QByteArray KeyHeader = "[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]";

// A hive holding only the settings key with the given value lines.
QByteArray HiveWith(const QByteArray &valueLines)
{
    // The extra CRLF after the value lines leaves a blank line at the end, as in files the store
    // writes itself. The value lines must bring their own CRLF.
    return "REGEDIT4\r\n\r\n" + KeyHeader + "\r\n" + valueLines + "\r\n";
}

// Bytes as a hex list, "61,62,00".
QByteArray HexList(const QByteArray &bytes)
{
    // QByteArray::toHex with a separator gives lowercase pairs, so "110\0" becomes "31,31,30,00",
    // which is the byte list that follows hex(n): in a hive.
    return bytes.toHex(',');
}

} // namespace

// Every test runs against its own empty XDG_CONFIG_HOME.
class tst_MKelvark : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void defaultsWithoutFile_data();
    void defaultsWithoutFile();
    void roundTrip_data();
    void roundTrip();
    void firstWriteFileLayout();
    void emptyValueDeletes();
    void emptyValueWithoutFileWritesNothing();
    void namesIgnoreCase();
    void storedText_data();
    void storedText();
    void expandSz_data();
    void expandSz();
    void trueAndWahr_data();
    void trueAndWahr();
    void malformedHive_data();
    void malformedHive();
    void handWrittenFile_data();
    void handWrittenFile();
    void otherContentSurvivesWrite();
    void readOnlyHiveIsLeftAlone();
    void unusableHiveLocation();

    void floatToText_data();
    void floatToText();
    void textToFloat_data();
    void textToFloat();
    void numbersSurviveTheStore_data();
    void numbersSurviveTheStore();

private:
    // Valid only between init and cleanup, since it reads the path of the current temporary
    // directory.
    QString hivePath() const { return m_dir->path() + QStringLiteral("/Torvelin/Kelvark.reg"); }
    void writeHive(const QByteArray &text) const;

    // Replaced in init and reset in cleanup. Destroying the QTemporaryDir deletes the hive along
    // with the directory.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_MKelvark::initTestCase()
{
    // Set in this order, so they stand in this order at the end of the environment.
    qputenv("KV_TEST_A", "alpha");
    // Refers to itself, so the expansion rows can show that a reference is replaced only once and
    // does not loop.
    qputenv("KV_TEST_SELF", "<%KV_TEST_SELF%>");
    // Refers to a variable set after it. expandSz expects "%KV_TEST_EARLY%" to end as "[late]", so
    // text inserted early is still open to variables that come later.
    qputenv("KV_TEST_EARLY", "[%KV_TEST_LATE%]");
    qputenv("KV_TEST_LATE", "late");
    // Refers to a variable set before it. expandSz expects "(%KV_TEST_A%)" to stay as is, so
    // inserted text is not searched again for variables that come earlier.
    qputenv("KV_TEST_BACK", "(%KV_TEST_A%)");
}

void tst_MKelvark::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The store then creates its file under the temporary directory, which is exactly where
    // hivePath looks.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->path()));
}

void tst_MKelvark::cleanup()
{
    // readOnlyHiveIsLeftAlone strips write permission, so it is restored before the directory is
    // removed. If no hive exists, setPermissions simply returns false.
    QFile::setPermissions(hivePath(), QFile::ReadOwner | QFile::WriteOwner);
    m_dir.reset();
    // The float tests change the default locale, and later tests must not inherit it.
    QLocale::setDefault(QLocale::c());
}

void tst_MKelvark::writeHive(const QByteArray &text) const
{
    // Creates the Torvelin folder first, because a hive is written into a folder that does not yet
    // exist on a fresh config home.
    QVERIFY(QDir().mkpath(QFileInfo(hivePath()).absolutePath()));
    WriteFile(hivePath(), text);
}

void tst_MKelvark::defaultsWithoutFile_data()
{
    // Checks that the Settings table keeps the order shown below, as well as each default value.
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // In the order the window reads them.
    const QStringList rows{
        QStringLiteral("LocalColor"),       QStringLiteral("49152"),
        QStringLiteral("RemoteColor"),      QStringLiteral("12632064"),
        QStringLiteral("RemoteHost"),       QStringLiteral("mail.example.com"),
        QStringLiteral("LocalPort"),        QStringLiteral("25 - SMTP"),
        QStringLiteral("RemotePort"),       QStringLiteral("25 - SMTP"),
        QStringLiteral("AutoReConnect"),    QStringLiteral("1"),
        QStringLiteral("DecryptTls"),       QStringLiteral("0"),
        QStringLiteral("VerifyServerCert"), QStringLiteral("1"),
        QStringLiteral("HostFilter"),       QStringLiteral("1"),
        QStringLiteral("Http1Only"),        QStringLiteral("0"),
        QStringLiteral("ConnectTimeout"),   QStringLiteral("15"),
        QStringLiteral("REGKEY_WIDTH"),     QStringLiteral("9720"),
        QStringLiteral("REGKEY_HEIGHT"),    QStringLiteral("6060"),
        QStringLiteral("REGKEY_LEFT"),      QString(),
        QStringLiteral("REGKEY_TOP"),       QString(),
        QStringLiteral("REGKEY_MAXIMIZED"), QStringLiteral("0"),
    };
    // Rows hold name and default in pairs, so i / 2 is the table position: "RemoteHost" at i = 4
    // is position 2.
    for (qsizetype i = 0; i < rows.size(); i += 2) {
        QTest::newRow(qPrintable(rows[i])) << i / 2 << rows[i] << rows[i + 1];
    }
}

void tst_MKelvark::defaultsWithoutFile()
{
    QFETCH(qsizetype, position);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(QString(Settings.at(position).name), name);
    QCOMPARE(SettingDefault(name), expected);
    // No file exists, so the default passed in comes back unchanged.
    QCOMPARE(GetRegSetting(name, SettingDefault(name)), expected);
    // The caller's default wins over the table's default whenever no value is stored.
    QCOMPARE(GetRegSetting(name, QStringLiteral("given")), QStringLiteral("given"));
    // Reading alone never creates the hive.
    QVERIFY(!QFile::exists(hivePath()));
}

void tst_MKelvark::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("colour") << QStringLiteral("LocalColor") << QStringLiteral("255");
    // The lowest 32-bit signed value, stored as text and read back as text.
    QTest::newRow("negative") << QStringLiteral("RemoteColor") << QStringLiteral("-2147483648");
    QTest::newRow("host") << QStringLiteral("RemoteHost") << QStringLiteral("pop.example.org");
    QTest::newRow("port by hand") << QStringLiteral("LocalPort") << QStringLiteral("8080");
    QTest::newRow("port from list") << QStringLiteral("RemotePort") << QStringLiteral("110 - POP3");
    QTest::newRow("check box") << QStringLiteral("AutoReConnect") << QStringLiteral("0");
    QTest::newRow("decrypt TLS on") << QStringLiteral("DecryptTls") << QStringLiteral("1");
    QTest::newRow("server check off") << QStringLiteral("VerifyServerCert") << QStringLiteral("0");
    QTest::newRow("HTTP/1.1 only on") << QStringLiteral("Http1Only") << QStringLiteral("1");
    // A comma fraction is opaque text to the store and must come back unchanged.
    QTest::newRow("width") << QStringLiteral("REGKEY_WIDTH") << QStringLiteral("9720,5");
    QTest::newRow("height") << QStringLiteral("REGKEY_HEIGHT") << QStringLiteral("6060");
    QTest::newRow("left") << QStringLiteral("REGKEY_LEFT") << QStringLiteral("-120");
    QTest::newRow("top") << QStringLiteral("REGKEY_TOP") << QStringLiteral("1e+07");
    QTest::newRow("quotes and backslashes")
        << QStringLiteral("RemoteHost") << QStringLiteral("a\\\"b\\\\\" [x] = \\");
    QTest::newRow("blanks kept") << QStringLiteral("LocalPort") << QStringLiteral("  25  ");
    QTest::newRow("latin-1") << QStringLiteral("RemoteHost") << QStringLiteral("grüße.ÿ.example");
    QTest::newRow("line break") << QStringLiteral("RemoteHost") << QStringLiteral("a\r\nb\n");
    // Saved as plain text, so the percent reference is not expanded on read.
    QTest::newRow("percent") << QStringLiteral("RemoteHost") << QStringLiteral("%KV_TEST_A%");
    // 1024 characters is the longest text that reads back. storedText shows that 1025 stored bytes
    // fall back to the default.
    QTest::newRow("1024 characters")
        << QStringLiteral("RemoteHost") << QString(1024, QLatin1Char('h'));
}

void tst_MKelvark::roundTrip()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    // Values written before and after the tested one check that a save leaves its neighbours in
    // the section alone.
    SaveRegSetting(QStringLiteral("Neighbour"), QStringLiteral("before"));
    SaveRegSetting(name, value);
    SaveRegSetting(QStringLiteral("Later"), QStringLiteral("after"));
    QCOMPARE(GetRegSetting(name, QStringLiteral("default")), value);
    QCOMPARE(GetRegSetting(QStringLiteral("Neighbour"), QString()), QStringLiteral("before"));
    QCOMPARE(GetRegSetting(QStringLiteral("Later"), QString()), QStringLiteral("after"));
    // A second write replaces the value.
    SaveRegSetting(name, QStringLiteral("again"));
    QCOMPARE(GetRegSetting(name, QStringLiteral("default")), QStringLiteral("again"));
}

void tst_MKelvark::firstWriteFileLayout()
{
    SaveRegSetting(QStringLiteral("LocalColor"), QStringLiteral("49152"));
    SaveRegSetting(QStringLiteral("RemoteHost"), QStringLiteral("a\\\"b"));
    // The first write creates empty sections for the two parent keys, each followed by a blank
    // line. Values appear in write order, with the backslash and quote of a\"b escaped as a\\\"b.
    QCOMPARE(ReadFile(hivePath()), QByteArray("REGEDIT4\r\n"
                                              "\r\n"
                                              "[HKEY_CURRENT_USER\\Software]\r\n"
                                              "\r\n"
                                              "[HKEY_CURRENT_USER\\Software\\Torvelin]\r\n"
                                              "\r\n"
                                              "[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]\r\n"
                                              "\"LocalColor\"=\"49152\"\r\n"
                                              "\"RemoteHost\"=\"a\\\\\\\"b\"\r\n"
                                              "\r\n"));
    QCOMPARE(GetRegSetting(QStringLiteral("LocalColor"), QString()), QStringLiteral("49152"));
    QCOMPARE(GetRegSetting(QStringLiteral("RemoteHost"), QString()), QStringLiteral("a\\\"b"));
}

void tst_MKelvark::emptyValueDeletes()
{
    SaveRegSetting(QStringLiteral("RemoteHost"), QStringLiteral("pop.example.org"));
    SaveRegSetting(QStringLiteral("LocalPort"), QStringLiteral("110"));
    // An empty value removes the stored entry, so the read falls back to the default passed in.
    SaveRegSetting(QStringLiteral("RemoteHost"), QString());
    QCOMPARE(GetRegSetting(QStringLiteral("RemoteHost"), QStringLiteral("mail.example.com")),
             QStringLiteral("mail.example.com"));
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QString()), QStringLiteral("110"));
    QVERIFY(!ReadFile(hivePath()).contains("RemoteHost"));
    // The section itself stays even when a value is removed from it.
    QVERIFY(ReadFile(hivePath()).contains(KeyHeader));

    // Deleting what is not there changes nothing.
    const QByteArray before = ReadFile(hivePath());
    // Deleting a value that is absent leaves the file byte for byte the same.
    SaveRegSetting(QStringLiteral("RemoteHost"), QString());
    QCOMPARE(ReadFile(hivePath()), before);
}

void tst_MKelvark::emptyValueWithoutFileWritesNothing()
{
    // A delete with no hive present does not create one.
    SaveRegSetting(QStringLiteral("RemoteHost"), QString());
    QVERIFY(!QFile::exists(hivePath()));
}

void tst_MKelvark::namesIgnoreCase()
{
    SaveRegSetting(QStringLiteral("remotehost"), QStringLiteral("one"));
    // The name matches without regard to letter case, so the second save replaces the first entry
    // rather than adding another.
    SaveRegSetting(QStringLiteral("REMOTEHOST"), QStringLiteral("two"));
    QCOMPARE(GetRegSetting(QStringLiteral("RemoteHost"), QString()), QStringLiteral("two"));
    // The value keeps the spelling it was first stored with.
    QCOMPARE(ReadFile(hivePath()).toLower().count("remotehost"), 1);
    QVERIFY(ReadFile(hivePath()).contains("\"remotehost\"=\"two\""));
}

// Values as other tools may store them, each under LocalPort.
void tst_MKelvark::storedText_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("expected");
    const QString dflt = QStringLiteral("25 - SMTP");
    const QByteArray kb(1024, 'k');

    // hex(1) is plain text. One trailing zero byte is dropped, but only one: with two zeros the
    // result keeps a NUL character.
    QTest::newRow("sz one trailing zero")
        << "\"LocalPort\"=hex(1):" + HexList("110\0"_ba) << QStringLiteral("110");
    QTest::newRow("sz two trailing zeros")
        << "\"LocalPort\"=hex(1):" + HexList("110\0\0"_ba) << QStringLiteral("110") + QChar(0);
    // A value that is empty once its terminator is dropped reads as absent, giving the default.
    QTest::newRow("sz only a zero") << "\"LocalPort\"=hex(1):00"_ba << dflt;
    QTest::newRow("sz empty") << "\"LocalPort\"=\"\""_ba << dflt;
    // hex(2) text is expanded against the environment after its terminator is dropped.
    QTest::newRow("expand sz trailing zero")
        << "\"LocalPort\"=hex(2):" + HexList("%KV_TEST_A%\0"_ba) << QStringLiteral("alpha");
    QTest::newRow("1024 bytes") << "\"LocalPort\"=\"" + kb + "\"" << QString::fromLatin1(kb);
    // 1023 characters plus a terminator is 1024 bytes, still within the limit. Every 1025-byte row
    // below gives the default.
    QTest::newRow("1024 bytes with terminator")
        << "\"LocalPort\"=hex(1):" + HexList(kb.left(1023) + '\0')
        << QString::fromLatin1(kb.left(1023));
    QTest::newRow("1025 bytes") << "\"LocalPort\"=\"" + kb + "k\"" << dflt;
    QTest::newRow("1025 bytes with terminator")
        << "\"LocalPort\"=hex(1):" + HexList(kb + '\0') << dflt;
    // A dword reads as signed decimal text: 0x0000c000 is 49152, and 0xffffffff is -1.
    QTest::newRow("dword 0xC000") << "\"LocalPort\"=dword:0000c000"_ba << QStringLiteral("49152");
    QTest::newRow("dword all bits") << "\"LocalPort\"=dword:ffffffff"_ba << QStringLiteral("-1");
    QTest::newRow("dword lowest") << "\"LocalPort\"=dword:80000000"_ba
                                  << QStringLiteral("-2147483648");
    QTest::newRow("dword highest")
        << "\"LocalPort\"=dword:7FFFFFFF"_ba << QStringLiteral("2147483647");
    QTest::newRow("dword zero") << "\"LocalPort\"=dword:00000000"_ba << QStringLiteral("0");
    QTest::newRow("dword no data") << "\"LocalPort\"=hex(4):"_ba << dflt;
    // The hex(4) bytes are little-endian: 00,c0 is 0xc000, or 49152. Missing high bytes count as
    // zero.
    QTest::newRow("dword two bytes") << "\"LocalPort\"=hex(4):00,c0"_ba << QStringLiteral("49152");
    QTest::newRow("dword six bytes")
        << "\"LocalPort\"=hex(4):ff,ff,ff,ff,01,02"_ba << QStringLiteral("-1");
    QTest::newRow("dword 1025 bytes")
        << "\"LocalPort\"=hex(4):" + HexList(QByteArray(1025, '\1')) << dflt;
    // Binary, multi-string, type 0 and hex(5) data all give the default instead of being turned
    // into text.
    QTest::newRow("binary") << "\"LocalPort\"=hex:31,31,30"_ba << dflt;
    QTest::newRow("multi sz") << "\"LocalPort\"=hex(7):31,00,00"_ba << dflt;
    QTest::newRow("type 0") << "\"LocalPort\"=hex(0):31"_ba << dflt;
    QTest::newRow("big endian dword type") << "\"LocalPort\"=hex(5):00,00,c0,00"_ba << dflt;
}

void tst_MKelvark::storedText()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, expected);
    // The test's line has no line end of its own, so CRLF is added here.
    writeHive(HiveWith(line + "\r\n"));
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QStringLiteral("25 - SMTP")), expected);
}

void tst_MKelvark::expandSz_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one reference") << "%KV_TEST_A%"_ba << QStringLiteral("alpha");
    // Variable names match without regard to letter case.
    QTest::newRow("any letter case") << "x%kv_Test_a%y"_ba << QStringLiteral("xalphay");
    QTest::newRow("every occurrence")
        << "%KV_TEST_A%/%KV_TEST_A%/%kv_test_a%"_ba << QStringLiteral("alpha/alpha/alpha");
    QTest::newRow("unknown name kept") << "%KV_TEST_NONE%"_ba << QStringLiteral("%KV_TEST_NONE%");
    // KV_TEST_AB is unknown and stays as written. The name KV_TEST_A is not matched as a prefix of
    // it.
    QTest::newRow("longer name not replaced by shorter")
        << "%KV_TEST_AB%"_ba << QStringLiteral("%KV_TEST_AB%");
    QTest::newRow("refers to itself") << "%KV_TEST_SELF%-%KV_TEST_SELF%"_ba
                                      << QStringLiteral("<%KV_TEST_SELF%>-<%KV_TEST_SELF%>");
    // A percent with no closing partner is kept as literal text.
    QTest::newRow("lone percent") << "100% of %KV_TEST_A"_ba
                                  << QStringLiteral("100% of %KV_TEST_A");
    // The empty name between two percents is not a reference.
    QTest::newRow("double percent") << "%%"_ba << QStringLiteral("%%");
    QTest::newRow("inserted reference to a later variable")
        << "%KV_TEST_EARLY%"_ba << QStringLiteral("[late]");
    QTest::newRow("inserted reference to an earlier variable")
        << "%KV_TEST_BACK%"_ba << QStringLiteral("(%KV_TEST_A%)");
    QTest::newRow("no reference") << "plain"_ba << QStringLiteral("plain");
}

void tst_MKelvark::expandSz()
{
    QFETCH(QByteArray, stored);
    QFETCH(QString, expected);
    // The stored bytes carry no terminator, so expansion is checked without one.
    writeHive(HiveWith("\"RemoteHost\"=hex(2):" + HexList(stored) + "\r\n"));
    QCOMPARE(GetRegSetting(QStringLiteral("RemoteHost"), QStringLiteral("dflt")), expected);
    // A plain text value is never expanded.
    writeHive(HiveWith("\"RemoteHost\"=hex(1):" + HexList(stored) + "\r\n"));
    QCOMPARE(GetRegSetting(QStringLiteral("RemoteHost"), QStringLiteral("dflt")),
             QString::fromLatin1(stored));
}

void tst_MKelvark::trueAndWahr_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("defaultValue");
    QTest::addColumn<QString>("expected");
    // Only the exact spellings "True" and "Wahr" read back as "-1". The rows below show that other
    // letter case or a leading blank is returned unchanged.
    QTest::newRow("True") << QStringLiteral("True") << QStringLiteral("0") << QStringLiteral("-1");

    QTest::newRow("Wahr") << QStringLiteral("Wahr") << QStringLiteral("0") << QStringLiteral("-1");
    QTest::newRow("true") << QStringLiteral("true") << QStringLiteral("0")
                          << QStringLiteral("true");
    QTest::newRow("WAHR") << QStringLiteral("WAHR") << QStringLiteral("0")
                          << QStringLiteral("WAHR");
    QTest::newRow("padded") << QStringLiteral(" True") << QStringLiteral("0")
                            << QStringLiteral(" True");
    // An empty stored value is a delete, so the default is read, and the same True and Wahr
    // mapping applies to it.
    QTest::newRow("default True") << QString() << QStringLiteral("True") << QStringLiteral("-1");
    QTest::newRow("default Wahr") << QString() << QStringLiteral("Wahr") << QStringLiteral("-1");
    QTest::newRow("default False")
        << QString() << QStringLiteral("False") << QStringLiteral("False");
}

void tst_MKelvark::trueAndWahr()
{
    QFETCH(QString, stored);
    QFETCH(QString, defaultValue);
    QFETCH(QString, expected);
    SaveRegSetting(QStringLiteral("AutoReConnect"), stored);
    QCOMPARE(GetRegSetting(QStringLiteral("AutoReConnect"), defaultValue), expected);
}

void tst_MKelvark::malformedHive_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    const QString dflt = QStringLiteral("dflt");
    // Each row is written as the entire file. A row gives "dflt" unless no valid LocalPort line
    // can be found in it.
    QTest::newRow("empty file") << QByteArray() << dflt;
    QTest::newRow("header only") << "REGEDIT4"_ba << dflt;
    QTest::newRow("no header") << KeyHeader + "\r\n\"LocalPort\"=\"x\"\r\n" << dflt;
    QTest::newRow("other format") << "Windows Registry Editor Version 5.00\r\n\r\n" + KeyHeader +
                                         "\r\n\"LocalPort\"=\"x\"\r\n"
                                  << dflt;
    // The explicit length of 11 keeps the leading NUL byte and everything after it.
    QTest::newRow("binary junk") << QByteArray("\0\xff\xfe\x01[\"\\\n\r\n%", 11) << dflt;
    QTest::newRow("value before any key") << "REGEDIT4\r\n\"LocalPort\"=\"x\"\r\n"_ba << dflt;
    QTest::newRow("value in another key")
        << "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Torvelin]\r\n\"LocalPort\"=\"x\"\r\n"_ba
        << dflt;
    QTest::newRow("unterminated text") << HiveWith("\"LocalPort\"=\"abc\r\n") << dflt;
    QTest::newRow("text then junk") << HiveWith("\"LocalPort\"=\"abc\" junk\r\n") << dflt;
    QTest::newRow("unquoted name") << HiveWith("LocalPort=\"abc\"\r\n") << dflt;
    QTest::newRow("no data") << HiveWith("\"LocalPort\"=\r\n") << dflt;
    QTest::newRow("short dword") << HiveWith("\"LocalPort\"=dword:0000c0\r\n") << dflt;
    QTest::newRow("long dword") << HiveWith("\"LocalPort\"=dword:0000c0000\r\n") << dflt;
    QTest::newRow("dword not hex") << HiveWith("\"LocalPort\"=dword:0000c00g\r\n") << dflt;
    QTest::newRow("bad type") << HiveWith("\"LocalPort\"=hex(zz):41\r\n") << dflt;
    QTest::newRow("byte cut short") << HiveWith("\"LocalPort\"=hex(1):41,4\r\n") << dflt;
    QTest::newRow("list cut after comma") << HiveWith("\"LocalPort\"=hex(1):41,\r\n") << dflt;
    // The file ends right after a continuation backslash, leaving the hex list unfinished.
    QTest::newRow("cut in continuation") << HiveWith("\"LocalPort\"=hex(1):41,42,\\") << dflt;
    QTest::newRow("cut in header")
        << "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Torv"_ba << dflt;
    // The last value is still read even though the file has no final line end.
    QTest::newRow("cut after value, no line end")
        << "REGEDIT4\r\n" + KeyHeader + "\r\n\"LocalPort\"=\"abc\""_ba << QStringLiteral("abc");
    // A broken line later on does not cancel a good value that came before it.
    QTest::newRow("bad line after good one")
        << HiveWith("\"LocalPort\"=\"good\"\r\n\"LocalPort\"=dword:\r\n") << QStringLiteral("good");
    // Broken lines are skipped, and a good value after them is still found.
    QTest::newRow("good line after bad ones")
        << HiveWith("garbage\r\n\"LocalPort\"=hex:zz\r\n=\r\n\"\r\n\"LocalPort\"=\"good\"\r\n")
        << QStringLiteral("good");
}

void tst_MKelvark::malformedHive()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    writeHive(text);
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QStringLiteral("dflt")), expected);
    // The write always happens. Whether it reaches the file depends on RegFile::IsRewritable
    // accepting the original text.
    SaveRegSetting(QStringLiteral("LocalPort"), QStringLiteral("written"));
    if (!RegFile::IsRewritable(text)) {
        // A file that is no REGEDIT4 hive is not ours to replace: the write is lost.
        QCOMPARE(ReadFile(hivePath()), text);
        return;
    }
    // A write still works and the value reads back.
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QStringLiteral("dflt")),
             QStringLiteral("written"));
}

void tst_MKelvark::handWrittenFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dword") << QStringLiteral("LocalColor") << QStringLiteral("49152");
    QTest::newRow("dword as hex(4)") << QStringLiteral("RemoteColor") << QStringLiteral("-1");
    QTest::newRow("escaped text") << QStringLiteral("RemoteHost")
                                  << QStringLiteral("a \"quoted\" \\ C:\\temp");
    QTest::newRow("text with terminator") << QStringLiteral("LocalPort") << QStringLiteral("8080");
    // The hex(2) bytes spell "%kv_test_a%:25" and end with a terminator, so the value expands to
    // alpha:25.
    QTest::newRow("expandable") << QStringLiteral("RemotePort") << QStringLiteral("alpha:25");
    // A binary value is not read as text, so the default comes back.
    QTest::newRow("binary") << QStringLiteral("AutoReConnect") << QStringLiteral("dflt");
    // The hex list is wrapped over three lines as 31,32 then 33 then 34, which joins up to "1234".
    QTest::newRow("wrapped hex") << QStringLiteral("REGKEY_WIDTH") << QStringLiteral("1234");
    QTest::newRow("blanks around =") << QStringLiteral("REGKEY_HEIGHT") << QStringLiteral("5000");
    QTest::newRow("last duplicate holds")
        << QStringLiteral("REGKEY_LEFT") << QStringLiteral("second");
    QTest::newRow("second section of the key")
        << QStringLiteral("REGKEY_TOP") << QStringLiteral("77");
    // An empty name reads the @ line, which holds the unnamed value.
    QTest::newRow("empty name is the unnamed value") << QString() << QStringLiteral("unnamed");
}

void tst_MKelvark::handWrittenFile()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // The key path appears in other letter case and uses LF line ends. It also holds a comment
    // line, blanks around "=", a continuation with a blank after the backslash, a duplicate value
    // and an @ line. The key's section appears twice, with another key in between.
    writeHive("REGEDIT4\n"
              "\n"
              "; written by hand, LF line ends, names in other letter case\n"
              "[hkey_current_user\\SOFTWARE\\torvelin\\KELVARK]\n"
              "\"localcolor\"=dword:0000C000\n"
              "\"RemoteColor\"=hex(4):ff,ff,ff,ff\n"
              "\"RemoteHost\"=\"a \\\"quoted\\\" \\\\ C:\\temp\"\n"
              "\"LocalPort\"=hex(1):38,30,38,30,00\n"
              "\"RemotePort\"=hex(2):25,6b,76,5f,74,65,73,74,5f,61,25,3a,32,35,00\n"
              "\"AutoReConnect\"=hex:31\n"
              " \t\"REGKEY_WIDTH\"=hex(1):31,32,\\ \n"
              "  33,\\\n"
              "  34\n"
              "  \"REGKEY_HEIGHT\" =  \"5000\"  \n"
              "\"REGKEY_LEFT\"=\"first\"\n"
              "\"REGKEY_LEFT\"=\"second\"\n"
              "@=\"unnamed\"\n"
              "\n"
              "[HKEY_CURRENT_USER\\Software\\Other]\n"
              "\"REGKEY_TOP\"=\"other key\"\n"
              "\n"
              "[HKEY_CURRENT_USER\\Software\\Torvelin\\Kelvark]\n"
              "\"REGKEY_TOP\"=\"77\"\n");
    QCOMPARE(GetRegSetting(name, QStringLiteral("dflt")), expected);
}

void tst_MKelvark::otherContentSurvivesWrite()
{
    // Content from another program: a comment, a wrapped binary value and a line that is no value.
    // All of it must survive byte for byte.
    const QByteArray otherKey =
        "REGEDIT4\r\n"
        "\r\n"
        "; settings of another program\r\n"
        "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
        "\"Keep\"=\"me\"\r\n"
        "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\\\r\n"
        "  15,16\r\n"
        "this line is no value\r\n"
        "\r\n";
    const QByteArray lastKey = "\r\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Elsewhere]\r\n"
                               "\"LocalPort\"=\"not ours\"\r\n";
    writeHive(otherKey + KeyHeader + "\r\n" +
              "\"RemoteHost\"=\"old.example.com\"\r\n"
              "\"Other\"=dword:00000001\r\n"
              "\"LocalPort\"=\"110 - POP3\"\r\n" +
              lastKey);

    // One save replaces a value in place, one deletes a value, and one adds a new value.
    SaveRegSetting(QStringLiteral("LocalPort"), QStringLiteral("8080"));
    SaveRegSetting(QStringLiteral("RemoteHost"), QString());
    SaveRegSetting(QStringLiteral("RemotePort"), QStringLiteral("25"));

    // RemoteHost's line is gone and LocalPort keeps its position. RemotePort is added after the
    // last existing value of the section, before the blank line and the next key.
    QCOMPARE(ReadFile(hivePath()), otherKey + KeyHeader + "\r\n" +
                                       "\"Other\"=dword:00000001\r\n"
                                       "\"LocalPort\"=\"8080\"\r\n"
                                       "\"RemotePort\"=\"25\"\r\n" +
                                       lastKey);
}

void tst_MKelvark::readOnlyHiveIsLeftAlone()
{
    const QByteArray text = HiveWith("\"LocalPort\"=\"110\"\r\n\"RemoteHost\"=\"h\"\r\n");
    writeHive(text);
    // Takes away write permission so that every save below fails.
    QVERIFY(QFile::setPermissions(hivePath(), QFile::ReadOwner | QFile::ReadGroup));

    SaveRegSetting(QStringLiteral("LocalPort"), QStringLiteral("8080"));
    SaveRegSetting(QStringLiteral("RemoteHost"), QString());
    SaveRegSetting(QStringLiteral("RemotePort"), QStringLiteral("25"));

    // The file is unchanged and the old values still read back.
    QCOMPARE(ReadFile(hivePath()), text);
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QString()), QStringLiteral("110"));
    QCOMPARE(GetRegSetting(QStringLiteral("RemoteHost"), QString()), QStringLiteral("h"));
    // No temporary or backup file is left beside the hive after the failed saves.
    QCOMPARE(QDir(QFileInfo(hivePath()).absolutePath()).entryList(QDir::Files),
             QStringList{QStringLiteral("Kelvark.reg")});
}

void tst_MKelvark::unusableHiveLocation()
{
    // The hive's path is a folder: it reads as empty and is never replaced.
    QVERIFY(QDir().mkpath(hivePath()));
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QStringLiteral("dflt")),
             QStringLiteral("dflt"));
    SaveRegSetting(QStringLiteral("LocalPort"), QStringLiteral("8080"));
    SaveRegSetting(QStringLiteral("LocalPort"), QString());
    // Neither the save nor the delete has replaced the folder.
    QVERIFY(QFileInfo(hivePath()).isDir());

    // The config home is a file: no folder can be made for the hive.
    const QString file = m_dir->path() + QStringLiteral("/plain");
    QFile plain(file);
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The config home points at a regular file, so the Torvelin folder cannot be created under it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(file));
    SaveRegSetting(QStringLiteral("LocalPort"), QStringLiteral("8080"));
    QCOMPARE(GetRegSetting(QStringLiteral("LocalPort"), QStringLiteral("dflt")),
             QStringLiteral("dflt"));
    // The save has not replaced or removed the plain file.
    QVERIFY(QFileInfo(file).isFile());
}

void tst_MKelvark::floatToText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<float>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole") << QStringLiteral("C") << 9720.0F << QStringLiteral("9720");
    QTest::newRow("zero") << QStringLiteral("C") << 0.0F << QStringLiteral("0");
    QTest::newRow("negative") << QStringLiteral("C") << -120.0F << QStringLiteral("-120");
    QTest::newRow("fraction") << QStringLiteral("C") << 4860.5F << QStringLiteral("4860.5");
    QTest::newRow("shortest") << QStringLiteral("C") << 0.1F << QStringLiteral("0.1");
    // en_US would group digits with commas when formatting, but the text here has no group
    // separator.
    QTest::newRow("no group separator")
        << QStringLiteral("en_US") << 12345678.0F << QStringLiteral("12345678");
    QTest::newRow("german whole") << QStringLiteral("de_DE") << 1234567.0F
                                  << QStringLiteral("1234567");
    // German formatting uses a comma as the decimal separator.
    QTest::newRow("german fraction")
        << QStringLiteral("de_DE") << -4860.25F << QStringLiteral("-4860,25");
}

void tst_MKelvark::floatToText()
{
    QFETCH(QString, locale);
    QFETCH(float, value);
    QFETCH(QString, expected);
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(FloatToText(value), expected);
    // Each formatted text must parse back to the exact float.
    QCOMPARE(TextToFloat(expected), std::optional<float>(value));
}

void tst_MKelvark::textToFloat_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<float>>("expected");
    const std::optional<float> none;
    QTest::newRow("whole") << QStringLiteral("C") << QStringLiteral("9720")
                           << std::optional(9720.0F);
    QTest::newRow("blanks") << QStringLiteral("C") << QStringLiteral(" 6060 ")
                            << std::optional(6060.0F);
    QTest::newRow("german format")
        << QStringLiteral("de_DE") << QStringLiteral("4860,5") << std::optional(4860.5F);
    // Text with a dot still parses in a German locale.
    QTest::newRow("c format in german")
        << QStringLiteral("de_DE") << QStringLiteral("4860.5") << std::optional(4860.5F);
    QTest::newRow("exponent") << QStringLiteral("C") << QStringLiteral("1E+07")
                              << std::optional(1e7F);
    QTest::newRow("empty") << QStringLiteral("C") << QString() << none;
    QTest::newRow("word") << QStringLiteral("C") << QStringLiteral("wide") << none;
    QTest::newRow("trailing junk") << QStringLiteral("C") << QStringLiteral("12px") << none;
    // Group separators are not accepted, so "9,720" does not parse.
    QTest::newRow("group separator") << QStringLiteral("en_US") << QStringLiteral("9,720") << none;
    // 1e39 is beyond the largest float, about 3.4e38, so the result is empty.
    QTest::newRow("too large") << QStringLiteral("C") << QStringLiteral("1e39") << none;
    // NaN and infinity are refused even though they parse as numbers.
    QTest::newRow("not a number") << QStringLiteral("C") << QStringLiteral("nan") << none;
    QTest::newRow("infinite") << QStringLiteral("C") << QStringLiteral("inf") << none;
}

void tst_MKelvark::textToFloat()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(std::optional<float>, expected);
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(TextToFloat(text), expected);
}

// Window places written in any locale read back after a trip through the
// 8-bit hive: ASCII digits and "-", only the decimal separator is the user's.
void tst_MKelvark::numbersSurviveTheStore_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<float>("value");
    const QList<float> values{12000.0F, -150.0F, 4860.5F, -0.25F, 0.0F};
    for (const char *locale :
         {"ar_EG", "fa_IR", "bn_BD", "sv_SE", "fi_FI", "nb_NO", "de_DE", "en_US", "C"}) {
        for (const float value : values)
            QTest::addRow("%s %g", locale, static_cast<double>(value))
                << QString::fromLatin1(locale) << value;
    }
}

void tst_MKelvark::numbersSurviveTheStore()
{
    QFETCH(QString, locale);
    QFETCH(float, value);
    QLocale::setDefault(QLocale(locale));
    const QString written = FloatToText(value);
    const QString separator = QLocale().decimalPoint();
    for (const QChar c : written)
        QVERIFY2(c.unicode() < 0x80 || QString(c) == separator, qPrintable(written));
    // A negative value has exactly one ASCII hyphen. Zero and positive values have none.
    QCOMPARE(written.count(QLatin1Char('-')), value < 0 ? 1 : 0);

    // Saving and reading the text back through the hive must still parse to the same float.
    SaveRegSetting(u"REGKEY_LEFT"_s, written);
    QCOMPARE(TextToFloat(GetRegSetting(u"REGKEY_LEFT"_s, u"default"_s)),
             std::optional<float>(value));
}

// Runs the tests under QCoreApplication, which starts no GUI.
QTEST_GUILESS_MAIN(tst_MKelvark)
#include "tst_mkelvark.moc"
