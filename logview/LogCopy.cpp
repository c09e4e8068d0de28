#include "LogCopy.h"

#include "HexDump.h"
#include "ShownLog.h"
#include "ShownText.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>

namespace {
// Characters that one step gathers: a few milliseconds of work.
constexpr qint64 StepChars = 1 << 20;
// A hex dump line holds 16 bytes in 79 characters.
constexpr qint64 HexLineChars = 79;

// How many bytes at the end of bytes belong to a UTF-8 sequence that the next
// bytes may still complete: the bytes from its lead byte on.
qsizetype OpenUtf8(QByteArrayView bytes)
{
    if (Utf8Missing(bytes) == 0)
        return 0;
    qsizetype held = 1;
    while (held < bytes.size() && (static_cast<uchar>(bytes[bytes.size() - held]) & 0xC0) == 0x80)
        ++held;
    return held;
}
} // namespace

LogCopy::LogCopy(ShownLog &log, QObject *parent) : QObject(parent), m_log(log)
{
    // The whole file, indexed meanwhile, is shown instead of the preview that
    // the stretch was taken in.
    connect(&m_log, &ShownLog::Switched, this, [this](qint64, qint64 charShift) {
        if (m_toEnd)
            return; // the whole text, from its start
        m_from += charShift;
        m_at += charShift;
        m_to += charShift;
    });
    connect(&m_task, &StepTask::Progress, this, &LogCopy::Progress);
    connect(&m_task, &StepTask::Finished, this, [this](bool done) {
        if (done) {
            // The clipboard keeps the bytes; a reader that asks for text gets
            // them decoded then.
            auto *data = new QMimeData;
            data->setData(QStringLiteral("text/plain"), m_gathered);
            QGuiApplication::clipboard()->setMimeData(data);
        }
        m_gathered = QByteArray();
        m_pending = QByteArray();
        emit Finished(done);
    });
}

void LogCopy::Start(qint64 from, qint64 to, Form form)
{
    Begin(from, to, form, false);
}

void LogCopy::StartAll()
{
    Begin(0, m_log.Length(), Form::Text, m_log.Indexing());
}

void LogCopy::Begin(qint64 from, qint64 to, Form form, bool toEnd)
{
    m_task.Stop();
    m_toEnd = m_indexedFirst = toEnd;
    m_form = form;
    m_from = m_at = std::clamp<qint64>(from, 0, m_log.Length());
    m_to = std::clamp<qint64>(to, m_from, m_log.Length());
    m_gathered = QByteArray();
    m_pending = QByteArray();
    m_dumped = 0;
    if (form == Form::Hex)
        m_gathered.reserve(static_cast<qsizetype>((m_to - m_from + 15) / 16 * HexLineChars));
    else
        m_gathered.reserve(static_cast<qsizetype>(m_to - m_from));
    m_task.Start([this] { return Step(); }, [this] { return Percent(); });
}

void LogCopy::Cancel()
{
    m_task.Cancel();
}

int LogCopy::Percent() const
{
    // Indexing what was left counts as the first half of the work.
    if (m_toEnd)
        return m_log.IndexedPercent() / 2;
    const int done =
        m_to > m_from ? static_cast<int>(100 * (m_at - m_from) / (m_to - m_from)) : 100;
    return m_indexedFirst ? 50 + done / 2 : done;
}

bool LogCopy::Step()
{
    if (m_toEnd) {
        if (m_log.IndexMore())
            return false;
        m_to = m_log.Length();
        m_toEnd = false;
    }
    const qint64 end = std::min(m_to, m_at + StepChars);
    const bool text = m_form == Form::Text;
    const QByteArray bytes = text ? m_log.PlainBytes(m_at, end) : m_log.Bytes(m_at, end);
    // A file that got shorter ends the copy with what it still held.
    const bool last = end >= m_to || (text ? bytes.size() < end - m_at : bytes.isEmpty());
    m_at = end;
    m_pending += bytes;
    // Held back for the next step: a UTF-8 character not yet complete, and
    // the bytes of a dump line not yet full, so that the steps together give
    // the text or dump of the whole stretch.
    qsizetype held = 0;
    if (!last)
        held = text ? OpenUtf8(m_pending) : m_pending.size() % 16;
    const QByteArrayView ready = QByteArrayView(m_pending).first(m_pending.size() - held);
    if (text) {
        m_gathered += ShownText(ready).toUtf8();
    } else {
        m_gathered += HexDump(ready, m_dumped).toLatin1();
        m_dumped += ready.size();
    }
    m_pending.remove(0, ready.size());
    return last;
}
