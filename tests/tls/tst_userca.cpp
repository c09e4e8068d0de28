/*
 * Tests UserCa against temporary folders: a CA is made on first use with private file modes and
 * loaded unchanged afterwards, and three instances created at once end up with one CA. Damaged or
 * missing files must give a CaFiles error naming the file and leave every file as found. Leaves
 * must be made per host name or IP address with a single subject alternative name, cached, and
 * signed for the shared leaf key. Mode and Verifies are local helpers that read permission bits
 * and check a leaf against the CA alone.
 */
#include "KvError.h"
#include "TestSupport.h"
#include "TlsErrors.h"
#include "UserCa.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

// Returns only the permission bits, or 0 when stat fails, so a missing file never matches an
// expected mode such as 0600.
mode_t Mode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

// True when leaf verifies against the CA alone for the host name or IP address.
bool Verifies(X509 *ca, X509 *leaf, const QByteArray &name)
{
    // The store holds just this CA, so a leaf passes only if this CA signed it.
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1)
        X509_VERIFY_PARAM_set1_host(param, name.constData(), 0);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

} // namespace

class tst_UserCa : public QObject {
    Q_OBJECT
private slots:
    void createdOnFirstUseThenLoaded();
    void instancesStartingTogetherShareOneCa();
    void defaultFolderFollowsXdg();
    void damagedFilesAreReportedAndKept_data();
    void damagedFilesAreReportedAndKept();
    void leafPerName_data();
    void leafPerName();
    void leavesAreCached();
    void savesTheCertificateOnly();
};

void tst_UserCa::createdOnFirstUseThenLoaded()
{
    QTemporaryDir dir;
    // Neither this folder nor its parent exists yet, so the constructor has to make the whole
    // path.
    const QString folder = dir.path() + QStringLiteral("/Torvelin/Kelvark");
    QByteArray pem;
    {
        UserCa ca(folder);
        QCOMPARE(ca.CertificatePath(), folder + QStringLiteral("/Kelvark-CA.pem"));
        // The key must be readable by the owner alone; the certificate only has to stay writable
        // by the owner.
        QCOMPARE(Mode(ca.KeyPath()), mode_t(0600));
        QVERIFY((Mode(ca.CertificatePath()) & 0200) != 0);
        pem = ReadFile(ca.CertificatePath());
        QCOMPARE(ca.CertificatePem(), pem);
        QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(ReadFile(ca.KeyPath()).contains("PRIVATE KEY"));
        QCOMPARE(X509_check_ca(ca.Certificate()), 1);
        // No temporary file is left beside them.
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    }
    // A second instance on the same folder must load rather than regenerate: same PEM, and its key
    // must still sign leaves that chain to that certificate.
    UserCa again(folder);
    QCOMPARE(again.CertificatePem(), pem);
    QVERIFY(Verifies(again.Certificate(), again.Leaf("host.example"), "host.example"));
}

// Instances that find no CA at the same moment end with one CA between them:
// each may use it, and the files on disk belong together.
void tst_UserCa::instancesStartingTogetherShareOneCa()
{
    // The race between instances does not show on every run, so the trial repeats on a fresh
    // folder each time.
    for (int trial = 0; trial < 20; ++trial) {
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/Torvelin/Kelvark");
        // Each thread waits here until all three have arrived, so the constructors start as close
        // together as possible.
        std::latch start(3);
        std::vector<std::unique_ptr<UserCa>> cas(3);
        std::vector<QString> failures(3);
        std::vector<std::thread> instances;
        for (std::size_t n = 0; n < cas.size(); ++n) {
            instances.emplace_back([&, n] {
                start.arrive_and_wait();
                try {
                    cas[n] = std::make_unique<UserCa>(folder);
                } catch (const KvError &failure) {
                    failures[n] = failure.Description();
                }
            });
        }
        for (std::thread &instance : instances)
            instance.join();
        for (std::size_t n = 0; n < cas.size(); ++n) {
            // A null instance fails the trial and prints the KvError message that thread caught.
            QVERIFY2(cas[n], qPrintable(failures[n]));
            QCOMPARE(X509_cmp(cas[n]->Certificate(), cas.front()->Certificate()), 0);
            QVERIFY(
                Verifies(cas.front()->Certificate(), cas[n]->Leaf("host.example"), "host.example"));
        }
        QCOMPARE(Mode(cas.front()->KeyPath()), mode_t(0600));
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
        // An instance created afterwards must find the same CA the racing instances settled on.
        const UserCa later(folder);
        QCOMPARE(later.CertificatePem(), cas.front()->CertificatePem());
    }
}

