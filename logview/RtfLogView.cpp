#include "RtfLogView.h"

#include "HexDump.h"
#include "KvError.h"
#include "LogFileLayout.h"
#include "LogFindBar.h"
#include "OleColorConvert.h"
#include "Twips.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimerEvent>
#include <QToolTip>

#include <algorithm>
#include <limits>

namespace {
// The closing lines of a log file are held back from the index, so that an
// appended line can be indexed where they stood.
using LogFileLayout::FileEnd;
// What LoadFile indexes before it returns, and each later slice: a few
// milliseconds of work, so the window never waits long for a large log.
constexpr qint64 LoadBudget = 8 << 20;
constexpr qint64 SliceBudget = 4 << 20;
constexpr qint64 ReadChunk = 1 << 20;
// Units read around one that is needed, and how much text stays cached.
constexpr qint64 FetchAround = 16;
constexpr qint64 CachedCharsLimit = 256 * 1024;
// A laid-out unit costs a few KiB whatever its length: short lines are
// bounded by count.
constexpr size_t CachedUnitsLimit = 512;
// Characters that one step of copying the whole text gathers.
constexpr qint64 CopyStepChars = 4 << 20;
// Entries whose details are kept.
constexpr size_t DescribedLimit = 1 << 20;
// At most one repaint a frame, however fast entries come.
constexpr int FrameMs = 16;

int ToBar(qint64 value)
{
    return static_cast<int>(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
}
} // namespace

RtfLogView::RtfLogView(QWidget *parent)
    : QAbstractScrollArea(parent), m_file(std::make_unique<QFile>()),
      m_index(std::make_unique<LogIndex>()), m_backColor(OleColor::WindowBackground)
{
    setFocusPolicy(Qt::StrongFocus);
    // Always there, so that the wrap width does not change with the log's length.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    ShowBackColor();

    m_findBar = new LogFindBar(this);
    m_findBar->hide();
    connect(m_findBar, &LogFindBar::FindRequested, this,
            [this](bool forward) { Find(m_findBar->Text(), forward, m_findBar->CaseSensitive()); });
    connect(m_findBar, &LogFindBar::EscapePressed, this, [this] {
        if (Finding())
            CancelFind();
        else
            CloseFindBar();
    });
    connect(m_findBar, &LogFindBar::CloseRequested, this, &RtfLogView::CloseFindBar);
    // Ctrl+F anywhere in the window opens the find bar.
    auto *find = new QAction(this);
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WindowShortcut);
    connect(find, &QAction::triggered, this, &RtfLogView::OpenFindBar);
    addAction(find);
}

void RtfLogView::DescribeLastEntry(const LogEntry &entry)
{
    const qint64 length = TextLength() - m_appendStart;
    if (length <= 0)
        return;
    if (!m_described.empty() && m_described.back().first >= m_appendStart)
        return; // a log shown afresh: the entry is not where it was expected
    m_described.push_back(
        {m_appendStart, entry.time, static_cast<quint32>(std::min<qint64>(length, UINT32_MAX)),
         entry.connection, static_cast<quint32>(std::min<qint64>(entry.bytes, UINT32_MAX)),
         entry.localSlot, entry.remoteSlot, entry.direction});
    if (m_described.size() > DescribedLimit)
        m_described.pop_front();
}

