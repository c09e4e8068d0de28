#include "RtfLogView.h"

#include "KvError.h"
#include "LogFindBar.h"
#include "OleColorConvert.h"
#include "Twips.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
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
// At most one repaint a frame, however fast entries come.
constexpr int FrameMs = 16;

int ToBar(qint64 value)
{
    return static_cast<int>(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
}
} // namespace

RtfLogView::RtfLogView(QWidget *parent)
    : QAbstractScrollArea(parent), m_findBar(new LogFindBar(this)),
      m_backColor(OleColor::WindowBackground)
{
    setFocusPolicy(Qt::StrongFocus);
    // Always there, so that the wrap width does not change with the log's length.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    ShowBackColor();

    connect(&m_log, &ShownLog::Extended, this, &RtfLogView::OnExtended);
    connect(&m_copy, &LogCopy::Progress, this, &RtfLogView::CopyProgress);
    connect(&m_copy, &LogCopy::Finished, this, &RtfLogView::CopyFinished);
    connect(&m_finder, &LogFinder::Progress, this, [this](int percent) {
        m_findBar->SetStatus(QStringLiteral("Suche läuft… %1 % (Esc bricht ab)").arg(percent));
    });
    connect(&m_finder, &LogFinder::Found, this, &RtfLogView::OnFound);
    connect(&m_finder, &LogFinder::Cancelled, this, [this] {
        m_findBar->SetStatus(QStringLiteral("Suche abgebrochen"));
        emit FindFinished(false, false);
    });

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
    m_described.Describe(m_appendStart, TextLength() - m_appendStart, entry);
}

QString RtfLogView::EntryDetails(qsizetype position) const
{
    return m_described.Details(position);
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
    m_finder.Start(needle, forward, caseSensitive, forward ? SelEnd() : SelStart());
}

void RtfLogView::OnFound(qint64 match, qint64 length, bool forward, bool wrapped)
{
    if (match < 0) {
        m_findBar->SetStatus(QStringLiteral("nicht gefunden"));
        emit FindFinished(false, false);
        return;
    }
    Select(match, match + length);
    m_findBar->SetStatus(!wrapped  ? QString()
                         : forward ? QStringLiteral("Ende erreicht, am Anfang fortgesetzt")
                                   : QStringLiteral("Anfang erreicht, am Ende fortgesetzt"));
    emit FindFinished(true, wrapped);
}

void RtfLogView::CancelFind()
{
    m_finder.Cancel();
}

bool RtfLogView::Finding() const
{
    return m_finder.Running();
}

qsizetype RtfLogView::SelStart() const
{
    return m_selection.Start();
}

qsizetype RtfLogView::SelEnd() const
{
    return m_selection.End();
}

void RtfLogView::SetSelStart(qsizetype position)
{
    MoveCaret(position, false);
}

void RtfLogView::Select(qsizetype anchor, qsizetype position)
{
    m_selection.Select(anchor, position, TextLength());
    m_ensureCaret = true;
    Changed();
}

qsizetype RtfLogView::TextLength() const
{
    return m_log.Length();
}

bool RtfLogView::Indexing() const
{
    return m_log.Indexing();
}

qint64 RtfLogView::UnitCount() const
{
    return m_log.UnitCount();
}

void RtfLogView::LoadFile(const QString &path)
{
    const QString before = m_log.Path();
    m_log.Load(path); // a failed load keeps what was shown
    // They read from the file shown until now.
    CancelCopy();
    CancelFind();
    if (path != before)
        m_described.Clear(); // they describe the other file's entries
    m_units.Clear();
    m_selection.Clamp(TextLength());
    m_top.unit = std::min(m_top.unit, UnitCount() - 1);
    Changed();
}

void RtfLogView::OnExtended(qint64 fromUnit, qint64 lengthBefore)
{
    m_units.Forget(fromUnit);
    if (m_selection.AtEnd(lengthBefore)) {
        m_selection.MoveCaret(TextLength(), TextLength(), false);
        m_ensureCaret = true;
    }
    Changed();
}

void RtfLogView::ShowAppend(const RtfAppend &append)
{
    m_appendStart = TextLength();
    const qint64 openUnit = UnitCount() - 1;
    if (!m_log.Extend(append)) {
        LoadFile(append.path);
        return;
    }
    m_units.Forget(openUnit);
    Changed();
}

QString RtfLogView::Text() const
{
    return TextBetween(0, TextLength());
}

void RtfLogView::CopyAll()
{
    m_copy.Start(0, TextLength(), LogCopy::Form::Text);
}