void tst_UserCa::defaultFolderFollowsXdg()
{
    QTemporaryDir dir;
    // The old value is put back before the comparison, because a failing QCOMPARE returns at once
    // and would otherwise leave the variable changed.
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    const QString folder = UserCa::DefaultFolder();
    qputenv("XDG_DATA_HOME", old);
    QCOMPARE(folder, dir.path() + QStringLiteral("/Torvelin/Kelvark"));
}

void tst_UserCa::damagedFilesAreReportedAndKept_data()
{
    QTest::addColumn<QByteArray>("certificate"); // "*" keeps the good one, "" removes it
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("named"); // the file the message names
    QTest::newRow("certificate garbage")
        << QByteArray("garbage\n") << QByteArray("*") << QStringLiteral("Kelvark-CA.pem");
    QTest::newRow("certificate cut short") << QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n")
                                           << QByteArray("*") << QStringLiteral("Kelvark-CA.pem");
    QTest::newRow("key garbage") << QByteArray("*") << QByteArray("\0\1\2", 3)
                                 << QStringLiteral("Kelvark-CA-key.pem");
    QTest::newRow("key missing") << QByteArray("*") << QByteArray()
                                 << QStringLiteral("Kelvark-CA-key.pem");
    QTest::newRow("certificate missing")
        << QByteArray() << QByteArray("*") << QStringLiteral("Kelvark-CA.pem");
    // "other" is replaced in the test by the key file of a separate, freshly made CA, so the key
    // is well formed but does not match the certificate.
    QTest::newRow("key of another CA")
        << QByteArray("*") << QByteArray("other") << QStringLiteral("Kelvark-CA-key.pem");
    QTest::newRow("empty certificate file")
        << QByteArray("\n") << QByteArray("*") << QStringLiteral("Kelvark-CA.pem");
}

// A damaged CA is a clear error naming the file; nothing the user has is
// replaced, so a CA the user's programs trust is never lost silently.
void tst_UserCa::damagedFilesAreReportedAndKept()
{
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArray, key);
    QFETCH(QString, named);
    QTemporaryDir dir;
    const QString folder = dir.path();
    QString certPath;
    QString keyPath;
    {
        // A good pair is made first; the row then damages one of the two files.
        UserCa made(folder);
        certPath = made.CertificatePath();
        keyPath = made.KeyPath();
    }
    if (key == "other") {
        QTemporaryDir otherDir;
        UserCa other(otherDir.path());
        key = ReadFile(other.KeyPath());
    }
    // An empty value removes the file, "*" leaves the good one, and anything else overwrites it.
    for (const auto &[path, bytes] : {std::pair{certPath, certificate}, {keyPath, key}}) {
        if (bytes.isEmpty())
            QVERIFY(QFile::remove(path));
        else if (bytes != "*")
            WriteFile(path, bytes);
    }
    // Snapshots taken after the damage show whether loading rewrote anything.
    const QByteArray certBefore = ReadFile(certPath);
    const QByteArray keyBefore = ReadFile(keyPath);

    const KvError failure = ErrorOf([&] { UserCa loaded(folder); });
    QCOMPARE(failure.Number(), TlsErrNo::CaFiles);
    QVERIFY2(failure.Description().contains(named), qPrintable(failure.Description()));
    QCOMPARE(ReadFile(certPath), certBefore);
    QCOMPARE(ReadFile(keyPath), keyBefore);
    // A missing file must stay missing: loading does not recreate either half.
    QCOMPARE(QFile::exists(certPath), !certificate.isEmpty());
    QCOMPARE(QFile::exists(keyPath), !key.isEmpty());
}

