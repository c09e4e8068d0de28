#include "ShownLog.h"

#include "KvError.h"
#include "LogFileLayout.h"
#include "ShownText.h"

#include <QFileInfo>

#include <algorithm>

namespace {
// The closing lines of a log file are held back from the index, so that an
// appended line can be indexed where they stood.
using LogFileLayout::CrLf;
using LogFileLayout::FileEnd;
// What Load indexes before it returns, and each later slice: a few
// milliseconds of work, so the window never waits long for a large log.
constexpr qint64 LoadBudget = 8 << 20;
constexpr qint64 SliceBudget = 4 << 20;
constexpr qint64 ReadChunk = 1 << 20;
// The newest part of a large file that is shown while the rest is indexed:
// many screens of short lines, a few lines of a MiB.
constexpr qint64 PreviewBytes = 2 << 20;
// How much of the file's start sets up the reader for the preview: the
// header and the first lines.
constexpr qint64 PrimeBytes = 64 << 10;
// Units compared where the preview and the index meet.
constexpr qint64 JunctionUnits = 8;

// Takes what the reader renders and drops it.
class NoSink : public RtfSink {
public:
    void Text(QByteArrayView, const RtfLooks &, const RtfPara &) override {}
    void Break(RtfBreak, const RtfLooks &, const RtfPara &) override {}
};

// Where the first line of window that ends a paragraph ends (its CR LF), or
// else the first line; -1 where no line ends.
qsizetype ParagraphEnd(const QByteArray &window)
{
    const qsizetype first = window.indexOf(CrLf);
    for (qsizetype at = first; at >= 0; at = window.indexOf(CrLf, at + 1)) {
        const QByteArrayView line = QByteArrayView(window).first(at);
        const qsizetype word = line.endsWith("\\par ")  ? at - 5
                               : line.endsWith("\\par") ? at - 4
                                                        : -1;
        // "\\par" is an escaped backslash and the text "par".
        qsizetype backslashes = 0;
        while (word - backslashes - 1 >= 0 && window.at(word - backslashes - 1) == '\\')
            ++backslashes;
        if (word >= 0 && backslashes % 2 == 0)
            return at;
    }
    return first;
}

bool SameUnits(const std::vector<LogUnit> &a, const std::vector<LogUnit> &b)
{
    const auto same = [](const LogUnit &x, const LogUnit &y) {
        if (x.text != y.text || x.endsWithBreak != y.endsWithBreak || !(x.para == y.para) ||
            x.start != y.start || x.runs.size() != y.runs.size())
            return false;
        for (size_t i = 0; i < x.runs.size(); ++i)
            if (x.runs[i].start != y.runs[i].start || x.runs[i].length != y.runs[i].length ||
                !(x.runs[i].looks == y.runs[i].looks))
                return false;
        return true;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}
} // namespace

ShownLog::ShownLog(QObject *parent)
    : QObject(parent), m_file(std::make_unique<QFile>()), m_index(std::make_unique<LogIndex>())
{
}

void ShownLog::Load(const QString &path)
{
    if (path.isEmpty())
        throw KvError(ErrNo::FileNotReadable, QStringLiteral("No log file named"));
    // Only a regular file: a pipe or device could keep a read waiting forever.
    // Unbuffered: the file grows under the view, and a buffer would keep
    // showing its old end.
    auto file = std::make_unique<QFile>(path);
    if (!QFileInfo(path).isFile() || !file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("Cannot read %1: %2").arg(path, file->errorString()));

    m_path = path;
    m_file = std::move(file);
    m_fileSize = m_file->size();
    m_fileStamp = StampOf(*m_file);
    m_index = std::make_unique<LogIndex>();
    m_preview.reset();
    m_junctionUnit = -1;
    m_extendable = false;
    m_indexing.Stop();
    if (IndexSlice(LoadBudget))
        return;
    StartPreview();
    m_indexing.StartLater([this] { return !IndexMore(); }, [this] { return IndexedPercent(); });
}

void ShownLog::StartPreview()
{
    const qint64 end = std::max<qint64>(0, m_fileSize - FileEnd.size());
    const qint64 from = end - PreviewBytes;
    if (from <= m_index->Fed() || !m_file->seek(from))
        return;
    // The preview starts at a line's start, after a paragraph's end where the
    // window holds one: there the index starts a unit too, so that the two
    // meet exactly.
    const QByteArray window = m_file->read(end - from);
    const qsizetype lineEnd = ParagraphEnd(window);
    if (lineEnd < 0)
        return;
    const qint64 start = from + lineEnd + CrLf.size();
    // The reader takes the header's fonts, colours and looks from the file's
    // first lines, up to a line's end.
    if (!m_file->seek(0))
        return;
    const QByteArray head = m_file->read(PrimeBytes);
    const qsizetype primeEnd = head.lastIndexOf(CrLf);
    if (primeEnd < 0)
        return;
    RtfReader reader;
    NoSink sink;
    reader.Feed(QByteArrayView(head).first(primeEnd + CrLf.size()), sink);
    if (!reader.BetweenTokens())
        return;
    auto preview = std::make_unique<LogIndex>(start, reader);
    preview->Feed(QByteArrayView(window).sliced(start - from));
    // Appends go on top of the preview as they go on top of an index.
    if (!preview->BetweenTokens())
        return;
    m_preview = std::move(preview);
    m_previewFrom = start;
}

void ShownLog::EndPreview()
{
    const qint64 lengthBefore = m_preview->CharCount();
    bool exact = false;
    if (m_junctionUnit >= 0 && m_junctionClean) {
        const qint64 last = std::min(JunctionUnits, m_preview->UnitCount()) - 1;
        exact = SameUnits(m_index->Units(*m_file, m_junctionUnit, m_junctionUnit + last),
                          m_preview->Units(*m_file, 0, last));
    }
    m_preview.reset();
    emit Switched(m_junctionUnit >= 0 ? m_junctionUnit : 0, m_junctionChars, lengthBefore, exact);
}

void ShownLog::Clear()
{
    m_indexing.Stop();
    m_path.clear();
    m_file = std::make_unique<QFile>();
    m_index = std::make_unique<LogIndex>();
    m_preview.reset();
    m_fileSize = 0;
    m_extendable = false;
}

bool ShownLog::IndexMore()
{
    if (!Indexing())
        return false;
    const qint64 openUnit = UnitCount() - 1;
    const qint64 lengthBefore = Length();
    const bool done = IndexSlice(SliceBudget);
    if (done)
        m_indexing.Stop();
    if (Previewing()) {
        if (done)
            EndPreview();
    } else {
        emit Extended(openUnit, lengthBefore);
    }
    return Indexing();
}

int ShownLog::IndexedPercent() const
{
    return m_fileSize > 0
               ? static_cast<int>(std::min<qint64>(100, 100 * m_index->Fed() / m_fileSize))
               : 100;
}

bool ShownLog::IndexSlice(qint64 budget)
{
    const qint64 end = std::max<qint64>(0, m_fileSize - FileEnd.size());
    bool shorter = false;
    while (m_index->Fed() < end && budget > 0) {
        NoteJunction();
        // Stops where the preview starts, to note where the two meet.
        const qint64 stop =
            m_preview && m_junctionUnit < 0 && m_index->Fed() < m_previewFrom ? m_previewFrom : end;
        const qint64 want = std::min({ReadChunk, stop - m_index->Fed(), budget});
        const QByteArray chunk = m_file->seek(m_index->Fed()) ? m_file->read(want) : QByteArray();
        if (chunk.isEmpty()) {
            shorter = true; // show what the file still holds
            break;
        }
        m_index->Feed(chunk);
        budget -= chunk.size();
    }
    NoteJunction();
    if (!shorter && m_index->Fed() < end)
        return false;
    // With no token open, the closing lines add nothing: keep them out, so
    // that appends go where they stand.
    const QByteArray rest = !shorter && m_file->seek(m_index->Fed())
                                ? m_file->read(m_fileSize - m_index->Fed())
                                : QByteArray();
    m_extendable = !shorter && rest == FileEnd && m_index->BetweenTokens();
    if (!m_extendable) {
        m_index->Feed(rest);
        m_index->Finish();
    }
    return true;
}

void ShownLog::NoteJunction()
{
    if (!m_preview || m_junctionUnit >= 0 || m_index->Fed() != m_previewFrom)
        return;
    m_junctionUnit = m_index->UnitCount() - 1;
    m_junctionChars = m_index->CharCount();
    m_junctionClean =
        m_index->BetweenTokens() &&
        m_index->Units(*m_file, m_junctionUnit, m_junctionUnit).front().text.isEmpty();
}

bool ShownLog::Extend(const RtfAppend &append)
{
    if (!Holds(append) || (!m_extendable && !Indexing()))
        return false;
    if (Previewing()) {
        // Shown at once; the slices index the new line when they get there.
        m_preview->Feed(append.line);
        if (!m_preview->BetweenTokens())
            return false;
    }
    m_fileSize = append.sizeAfter;
    if (Indexing())
        return true; // the slices read the new line when they get there
    m_index->Feed(append.line);
    if (!m_index->BetweenTokens()) {
        // The closing lines complete a token: index them as a load does, and
        // load afresh next time.
        m_index->Feed(FileEnd);
        m_index->Finish();
        m_extendable = false;
    }
    return true;
}

// The document tells how the file grew and which file it wrote. Where files
// can be told apart, the view takes its word for the new line (reading it back
// would cost two system calls an entry); elsewhere the open file must hold the
// line where the closing lines stood, and those after it.
bool ShownLog::Holds(const RtfAppend &append) const
{
    if (append.sizeBefore < 0 || append.path != m_path || append.sizeBefore != m_fileSize ||
        append.sizeAfter != append.sizeBefore + append.line.size())
        return false;
    if (append.file.valid && m_fileStamp.valid)
        return append.file.SameFile(m_fileStamp);
    const QByteArray expected = append.line + FileEnd;
    const qint64 at = append.sizeAfter - expected.size();
    return m_file->size() == append.sizeAfter && at >= 0 && m_file->seek(at) &&
           m_file->read(expected.size()) == expected;
}

std::vector<LogUnit> ShownLog::Units(qint64 first, qint64 last) const
{
    return Shown().Units(*m_file, first, last);
}

qint64 ShownLog::UnitOf(qint64 position) const
{
    return Shown().UnitOf(*m_file, position);
}

QByteArray ShownLog::PlainBytes(qint64 from, qint64 to) const
{
    return Shown().Text(*m_file, from, to);
}

QString ShownLog::Text(qint64 from, qint64 to) const
{
    return ShownText(PlainBytes(from, to));
}

QByteArray ShownLog::Bytes(qint64 from, qint64 to) const
{
    return Shown().Bytes(*m_file, from, to);
}
