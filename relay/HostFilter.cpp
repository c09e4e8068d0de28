#include "HostFilter.h"

#include "KvError.h"

namespace {

QByteArray Latin1Lower(const QByteArray &text)
{
    return QString::fromLatin1(text).toLower().toLatin1();
}

QByteArray TrimBlanks(const QByteArray &text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first) == ' ')
        ++first;
    while (last > first && text.at(last - 1) == ' ')
        --last;
    return text.mid(first, last - first);
}

} // namespace

std::optional<QByteArray> RejectedHost(const QByteArray &T, const QString &remoteHost,
                                       qint32 &HostPos)
{
    if (!T.contains("HTTP"))
        return std::nullopt;
    // 1-based, 0 when there is none; the retry counter goes on from here.
    HostPos = static_cast<qint32>(T.indexOf("Host:") + 1);
    if (HostPos == 0)
        return std::nullopt;
    const qsizetype E = T.indexOf('\n', HostPos - 1) + 1;
    // The header's value ends one character before the line feed, at the CR of CR LF.
    const qsizetype length = E - HostPos - 6;
    if (length < 0)
        throw KvError(ErrNo::InvalidArgument,
                      QStringLiteral("The \"Host:\" header of the request has no line end."));
    const QByteArray H = TrimBlanks(Latin1Lower(T.mid(HostPos + 4, length)));
    if (QString::fromLatin1(H) == remoteHost.toLower())
        return std::nullopt;
    return H;
}