QString RtfLogView::EntryDetails(qsizetype position) const
{
    const auto after =
        std::upper_bound(m_described.begin(), m_described.end(), position,
                         [](qint64 p, const Described &entry) { return p < entry.first; });
    if (after == m_described.begin())
        return {};
    const Described &entry = *std::prev(after);
    if (position >= entry.first + entry.length)
        return {};
    QStringList lines;
    if (entry.connection > 0)
        lines << QStringLiteral("Verbindung %1, Slots %2/%3")
                     .arg(entry.connection)
                     .arg(entry.localSlot)
                     .arg(entry.remoteSlot);
    switch (entry.direction) {
    case LogEntry::Direction::ClientToServer:
        lines << QStringLiteral("Client → Server, %1 Bytes").arg(entry.bytes);
        break;
    case LogEntry::Direction::ServerToClient:
        lines << QStringLiteral("Server → Client, %1 Bytes").arg(entry.bytes);
        break;
    case LogEntry::Direction::Event:
        lines << QStringLiteral("Ereignis");
        break;
    }
    lines << QDateTime::fromMSecsSinceEpoch(entry.time)
                 .toString(QStringLiteral("dd.MM.yyyy hh:mm:ss,zzz"));
    return lines.join(QLatin1Char('\n'));
}

bool RtfLogView::viewportEvent(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QAbstractScrollArea::viewportEvent(event);
    const auto *help = static_cast<QHelpEvent *>(event);
    const QString details = EntryDetails(HitTest(help->pos()));
    if (details.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), details, viewport());
    return true;
}

bool RtfLogView::FollowsAppends() const
{
    return m_findBar->isHidden();
}

void RtfLogView::OpenFindBar()
{
    m_findBar->show();
    PlaceFindBar();
    m_findBar->Focus();
}

void RtfLogView::CloseFindBar()
{
    CancelFind();
    m_findBar->hide();
    m_findBar->SetStatus(QString());
    PlaceFindBar();
    setFocus();
}

void RtfLogView::PlaceFindBar()
{
    // Whatever of the view its parent cuts off at the bottom (the window's
    // status bar may cover it) is left empty, so that the newest entry and the
    // find bar stand where they can be seen.
    const int hidden =
        parentWidget() ? std::max(0, geometry().bottom() - parentWidget()->rect().bottom()) : 0;
    const int bar = m_findBar->isVisible() ? m_findBar->sizeHint().height() : 0;
    setViewportMargins(0, 0, 0, std::min(hidden, height() / 2) + bar);
    const QRect area = viewport()->geometry();
    m_findBar->setGeometry(area.left(), area.bottom() + 1, area.width(), bar);
}

void RtfLogView::Find(const QString &text, bool forward, bool caseSensitive)
{
    CancelFind();
    // A character outside Latin-1 is in no log.
    const QByteArray needle = text.toLatin1();
    if (text.isEmpty() || QString::fromLatin1(needle) != text) {
        m_findBar->SetStatus(QStringLiteral("nicht gefunden"));
        emit FindFinished(false, false);
        return;
    }
    m_search.emplace(needle, forward, caseSensitive, forward ? SelEnd() : SelStart(), TextLength());
    m_findTimer.start(0, this);
    FindStep();
}

void RtfLogView::FindStep()
{
    if (!m_search->Step(*m_index, *m_file)) {
        m_findBar->SetStatus(
            QStringLiteral("Suche läuft… %1 % (Esc bricht ab)").arg(m_search->Percent()));
        return;
    }
    m_findTimer.stop();
    const LogSearch search = std::move(*m_search);
    m_search.reset();
    const std::optional<qint64> match = search.Match();
    if (!match) {
        m_findBar->SetStatus(QStringLiteral("nicht gefunden"));
        emit FindFinished(false, false);
        return;
    }
    Select(*match, *match + search.NeedleLength());
    m_findBar->SetStatus(!search.Wrapped() ? QString()
                         : search.Forward()
                             ? QStringLiteral("Ende erreicht, am Anfang fortgesetzt")
                             : QStringLiteral("Anfang erreicht, am Ende fortgesetzt"));
    emit FindFinished(true, search.Wrapped());
}

void RtfLogView::CancelFind()
{
    if (!m_findTimer.isActive())
        return;
    m_findTimer.stop();
    m_search.reset();
    m_findBar->SetStatus(QStringLiteral("Suche abgebrochen"));
    emit FindFinished(false, false);
}

bool RtfLogView::Finding() const
{
    return m_findTimer.isActive();
}

