// RtfLogView: laying out, painting and scrolling the units in sight.
#include "RtfLogView.h"

#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>

#include <algorithm>
#include <limits>

namespace {
// Scroll bars take int: a value is clamped into 0 through INT_MAX.
int ToBar(qint64 value)
{
    return static_cast<int>(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
}
} // namespace

const UnitLayout &RtfLogView::Layout(qint64 unit)
{
    // Each layout is made for the viewport's current width.
    m_units.SetWidth(viewport()->width());
    return m_units.Layout(unit);
}

RtfLogView::Place RtfLogView::EndPlace()
{
    const qint64 last = UnitCount() - 1;
    return BottomAligned(last, Layout(last).Height());
}

// Walks back from the given unit, subtracting the heights of the units above, until the top edge
// is covered. With a viewport of 300 and a bottom of 100, top starts at 200; units above of 120
// and 150 bring it to 80 and then -70, giving two units up at offset 70.
RtfLogView::Place RtfLogView::BottomAligned(qint64 unit, qreal bottom)
{
    qreal top = viewport()->height() - bottom; // where the unit's top stands
    while (top > 0 && unit > 0) {
        --unit;
        top -= Layout(unit).Height();
    }
    // Everything up to that unit fits inside the viewport: the view starts at the top of the first
    // unit.
    if (top > 0)
        return {};
    return {unit, -top};
}

RtfLogView::Place RtfLogView::Normalized(Place place)
{
    // A negative offset moves into earlier units, and an offset past a unit's height moves into
    // later ones. The first unit keeps a negative offset, which ScrollTo clamps, and the last unit
    // keeps any offset.
    while (place.offset < 0 && place.unit > 0) {
        --place.unit;
        place.offset += Layout(place.unit).Height();
    }
    while (place.unit < UnitCount() - 1 && place.offset >= Layout(place.unit).Height()) {
        place.offset -= Layout(place.unit).Height();
        ++place.unit;
    }
    return place;
}

void RtfLogView::ScrollTo(Place place)
{
    place = Normalized(place);
    const Place end = EndPlace();
    // Never further down than the place that shows the end of the log at the bottom edge.
    if (place.unit > end.unit || (place.unit == end.unit && place.offset > end.offset))
        place = end;
    // Never above the top of the first unit.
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
    ScrollTo({m_top.unit, m_top.offset + pixels});
}

void RtfLogView::EnsureCaretVisible()
{
    // At the end, as while following the newest entries, no search is needed.
    const qint64 unit =
        m_selection.Caret() == TextLength() ? UnitCount() - 1 : m_log.UnitOf(m_selection.Caret());
    const UnitCache::Cached &cached = m_units.Unit(unit);
    const qsizetype at = static_cast<qsizetype>(
        std::clamp<qint64>(m_selection.Caret() - cached.unit.first, 0, cached.unit.text.size()));
    const QRectF caret = Layout(unit).CaretRect(at);
    // A caret above the top edge is scrolled to the top edge.
    if (unit < m_top.unit || (unit == m_top.unit && caret.top() < m_top.offset)) {
        ScrollTo({unit, caret.top()});
        return;
    }
    const qreal height = viewport()->height();
    qreal y = -m_top.offset;
    qint64 u = m_top.unit;
    // Adds heights from the top unit down until it reaches the caret's unit or passes the bottom
    // edge; missing the unit, or a caret below the edge, aligns the caret's bottom with the bottom
    // edge.
    for (; u < unit && y <= height; ++u)
        y += Layout(u).Height();
    if (u < unit || y + caret.bottom() > height)
        ScrollTo(BottomAligned(unit, caret.bottom()));
}

QRectF RtfLogView::CaretRect()
{
    const qreal height = viewport()->height();
    qreal y = -m_top.offset;
    for (qint64 u = m_top.unit; u < UnitCount(); ++u) {
        const UnitCache::Cached &cached = m_units.Unit(u);
        const UnitLayout &layout = Layout(u);
        // Units whose layout starts below the bottom edge are not in sight.
        if (y + layout.Top() >= height)
            break;
        const qint64 first = cached.unit.first;
        // A unit owns positions from its first up to first plus Length(); the last unit also owns
        // every position from its end onwards.
        if (m_selection.Caret() >= first &&
            (m_selection.Caret() < first + cached.unit.Length() || u == UnitCount() - 1)) {
            const qsizetype at = static_cast<qsizetype>(
                std::min<qint64>(m_selection.Caret() - first, cached.unit.text.size()));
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
        const UnitCache::Cached &cached = m_units.Unit(u);
        const UnitLayout &layout = Layout(u);
        // Stops at the unit that reaches below the point, or at the last unit, which takes every
        // point below the text.
        if (point.y() < y + layout.Height() || u >= UnitCount() - 1) {
            // Right of the text on the last row: the piece after it may go on there.
            if (u < UnitCount() - 1 && point.x() > layout.EndX()) {
                const UnitLayout &next = Layout(u + 1);
                const qreal nextTop = y + layout.Height();
                if (point.y() >= nextTop + next.Top())
                    return static_cast<qsizetype>(m_units.Unit(u + 1).unit.first +
                                                  next.HitTest(point - QPointF(0, nextTop)));
            }
            return static_cast<qsizetype>(cached.unit.first +
                                          layout.HitTest(point - QPointF(0, y)));
        }
        y += layout.Height();
    }
}

qsizetype RtfLogView::CharacterStep(qsizetype position, bool forward)
{
    // A position at or past the end belongs to the last unit.
    const qint64 unit = position >= TextLength() ? UnitCount() - 1 : m_log.UnitOf(position);
    const LogUnit &shown = m_units.Unit(unit).unit;
    const qsizetype at = static_cast<qsizetype>(position - shown.first);
    if (forward ? at < shown.text.size() : at > 0)
        return static_cast<qsizetype>(shown.first + Layout(unit).Step(at, forward));
    // Forward past a unit's text goes over its break, one character, but not past the end; back
    // from the first unit's start stays at 0.
    if (forward || unit == 0)
        return forward ? std::min<qsizetype>(position + 1, TextLength()) : 0;
    // Back from a unit's start: over the break before it, or into the piece
    // of the same line before it.
    const LogUnit &before = m_units.Unit(unit - 1).unit;
    if (before.endsWithBreak)
        return position - 1;
    return static_cast<qsizetype>(before.first + Layout(unit - 1).Step(before.text.size(), false));
}

void RtfLogView::MoveCaret(qsizetype position, bool keepAnchor)
{
    m_selection.MoveCaret(position, TextLength(), keepAnchor);
    // Scrolling the caret into sight waits for the next paint, which sees the final layout.
    m_ensureCaret = true;
    Changed();
}

void RtfLogView::paintEvent(QPaintEvent *)
{
    // Held for the whole paint, so that scrolling from inside it does not request yet another
    // paint.
    const QScopedValueRollback painting(m_painting, true);
    // While following, the top is pinned at the end, and a pending request to show the caret is
    // dropped.
    if (Following()) {
        m_ensureCaret = false;
        m_top = EndPlace();
    } else {
        // The log may have become shorter, or the view taller: no empty space
        // below the newest entry while there is more above.
        ScrollTo(m_top);
        if (m_ensureCaret) {
            m_ensureCaret = false;
            EnsureCaretVisible();
        }
    }
    // Trim is given the top unit once the top is settled for this frame.
    m_units.Trim(m_top.unit);

    QPainter painter(viewport());
    const qreal height = viewport()->height();
    const QPalette &colors = palette();
    const qint64 selStart = SelStart();
    const qint64 selEnd = SelEnd();
    qreal y = -m_top.offset;
    for (qint64 u = m_top.unit; u < UnitCount(); ++u) {
        const UnitCache::Cached &cached = m_units.Unit(u);
        const UnitLayout &layout = Layout(u);
        if (y + layout.Top() >= height)
            break;
        const qint64 first = cached.unit.first;
        const qint64 textEnd = first + cached.unit.text.size();
        QList<QTextLayout::FormatRange> selection;
        // The selection is clipped to this unit's text and made relative to it: a selection from
        // 10 to 30 over a unit whose text runs from 20 to 70 gives the range 0 to 10.
        if (selStart < textEnd && selEnd > first) {
            QTextCharFormat format;
            format.setBackground(colors.brush(QPalette::Highlight));
            format.setForeground(colors.brush(QPalette::HighlightedText));
            selection.append(layout.Range(std::max(selStart, first) - first,
                                          std::min(selEnd, textEnd) - first, format));
        }
        layout.Layout().draw(&painter, QPointF(0, y), selection);
        if (hasFocus() && m_selection.Caret() >= first &&
            (m_selection.Caret() < first + cached.unit.Length() || u == UnitCount() - 1))
            layout.Layout().drawCursor(&painter, QPointF(0, y),
                                       layout.LayoutPosition(m_selection.Caret() - first));
        y += layout.Height();
    }
    // The bar is updated after painting, so it shows the top that was settled for this frame.
    SyncScrollBar();
}

void RtfLogView::SyncScrollBar()
{
    const Place end = EndPlace();
    // Set while the bar is updated, so that scrollContentsBy ignores the changes made by setValue.
    m_syncingBar = true;
    QScrollBar *bar = verticalScrollBar();
    // The bar counts units, from 0 to the unit at the end place; a page is that many units, at
    // most 20 and at least 1.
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
    // The bar's maximum maps to the end place, which keeps its offset; any other value maps to the
    // top of that unit.
    ScrollTo(bar->value() == bar->maximum() ? EndPlace() : Place{bar->value(), 0});
    UserScrolled();
}

void RtfLogView::UserScrolled()
{
    const Place end = EndPlace();
    // Following resumes only at exactly the end place with nothing selected.
    if (m_top.unit == end.unit && m_top.offset == end.offset && m_selection.Empty())
        FollowNewest();
    else
        StopFollowing();
}

void RtfLogView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    PlaceFindBar();
    // The cache learns the new width as soon as the resize happens.
    m_units.SetWidth(viewport()->width());
}

void RtfLogView::moveEvent(QMoveEvent *event)
{
    QAbstractScrollArea::moveEvent(event);
    PlaceFindBar();
}
