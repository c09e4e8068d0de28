#include "LogCopy.h"

#include "HexDump.h"
#include "ShownLog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>

namespace {
// Characters that one step gathers: a few milliseconds of work. A multiple of
// 16, so that each step's dump goes on where the last one stopped.
constexpr qint64 StepChars = 1 << 20;
// A hex dump line holds 16 bytes in 79 characters.
constexpr qint64 HexLineChars = 79;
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
    const QByteArray bytes = m_log.Bytes(m_at, end);
    if (m_form == Form::Hex)
        m_gathered += HexDump(bytes, m_at - m_from).toLatin1();
    else
        m_gathered += ShownLog::Shown(bytes).toUtf8();
    m_at += bytes.size();
    // A file that got shorter ends the copy with what it still held.
    return m_at >= m_to || m_at < end;
}