qsizetype RtfLogView::SelStart() const
{
    return std::min(m_anchor, m_caret);
}

qsizetype RtfLogView::SelEnd() const
{
    return std::max(m_anchor, m_caret);
}

void RtfLogView::SetSelStart(qsizetype position)
{
    MoveCaret(position, false);
}

void RtfLogView::Select(qsizetype anchor, qsizetype position)
{
    m_anchor = std::clamp<qsizetype>(anchor, 0, TextLength());
    MoveCaret(position, true);
}

qsizetype RtfLogView::TextLength() const
{
    return m_index->CharCount();
}

bool RtfLogView::Indexing() const
{
    return m_indexTimer.isActive();
}

qint64 RtfLogView::UnitCount() const
{
    return m_index->UnitCount();
}

void RtfLogView::LoadFile(const QString &path)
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

    CancelCopy(); // it gathers from the file shown until now
    CancelFind();
    if (path != m_path)
        m_described.clear(); // they describe the other file's entries
    m_path = path;
    m_file = std::move(file);
    m_fileSize = m_file->size();
    m_fileStamp = StampOf(*m_file);
    m_index = std::make_unique<LogIndex>();
    m_extendable = false;
    m_cache.clear();
    m_cachedChars = 0;
    m_indexTimer.stop();
    IndexSlice(LoadBudget, false);
    if (!m_extendable && !m_index->Finished())
        m_indexTimer.start(0, this);
    m_anchor = std::min(m_anchor, TextLength());
    m_caret = std::min(m_caret, TextLength());
    m_top.unit = std::min(m_top.unit, UnitCount() - 1);
    Changed();
}

void RtfLogView::IndexSlice(qint64 budget, bool follow)
{
    follow = follow && m_caret == TextLength() && m_anchor == m_caret;
    const qint64 openUnit = UnitCount() - 1;
    const qint64 end = std::max<qint64>(0, m_fileSize - FileEnd.size());
    bool shorter = false;
    while (m_index->Fed() < end && budget > 0) {
        const qint64 want = std::min({ReadChunk, end - m_index->Fed(), budget});
        const QByteArray chunk = m_file->seek(m_index->Fed()) ? m_file->read(want) : QByteArray();
        if (chunk.isEmpty()) {
            shorter = true; // show what the file still holds
            break;
        }
        m_index->Feed(chunk);
        budget -= chunk.size();
    }
    if (shorter || m_index->Fed() >= end) {
        m_indexTimer.stop();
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
    }
    Forget(openUnit);
    if (follow) {
        m_anchor = m_caret = TextLength();
        m_ensureCaret = true;
    }
}

void RtfLogView::ShowAppend(const RtfAppend &append)
{
    m_appendStart = TextLength();
    if (!Holds(append) || (!m_extendable && !Indexing())) {
        LoadFile(append.path);
        return;
    }
    m_fileSize = append.sizeAfter;
    if (Indexing())
        return; // the slices read the new line when they get there
    const qint64 openUnit = UnitCount() - 1;
    m_index->Feed(append.line);
    if (!m_index->BetweenTokens()) {
        // The closing lines complete a token: index them as a load does, and
        // load afresh next time.
        m_index->Feed(FileEnd);
        m_index->Finish();
        m_extendable = false;
    }
    Forget(openUnit);
    Changed();
}

// The document tells how the file grew and which file it wrote. Where files
// can be told apart, the view takes its word for the new line (reading it back
// would cost two system calls an entry); elsewhere the open file must hold the
// line where the closing lines stood, and those after it.
bool RtfLogView::Holds(const RtfAppend &append) const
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

QString RtfLogView::Text() const
{
    return TextBetween(0, TextLength());
}

void RtfLogView::CopyAll()
{
    CancelCopy();
    m_copied.clear();
    m_copyEnd = TextLength();
    m_copyTimer.start(0, this);
    CopyStep();
}

