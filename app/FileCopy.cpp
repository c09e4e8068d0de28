#include "FileCopy.h"

#include <QFile>
#include <QSaveFile>

namespace {
constexpr qint64 CopyBlock = 1 << 20;
} // namespace

std::optional<CopyFailure> CopyFileComplete(const QString &source, const QString &target)
{
    QFile in(source);
    QSaveFile out(target);
    bool ok = in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly);
    while (ok && !in.atEnd()) {
        const QByteArray block = in.read(CopyBlock);
        ok = in.error() == QFileDevice::NoError && out.write(block) == block.size();
    }
    if (ok && out.flush() && out.commit())
        return std::nullopt;
    out.cancelWriting();
    const bool reading = in.error() != QFileDevice::NoError;
    return CopyFailure{reading ? source : target, reading};
}
