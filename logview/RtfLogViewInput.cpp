// RtfLogView: the keys, the mouse and the context menu.
#include "RtfLogView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>

namespace {
// The keys that the switch in keyPressEvent handles by moving the caret; any other key goes to the
// scroll area's own handling.
bool MovesCaret(int key)
{
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
}
} // namespace

void RtfLogView::wheelEvent(QWheelEvent *event)
{
    // One wheel line is the line spacing of the font for default looks, so a notch scrolls whole
    // rows of plain text.
    const qreal line = QFontMetricsF(m_units.Fonts().Font(RtfLooks{})).lineSpacing();
    // A notch reports 120 in angleDelta, and a positive value means up, so the sign flips; with 3
    // lines per notch and 16 pixels of spacing, one notch up scrolls by -48.
    ScrollBy(-event->angleDelta().y() / 120.0 * QApplication::wheelScrollLines() * line);
    UserScrolled();
    event->accept();
}

void RtfLogView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy) {
        CopySelection(LogCopy::Form::Text);
        return;
    }
    // Escape cancels only a running copy; otherwise it falls through to the base class, since it
    // moves no caret.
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
    // Plain End, with or without Control, resumes following; only Shift+End reaches the End case
    // in the switch below.
    if (event->key() == Qt::Key_End && !extend) {
        FollowNewest();
        return;
    }
    if (!MovesCaret(event->key())) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    // The caret is first scrolled into sight, because CaretRect is empty for a caret that is not
    // shown, and the moves below measure from it.
    StopFollowing();
    EnsureCaretVisible();
    const QRectF caret = CaretRect();
    const qreal height = viewport()->height();
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        MoveCaret(CharacterStep(m_selection.Caret(), event->key() == Qt::Key_Right), extend);
        break;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        const bool up = event->key() == Qt::Key_Up;
        // One pixel beyond the caret's row; if that leaves the viewport, the view scrolls by the
        // overshoot and the target becomes the edge row. With height 400 and the caret's bottom at
        // 399.5, the target 400.5 scrolls by 1.5 and hits row 399.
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
        // The view scrolls a page less one caret row, but at least one row, and the caret keeps
        // its place on screen; with height 400 and a 16-pixel caret, it scrolls 384.
        ScrollBy((event->key() == Qt::Key_PageUp ? -1 : 1) *
                 std::max<qreal>(caret.height(), height - caret.height()));
        MoveCaret(HitTest(caret.center()), extend);
        break;
    case Qt::Key_Home:
        // Home goes to the start of the caret's visual row; Control+Home goes to the start of the
        // text.
        MoveCaret(control ? 0 : HitTest({0, caret.center().y()}), extend);
        break;
    case Qt::Key_End:
        // Reached only with Shift held, so this extends the selection to the end of the row or,
        // with Control, of the text.
        MoveCaret(control ? TextLength()
                          : HitTest({qreal(viewport()->width()), caret.center().y()}),
                  extend);
        break;
    default:
        break;
    }
}

void RtfLogView::mousePressEvent(QMouseEvent *event)
{
    // Other buttons leave the caret and the following state alone.
    if (event->button() != Qt::LeftButton)
        return;
    StopFollowing();
    MoveCaret(HitTest(event->position()), event->modifiers().testFlag(Qt::ShiftModifier));
}

void RtfLogView::mouseMoveEvent(QMouseEvent *event)
{
    // A move counts only while the left button drags a selection.
    if (!event->buttons().testFlag(Qt::LeftButton))
        return;
    // Dragging past an edge scrolls towards it.
    const qreal y = event->position().y();
    const qreal height = viewport()->height();
    if (y < 0)
        ScrollBy(y);
    else if (y > height)
        ScrollBy(y - height);
    // Clamping y keeps the hit test on a visible row, the edge row after the scroll above.
    MoveCaret(HitTest({event->position().x(), std::clamp<qreal>(y, 0, height - 1)}), true);
}

void RtfLogView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Selects the word under the pointer: a run of characters without blanks.
    const qsizetype at = HitTest(event->position());
    // WordAround looks only within the unit that holds the position, and works with offsets from
    // the unit's start.
    const LogUnit &shown = m_units.Unit(m_log.UnitOf(at)).unit;
    const auto [from, to] = WordAround(shown.text, at - shown.first);
    Select(shown.first + from, shown.first + to);
}

void RtfLogView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Kopieren"), this,
                                   [this] { CopySelection(LogCopy::Form::Text); });
    // Both copy entries are disabled while nothing is selected.
    copy->setEnabled(SelStart() != SelEnd());
    QAction *hex = menu.addAction(QStringLiteral("Als Hex kopieren"), this,
                                  [this] { CopySelection(LogCopy::Form::Hex); });
    hex->setEnabled(SelStart() != SelEnd());
    menu.addAction(QStringLiteral("Suchen…"), this, &RtfLogView::OpenFindBar);
    menu.addAction(QStringLiteral("Alles markieren"), this, [this] { Select(0, TextLength()); });
    menu.exec(event->globalPos());
}

void RtfLogView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The caret is drawn only while the view has focus, so gaining or losing focus needs a
    // repaint.
    viewport()->update();
}

void RtfLogView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}