void RtfLogView::CopyStep()
{
    const qint64 at = m_copied.size();
    m_copied += m_index->Text(*m_file, at, std::min(m_copyEnd, at + CopyStepChars));
    if (m_copied.size() < m_copyEnd && m_copied.size() > at) {
        emit CopyProgress(static_cast<int>(100 * m_copied.size() / m_copyEnd));
        return;
    }
    m_copyTimer.stop();
    QApplication::clipboard()->setText(QString::fromLatin1(m_copied));
    m_copied = QByteArray();
    emit CopyFinished(true);
}

void RtfLogView::CancelCopy()
{
    if (!m_copyTimer.isActive())
        return;
    m_copyTimer.stop();
    m_copied = QByteArray();
    emit CopyFinished(false);
}

bool RtfLogView::Copying() const
{
    return m_copyTimer.isActive();
}

QString RtfLogView::TextBetween(qsizetype from, qsizetype to) const
{
    return QString::fromLatin1(m_index->Text(*m_file, from, to));
}

std::vector<LogUnit> RtfLogView::Units(qint64 first, qint64 last) const
{
    return m_index->Units(*m_file, first, last);
}

void RtfLogView::Clear()
{
    CancelCopy();
    CancelFind();
    m_described.clear();
    m_path.clear();
    m_file = std::make_unique<QFile>();
    m_index = std::make_unique<LogIndex>();
    m_fileSize = 0;
    m_extendable = false;
    m_indexTimer.stop();
    m_cache.clear();
    m_cachedChars = 0;
    m_top = {};
    m_anchor = m_caret = 0;
    Changed();
}

void RtfLogView::Changed()
{
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start(FrameMs, this);
}

