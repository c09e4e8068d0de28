#include "mKelvark.h"

#include "KvError.h"
#include "Registry.h"

#include <QByteArrayList>

#include <unistd.h>

using Registry::RegKey;

namespace mKelvark {
namespace {

// Longer data than this does not fit the read buffer and reads as empty.
constexpr qsizetype MaxDataBytes = 1024;

// The process's environment entries in the order the environment lists them
// (Qt's copy of the environment is sorted by name, which would change the
// result when one variable's value refers to another).
QByteArrayList EnvironmentEntries()
{
    QByteArrayList entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        entries << QByteArray(*entry);
    }
    return entries;
}

// Replaces every %NAME% reference, letter case ignored, one variable at a time
// in the environment's order. The search goes on after each inserted value, so
// a value that holds its own reference is inserted once and the loop ends.
QString ExpandEnvironment(QString text)
{
    for (const QByteArray &entry : EnvironmentEntries()) {
        const qsizetype equals = entry.indexOf('=');
        if (entry.isEmpty() || equals < 0) {
            break;
        }
        if (equals == 0) {
            continue; // "%%" names no variable
        }
        const QString reference =
            QLatin1Char('%') + QString::fromLatin1(entry.left(equals)) + QLatin1Char('%');
        const QString value = QString::fromLatin1(entry.mid(equals + 1));
        qsizetype at = text.indexOf(reference, 0, Qt::CaseInsensitive);
        while (at >= 0) {
            text.replace(at, reference.size(), value);
            at = text.indexOf(reference, at + value.size(), Qt::CaseInsensitive);
        }
    }
    return text;
}

// Four little-endian bytes as a signed 32-bit number in decimal.
QString DwordText(const QByteArray &data)
{
    quint32 number = 0;
    for (qsizetype i = 3; i >= 0; --i) {
        number = (number << 8) | static_cast<uchar>(data[i]);
    }
    return QString::number(static_cast<qint32>(number));
}

} // namespace

QString RegReadValue(Registry::RootKey rootKey, const QString &keyPath, const QString &valueName)
{
    const auto key = RegKey::Open(rootKey, keyPath);
    const auto value = key ? key->QueryValue(valueName) : std::nullopt;
    if (!value || value->data.isEmpty() || value->data.size() > MaxDataBytes) {
        return {};
    }
    switch (value->type) {
    case Registry::REG_DWORD:
        // Fewer than four bytes are read as if the missing high bytes were zero.
        return DwordText(value->data.left(4).leftJustified(4, '\0'));
    case Registry::REG_SZ:
    case Registry::REG_EXPAND_SZ: {
        QByteArray data = value->data;
        if (data.endsWith('\0')) {
            data.chop(1); // the terminator another tool may have stored
        }
        const QString text = QString::fromLatin1(data);
        return value->type == Registry::REG_SZ ? text : ExpandEnvironment(text);
    }
    default:
        return {};
    }
}

void RegWriteValue(Registry::RootKey rootKey, const QString &keyPath, const QString &valueName,
                   const QString &data, quint32 valueType)
{
    try {
        RegKey::Create(rootKey, keyPath).SetValue(valueName, {valueType, data.toLatin1()});
    } catch (const KvError &) {
        // The store reports no failures: this one value is lost.
    }
}

QString GetRegSetting(const QString &name, const QString &defaultValue)
{
    QString text = RegReadValue(Registry::HKEY_CURRENT_USER, SettingsKey, name);
    if (text.isEmpty()) {
        text = defaultValue;
    }
    if (text == QLatin1String("True") || text == QLatin1String("Wahr")) {
        text = QStringLiteral("-1");
    }
    return text;
}

void SaveRegSetting(const QString &name, const QString &value)
{
    if (!value.isEmpty()) {
        RegWriteValue(Registry::HKEY_CURRENT_USER, SettingsKey, name, value, Registry::REG_SZ);
        return;
    }
    const auto key = RegKey::Open(Registry::HKEY_CURRENT_USER, SettingsKey);
    try {
        if (key) {
            key->DeleteValue(name);
        }
    } catch (const KvError &) {
        // The store reports no failures: the stored value stays.
    }
}

QString SettingDefault(const QString &name)
{
    for (const Setting &setting : Settings) {
        if (setting.name == name) {
            return setting.defaultValue;
        }
    }
    return {};
}

} // namespace mKelvark