void RtfLogView::CancelCopy()
{
    m_copy.Cancel();
}

bool RtfLogView::Copying() const
{
    return m_copy.Running();
}

QString RtfLogView::TextBetween(qsizetype from, qsizetype to) const
{
    return m_log.Text(from, to);
}

std::vector<LogUnit> RtfLogView::Units(qint64 first, qint64 last) const
{
    return m_log.Units(first, last);
}

void RtfLogView::Clear()
{
    CancelCopy();
    CancelFind();
    m_described.Clear();
    m_log.Clear();
    m_units.Clear();
    m_top = {};
    m_selection = {};
    Changed();
}

void RtfLogView::Changed()
{
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start(FrameMs, this);
}

void RtfLogView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_repaintTimer.timerId()) {
        m_repaintTimer.stop();
        viewport()->update();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

const UnitLayout &RtfLogView::Layout(qint64 unit)
{
    m_units.SetWidth(viewport()->width());
    return m_units.Layout(unit);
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
        m_selection.Caret() == TextLength() ? UnitCount() - 1 : m_log.UnitOf(m_selection.Caret());
    const UnitCache::Cached &cached = m_units.Unit(unit);
    const qsizetype at = static_cast<qsizetype>(
        std::clamp<qint64>(m_selection.Caret() - cached.unit.first, 0, cached.unit.text.size()));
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
        const UnitCache::Cached &cached = m_units.Unit(u);
        const UnitLayout &layout = Layout(u);
        const qint64 first = cached.unit.first;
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
        if (point.y() < y + layout.Height() || u >= UnitCount() - 1)
            return static_cast<qsizetype>(cached.unit.first +
                                          layout.HitTest(point - QPointF(0, y)));
        y += layout.Height();
    }
}

void RtfLogView::MoveCaret(qsizetype position, bool keepAnchor)
{
    m_selection.MoveCaret(position, TextLength(), keepAnchor);
    m_ensureCaret = true;
    Changed();
}

void RtfLogView::paintEvent(QPaintEvent *)
{
    const QScopedValueRollback painting(m_painting, true);
    m_units.Trim(m_top.unit);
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
        const UnitCache::Cached &cached = m_units.Unit(u);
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
        if (hasFocus() && m_selection.Caret() >= first &&
            (m_selection.Caret() < first + cached.unit.Length() || u == UnitCount() - 1))
            layout.Layout().drawCursor(&painter, QPointF(0, y),
                                       static_cast<int>(m_selection.Caret() - first));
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
    if (!m_units.SetWidth(viewport()->width()))
        return;
    if (m_selection.Caret() == TextLength())
        m_ensureCaret = true;
}

void RtfLogView::moveEvent(QMoveEvent *event)
{
    QAbstractScrollArea::moveEvent(event);
    PlaceFindBar();
}

void RtfLogView::wheelEvent(QWheelEvent *event)
{
    const qreal line = QFontMetricsF(m_units.Fonts().Font(RtfLooks{})).lineSpacing();
    ScrollBy(-event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines() * line);
    event->accept();
}

void RtfLogView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy) {
        CopySelection(LogCopy::Form::Text);
        return;
    }
    if (event->key() == Qt::Key_Escape && Copying()) {
        CancelCopy();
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
        MoveCaret(m_selection.Caret() - 1, extend);
        break;
    case Qt::Key_Right:
        MoveCaret(m_selection.Caret() + 1, extend);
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
    const LogUnit &shown = m_units.Unit(m_log.UnitOf(at)).unit;
    const auto [from, to] = WordAround(shown.text, at - shown.first);
    Select(shown.first + from, shown.first + to);
}

void RtfLogView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Kopieren"), this,
                                   [this] { CopySelection(LogCopy::Form::Text); });
    copy->setEnabled(SelStart() != SelEnd());
    QAction *hex = menu.addAction(QStringLiteral("Als Hex kopieren"), this,
                                  [this] { CopySelection(LogCopy::Form::Hex); });
    hex->setEnabled(SelStart() != SelEnd());
    menu.addAction(QStringLiteral("Suchen…"), this, &RtfLogView::OpenFindBar);
    menu.addAction(QStringLiteral("Alles markieren"), this, [this] { Select(0, TextLength()); });
    menu.exec(event->globalPos());
}

void RtfLogView::CopySelection(LogCopy::Form form)
{
    if (SelStart() != SelEnd())
        m_copy.Start(SelStart(), SelEnd(), form);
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