void RtfLogView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_indexTimer.timerId()) {
        IndexSlice(SliceBudget, true);
        Changed();
    } else if (event->timerId() == m_findTimer.timerId()) {
        FindStep();
    } else if (event->timerId() == m_copyTimer.timerId()) {
        CopyStep();
    } else if (event->timerId() == m_repaintTimer.timerId()) {
        m_repaintTimer.stop();
        viewport()->update();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

RtfLogView::Cached &RtfLogView::Unit(qint64 unit)
{
    unit = std::clamp<qint64>(unit, 0, UnitCount() - 1);
    const auto found = m_cache.find(unit);
    if (found != m_cache.end())
        return found->second;
    std::vector<LogUnit> units =
        m_index->Units(*m_file, std::max<qint64>(0, unit - FetchAround), unit + FetchAround);
    qint64 number = std::max<qint64>(0, unit - FetchAround);
    for (LogUnit &fetched : units) {
        if (!m_cache.contains(number)) {
            m_cachedChars += fetched.text.size();
            m_cache.emplace(number, Cached{std::move(fetched), nullptr});
        }
        ++number;
    }
    // A file that got shorter than its index: an empty unit stands in.
    return m_cache.try_emplace(unit).first->second;
}

const UnitLayout &RtfLogView::Layout(qint64 unit)
{
    Cached &cached = Unit(unit);
    if (!cached.layout)
        cached.layout = std::make_unique<UnitLayout>(cached.unit, m_fonts, viewport()->width());
    return *cached.layout;
}

void RtfLogView::Forget(qint64 fromUnit)
{
    for (auto it = m_cache.lower_bound(fromUnit); it != m_cache.end();) {
        m_cachedChars -= it->second.unit.text.size();
        it = m_cache.erase(it);
    }
}

void RtfLogView::Trim()
{
    while ((m_cachedChars > CachedCharsLimit || m_cache.size() > CachedUnitsLimit) &&
           m_cache.size() > 1) {
        // Away from the top, whichever end is further.
        const auto first = m_cache.begin();
        const auto last = std::prev(m_cache.end());
        const auto victim = m_top.unit - first->first > last->first - m_top.unit ? first : last;
        m_cachedChars -= victim->second.unit.text.size();
        m_cache.erase(victim);
    }
}

RtfLogView::Place RtfLogView::EndPlace()
{
    const qint64 last = UnitCount() - 1;
    return BottomAligned(last, Layout(last).Height());
}

RtfLogView::Place RtfLogView::BottomAligned(qint64 unit, qreal bottom)
{
    qreal top = viewport()->height() - bottom; // where the unit's top stands
    while (top > 0 && unit > 0) {
        --unit;
        top -= Layout(unit).Height();
    }
    if (top > 0)
        return {};
    return {unit, -top};
}

void RtfLogView::ScrollTo(Place place)
{
    const Place end = EndPlace();
    if (place.unit > end.unit || (place.unit == end.unit && place.offset > end.offset))
        place = end;
    place.offset = std::max<qreal>(0, place.offset);
    if (place.unit != m_top.unit || place.offset != m_top.offset) {
        m_top = place;
        // A paint that moves the view draws the new place itself; asking for
        // another would paint on without end while entries come.
        if (!m_painting)
            viewport()->update();
    }
}

void RtfLogView::ScrollBy(qreal pixels)
{
    Place place = m_top;
    place.offset += pixels;
    while (place.offset < 0 && place.unit > 0) {
        --place.unit;
        place.offset += Layout(place.unit).Height();
    }
    while (place.unit < UnitCount() - 1 && place.offset >= Layout(place.unit).Height()) {
        place.offset -= Layout(place.unit).Height();
        ++place.unit;
    }
    ScrollTo(place);
}

void RtfLogView::EnsureCaretVisible()
{
    // At the end, as while following the newest entries, no search is needed.
    const qint64 unit =
        m_caret == TextLength() ? UnitCount() - 1 : m_index->UnitOf(*m_file, m_caret);
    const Cached &cached = Unit(unit);
    const qsizetype at = static_cast<qsizetype>(
        std::clamp<qint64>(m_caret - cached.unit.first, 0, cached.unit.text.size()));
    const QRectF caret = Layout(unit).CaretRect(at);
    if (unit < m_top.unit || (unit == m_top.unit && caret.top() < m_top.offset)) {
        ScrollTo({unit, caret.top()});
        return;
    }
    const qreal height = viewport()->height();
    qreal y = -m_top.offset;
    qint64 u = m_top.unit;
    for (; u < unit && y <= height; ++u)
        y += Layout(u).Height();
    if (u < unit || y + caret.bottom() > height)
        ScrollTo(BottomAligned(unit, caret.bottom()));
}

QRectF RtfLogView::CaretRect()
{
    const qreal height = viewport()->height();
    qreal y = -m_top.offset;
    for (qint64 u = m_top.unit; u < UnitCount() && y < height; ++u) {
        const Cached &cached = Unit(u);
        const UnitLayout &layout = Layout(u);
        const qint64 first = cached.unit.first;
        if (m_caret >= first && (m_caret < first + cached.unit.Length() || u == UnitCount() - 1)) {
            const qsizetype at =
                static_cast<qsizetype>(std::min<qint64>(m_caret - first, cached.unit.text.size()));
            return layout.CaretRect(at).translated(0, y);
        }
        y += layout.Height();
    }
    return {};
}

qsizetype RtfLogView::HitTest(QPointF point)
{
    qreal y = -m_top.offset;
    for (qint64 u = m_top.unit;; ++u) {
        const Cached &cached = Unit(u);
        const UnitLayout &layout = Layout(u);
        if (point.y() < y + layout.Height() || u >= UnitCount() - 1)
            return static_cast<qsizetype>(cached.unit.first +
                                          layout.HitTest(point - QPointF(0, y)));
        y += layout.Height();
    }
}

void RtfLogView::MoveCaret(qsizetype position, bool keepAnchor)
{
    m_caret = std::clamp<qsizetype>(position, 0, TextLength());
    if (!keepAnchor)
        m_anchor = m_caret;
    m_ensureCaret = true;
    Changed();
}

void RtfLogView::paintEvent(QPaintEvent *)
{
    const QScopedValueRollback painting(m_painting, true);
    Trim();
    if (m_ensureCaret) {
        m_ensureCaret = false;
        EnsureCaretVisible();
    } else {
        ScrollTo(m_top); // the log may have become shorter
    }

    QPainter painter(viewport());
    const qreal height = viewport()->height();
    const QPalette &colors = palette();
    const qint64 selStart = SelStart();
    const qint64 selEnd = SelEnd();
    qreal y = -m_top.offset;
    for (qint64 u = m_top.unit; u < UnitCount() && y < height; ++u) {
        const Cached &cached = Unit(u);
        const UnitLayout &layout = Layout(u);
        const qint64 first = cached.unit.first;
        const qint64 textEnd = first + cached.unit.text.size();
        QList<QTextLayout::FormatRange> selection;
        if (selStart < textEnd && selEnd > first) {
            QTextCharFormat format;
            format.setBackground(colors.brush(QPalette::Highlight));
            format.setForeground(colors.brush(QPalette::HighlightedText));
            const qint64 from = std::max(selStart, first) - first;
            const qint64 to = std::min(selEnd, textEnd) - first;
            selection.append(
                {static_cast<int>(from), static_cast<int>(to - from), std::move(format)});
        }
        layout.Layout().draw(&painter, QPointF(0, y), selection);
        if (hasFocus() && m_caret >= first &&
            (m_caret < first + cached.unit.Length() || u == UnitCount() - 1))
            layout.Layout().drawCursor(&painter, QPointF(0, y), static_cast<int>(m_caret - first));
        y += layout.Height();
    }
    SyncScrollBar();
}

void RtfLogView::SyncScrollBar()
{
    const Place end = EndPlace();
    m_syncingBar = true;
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, ToBar(end.unit));
    bar->setPageStep(std::max(1, ToBar(end.unit > 0 ? std::min<qint64>(end.unit, 20) : 1)));
    bar->setValue(ToBar(m_top.unit));
    m_syncingBar = false;
}