void tst_UserCa::leafPerName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("sanType");
    QTest::newRow("host name") << QByteArray("mail.example.com") << GEN_DNS;
    QTest::newRow("IPv4 address") << QByteArray("127.0.0.1") << GEN_IPADD;
    QTest::newRow("IPv6 address") << QByteArray("::1") << GEN_IPADD;
    // The 78-character name goes past the 64-character X.509 limit on a common name, yet must
    // still give a leaf for that exact name.
    QTest::newRow("name over 64 characters") << QByteArray(70, 'a') + ".example" << GEN_DNS;
    // The comma must not split the text into two names, which is why the test also checks that the
    // leaf does not verify for "b.example".
    QTest::newRow("name with a comma") << QByteArray("a,DNS:b.example") << GEN_DNS;
}

// A leaf names exactly its host name or IP address, verifies against the CA
// for it (and for nothing else), and is made for the one shared leaf key.
void tst_UserCa::leafPerName()
{
    QFETCH(QByteArray, name);
    QFETCH(int, sanType);
    QTemporaryDir dir;
    UserCa ca(dir.path());
    X509 *leaf = ca.Leaf(name);
    QVERIFY(leaf);
    QVERIFY(Verifies(ca.Certificate(), leaf, name));
    QVERIFY(!Verifies(ca.Certificate(), leaf, "other.example"));
    QVERIFY(!Verifies(ca.Certificate(), leaf, "b.example"));
    // Every leaf is issued for the one shared leaf key, whatever its name.
    QCOMPARE(X509_check_private_key(leaf, ca.LeafKey()), 1);
    QCOMPARE(X509_check_ca(leaf), 0);

    // Decodes the subject alternative names; there must be exactly one entry, of the type the row
    // expects.
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    QVERIFY(names);
    QCOMPARE(sk_GENERAL_NAME_num(names), 1);
    QCOMPARE(sk_GENERAL_NAME_value(names, 0)->type, sanType);
    GENERAL_NAMES_free(names);
}

void tst_UserCa::leavesAreCached()
{
    QTemporaryDir dir;
    UserCa ca(dir.path());
    // Returned pointers are compared, so a cached leaf comes back as the same object.
    X509 *first = ca.Leaf("www.example.com");
    QCOMPARE(ca.Leaf("www.example.com"), first);
    // A name differing only in letter case gets the same cached leaf.
    QCOMPARE(ca.Leaf("WWW.Example.COM"), first);
    QVERIFY(ca.Leaf("other.example.com") != first);
    QCOMPARE(X509_check_private_key(ca.Leaf("other.example.com"), ca.LeafKey()), 1);
}

void tst_UserCa::savesTheCertificateOnly()
{
    QTemporaryDir dir;
    UserCa ca(dir.path() + QStringLiteral("/ca"));
    const QString target = dir.path() + QStringLiteral("/saved.crt");
    // The target already exists, so saving must overwrite it.
    WriteFile(target, "old content");
    ca.SaveCertificate(target);
    QCOMPARE(ReadFile(target), ReadFile(ca.CertificatePath()));
    QVERIFY(!ReadFile(target).contains("PRIVATE"));

    // A target whose folder does not exist must give the same CaFiles error number as damaged CA
    // files.
    const KvError failure =
        ErrorOf([&] { ca.SaveCertificate(dir.path() + QStringLiteral("/no/such/folder/x.pem")); });
    QCOMPARE(failure.Number(), TlsErrNo::CaFiles);
}

QTEST_GUILESS_MAIN(tst_UserCa)
#include "tst_userca.moc"
