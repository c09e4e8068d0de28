#pragma once

#include "OpenSslPtr.h"

#include <QByteArray>
#include <QString>

#include <map>

// The user's own certificate authority: a certificate and its key in a folder
// of the user's, created on first use and loaded afterwards, and the leaf
// certificates it issues in memory, one per server name, all for one shared
// leaf key. The key file is readable by the user only from its creation on;
// neither key is ever logged. Failures throw KvError (TlsErrNo::CaFiles).
class UserCa {
public:
    // The CA in folder, which is made when it is missing. Files that exist
    // are only ever read: a damaged one is an error, never replaced.
    explicit UserCa(const QString &folder);

    // $XDG_DATA_HOME/Torvelin/Kelvark (default ~/.local/share/Torvelin/Kelvark).
    static QString DefaultFolder();
    static QString CertificateFileName() { return QStringLiteral("Kelvark-CA.pem"); }
    static QString KeyFileName() { return QStringLiteral("Kelvark-CA-key.pem"); }

    QString CertificatePath() const { return m_folder + QLatin1Char('/') + CertificateFileName(); }
    QString KeyPath() const { return m_folder + QLatin1Char('/') + KeyFileName(); }
    X509 *Certificate() const { return m_cert.get(); }
    // The CA certificate in PEM form, as a user installs it into a trust store.
    QByteArray CertificatePem() const;
    // Writes the CA certificate (never its key) to path, replacing the file there.
    void SaveCertificate(const QString &path) const;

    // A certificate for name, a host name or an IP address, signed by the CA
    // for LeafKey(); issued once per name and then taken from the cache.
    X509 *Leaf(const QByteArray &name);
    EVP_PKEY *LeafKey() const { return m_leafKey.get(); }

private:
    void Create();
    void Load();

    QString m_folder;
    X509Ptr m_cert;
    EvpPkeyPtr m_key;
    EvpPkeyPtr m_leafKey;
    std::map<QByteArray, X509Ptr> m_leaves; // by lower-case name
};