void RtfLogView::scrollContentsBy(int, int)
{
    if (m_syncingBar)
        return;
    const QScrollBar *bar = verticalScrollBar();
    ScrollTo(bar->value() == bar->maximum() ? EndPlace() : Place{bar->value(), 0});
}

void RtfLogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    PlaceFindBar();
    if (viewport()->width() == m_layoutWidth)
        return;
    m_layoutWidth = viewport()->width();
    for (auto &[number, cached] : m_cache)
        cached.layout.reset();
    if (m_caret == TextLength())
        m_ensureCaret = true;
}

void RtfLogView::moveEvent(QMoveEvent *event)
{
    QAbstractScrollArea::moveEvent(event);
    PlaceFindBar();
}

void RtfLogView::wheelEvent(QWheelEvent *event)
{
    const qreal line = QFontMetricsF(m_fonts.Font(RtfLooks{})).lineSpacing();
    ScrollBy(-event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines() * line);
    event->accept();
}

void RtfLogView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy) {
        CopySelection();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        Select(0, TextLength());
        return;
    }
    const bool extend = event->modifiers().testFlag(Qt::ShiftModifier);
    const bool control = event->modifiers().testFlag(Qt::ControlModifier);
    EnsureCaretVisible();
    const QRectF caret = CaretRect();
    const qreal height = viewport()->height();
    switch (event->key()) {
    case Qt::Key_Left:
        MoveCaret(m_caret - 1, extend);
        break;
    case Qt::Key_Right:
        MoveCaret(m_caret + 1, extend);
        break;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        const bool up = event->key() == Qt::Key_Up;
        qreal target = up ? caret.top() - 1 : caret.bottom() + 1;
        if (target < 0 || target >= height) {
            ScrollBy(up ? target : target - height + 1);
            target = up ? 0 : height - 1;
        }
        MoveCaret(HitTest({caret.left(), target}), extend);
        break;
    }
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        ScrollBy((event->key() == Qt::Key_PageUp ? -1 : 1) *
                 std::max<qreal>(caret.height(), height - caret.height()));
        MoveCaret(HitTest(caret.center()), extend);
        break;
    case Qt::Key_Home:
        MoveCaret(control ? 0 : HitTest({0, caret.center().y()}), extend);
        break;
    case Qt::Key_End:
        MoveCaret(control ? TextLength()
                          : HitTest({qreal(viewport()->width()), caret.center().y()}),
                  extend);
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
    }
}

void RtfLogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    MoveCaret(HitTest(event->position()), event->modifiers().testFlag(Qt::ShiftModifier));
}

void RtfLogView::mouseMoveEvent(QMouseEvent *event)
{
    if (!event->buttons().testFlag(Qt::LeftButton))
        return;
    // Dragging past an edge scrolls towards it.
    const qreal y = event->position().y();
    const qreal height = viewport()->height();
    if (y < 0)
        ScrollBy(y);
    else if (y > height)
        ScrollBy(y - height);
    MoveCaret(HitTest({event->position().x(), std::clamp<qreal>(y, 0, height - 1)}), true);
}

void RtfLogView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Selects the word under the pointer: a run of characters without blanks.
    const qsizetype at = HitTest(event->position());
    const qint64 unit = m_index->UnitOf(*m_file, at);
    const LogUnit &shown = Unit(unit).unit;
    const auto isWord = [&shown](qint64 i) {
        return i >= 0 && i < shown.text.size() && shown.text.at(i) != ' ' &&
               shown.text.at(i) != '\t';
    };
    qint64 from = at - shown.first;
    qint64 to = from;
    while (isWord(from - 1))
        --from;
    while (isWord(to))
        ++to;
    Select(shown.first + from, shown.first + to);
}

void RtfLogView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Kopieren"), this, [this] { CopySelection(); });
    copy->setEnabled(SelStart() != SelEnd());
    QAction *hex =
        menu.addAction(QStringLiteral("Als Hex kopieren"), this, [this] { CopySelectionAsHex(); });
    hex->setEnabled(SelStart() != SelEnd());
    menu.addAction(QStringLiteral("Suchen…"), this, &RtfLogView::OpenFindBar);
    menu.addAction(QStringLiteral("Alles markieren"), this, [this] { Select(0, TextLength()); });
    menu.exec(event->globalPos());
}

void RtfLogView::CopySelection() const
{
    if (SelStart() != SelEnd())
        QApplication::clipboard()->setText(TextBetween(SelStart(), SelEnd()));
}

void RtfLogView::CopySelectionAsHex() const
{
    if (SelStart() != SelEnd())
        QApplication::clipboard()->setText(HexDump(m_index->Text(*m_file, SelStart(), SelEnd())));
}

void RtfLogView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void RtfLogView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

qint32 RtfLogView::BackColor() const
{
    return m_backColor;
}

void RtfLogView::SetBackColor(qint32 color)
{
    m_backColor = color;
    ShowBackColor();
}

void RtfLogView::ShowBackColor()
{
    OleColor::SetBase(*this, m_backColor);
}

void RtfLogView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::ApplicationPaletteChange)
        ShowBackColor();
}

int RtfLogView::Width() const
{
    return PixelsToTwips(width());
}

void RtfLogView::SetWidth(int twips)
{
    resize(std::max(TwipsToPixels(twips), 0), height());
}

int RtfLogView::Height() const
{
    return PixelsToTwips(height());
}

void RtfLogView::SetHeight(int twips)
{
    resize(width(), std::max(TwipsToPixels(twips), 0));
}

int RtfLogView::Top() const
{
    return PixelsToTwips(y());
}

void RtfLogView::SetTop(int twips)
{
    move(x(), TwipsToPixels(twips));
}
