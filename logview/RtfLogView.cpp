/*
 * Implements a scrolling log view over a ShownLog. Each append or reload either keeps the caret at
 * the end while the view follows, or counts unseen entries for the follow button while the view is
 * held. Searches run through LogFinder and copies through LogCopy, and both are cancelled whenever
 * the file they read is replaced or cleared. Every change goes through Changed, which starts a
 * single-shot timer, so timerEvent refreshes the follow button and repaints at most once per 16 ms
 * frame. The size and position properties are given in twips and converted to pixels.
 */
#include "RtfLogView.h"

#include "KvError.h"
#include "LogFindBar.h"
#include "OleColorConvert.h"
#include "ShownText.h"
#include "Twips.h"

#include <QAction>
#include <QHelpEvent>
#include <QTimerEvent>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>

namespace {
// At most one repaint a frame, however fast entries come.
constexpr int FrameMs = 16;
} // namespace

RtfLogView::RtfLogView(QWidget *parent)
    : QAbstractScrollArea(parent), m_findBar(new LogFindBar(this)),
      m_followButton(new QToolButton(this)), m_backColor(OleColor::WindowBackground)
{
    setFocusPolicy(Qt::StrongFocus);
    // Always there, so that the wrap width does not change with the log's length.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    // Applies the initial WindowBackground colour to the viewport's base.
    ShowBackColor();

    connect(&m_log, &ShownLog::Extended, this, &RtfLogView::OnExtended);
    connect(&m_log, &ShownLog::Switched, this, &RtfLogView::OnSwitched);
    connect(&m_copy, &LogCopy::Progress, this, &RtfLogView::CopyProgress);
    connect(&m_copy, &LogCopy::Finished, this, &RtfLogView::CopyFinished);
    connect(&m_finder, &LogFinder::Progress, this, [this](int percent) {
        m_findBar->SetStatus(QStringLiteral("Suche läuft… %1 % (Esc bricht ab)").arg(percent));
    });
    connect(&m_finder, &LogFinder::Found, this, &RtfLogView::OnFound);
    // Reports a cancelled search as neither found nor wrapped.
    connect(&m_finder, &LogFinder::Cancelled, this, [this] {
        m_findBar->SetStatus(QStringLiteral("Suche abgebrochen"));
        emit FindFinished(false, false);
    });

    m_followButton->setObjectName(QStringLiteral("followNewest"));
    m_followButton->setToolTip(QStringLiteral("Zu den neuesten Einträgen und ihnen folgen (Ende)"));
    m_followButton->setCursor(Qt::ArrowCursor);
    m_followButton->setFocusPolicy(Qt::NoFocus);
    // The button stays hidden until ShowFollowState finds that the view is not following.
    m_followButton->hide();
    connect(m_followButton, &QToolButton::clicked, this, &RtfLogView::FollowNewest);

    m_findBar->hide();
    connect(m_findBar, &LogFindBar::FindRequested, this,
            [this](bool forward) { Find(m_findBar->Text(), forward, m_findBar->CaseSensitive()); });
    // With a search running, Escape only cancels it. A second Escape closes the bar.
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

QString RtfLogView::EntryDetails(qsizetype position) const
{
    return DescribedEntries::At(m_log, position);
}

bool RtfLogView::viewportEvent(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QAbstractScrollArea::viewportEvent(event);
    const auto *help = static_cast<QHelpEvent *>(event);
    // The character under the mouse selects the entry. An empty description hides any tooltip, and
    // returning true marks the event as handled.
    const QString details = EntryDetails(HitTest(help->pos()));
    if (details.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), details, viewport());
    return true;
}

bool RtfLogView::FollowsAppends() const
{
    // Unlike Following, this ignores where the caret stands.
    return !m_held;
}

bool RtfLogView::Following() const
{
    // The view follows only while it is not held and the caret is at the end of the text.
    return !m_held && m_selection.AtEnd(TextLength());
}

void RtfLogView::FollowNewest()
{
    m_held = false;
    m_unseen = 0;
    // Collapses the selection to a caret at the end.
    m_selection.MoveCaret(TextLength(), TextLength(), false);
    Changed();
}

void RtfLogView::StopFollowing()
{
    m_held = true;
    Changed();
}

void RtfLogView::ShowFollowState()
{
    const bool show = !Following();
    // The unseen count is cleared once the newest entries are on view.
    if (!show)
        m_unseen = 0;
    const QString text = m_unseen > 0 ? QStringLiteral("Neueste folgen (%1 neue)").arg(m_unseen)
                                      : QStringLiteral("Neueste folgen");
    if (m_followButton->text() != text)
        m_followButton->setText(text);
    // The button is placed again only when it appears or while it is shown, since only then can
    // its size matter.
    if (m_followButton->isVisible() != show) {
        m_followButton->setVisible(show);
        PlaceFollowButton();
    } else if (show) {
        PlaceFollowButton(); // its text may have grown
    }
}

void RtfLogView::PlaceFollowButton()
{
    const QRect area = viewport()->geometry();
    const QSize size = m_followButton->sizeHint();
    constexpr int Gap = 8;
    // QRect right() and bottom() are inclusive, hence the + 1. For example, with right() = 499 and
    // a width of 100, x = 392, so the button ends at 491, 8 px from the edge.
    m_followButton->setGeometry(area.right() - Gap - size.width() + 1,
                                area.bottom() - Gap - size.height() + 1, size.width(),
                                size.height());
    m_followButton->raise();
}

void RtfLogView::OpenFindBar()
{
    // The view is held so that new entries do not move the caret while the user searches.
    StopFollowing();
    m_findBar->show();
    PlaceFindBar();
    m_findBar->Focus();
}

void RtfLogView::CloseFindBar()
{
    // Cancels the search, clears its status, gives the freed margin back to the viewport and
    // returns focus to the view.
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
    // The hidden part counts at most half the height. For example, 30 px hidden, a 400 px view and
    // a 28 px bar give a 58 px bottom margin.
    setViewportMargins(0, 0, 0, std::min(hidden, height() / 2) + bar);
    const QRect area = viewport()->geometry();
    // The bar fills the bottom margin directly below the viewport.
    m_findBar->setGeometry(area.left(), area.bottom() + 1, area.width(), bar);
    PlaceFollowButton();
}

void RtfLogView::Find(const QString &text, bool forward, bool caseSensitive)
{
    // Only one search runs at a time. A new one cancels the previous search and holds the view.
    CancelFind();
    StopFollowing();
    if (text.isEmpty()) {
        m_findBar->SetStatus(QStringLiteral("nicht gefunden"));
        emit FindFinished(false, false);
        return;
    }
    // A forward search starts at the selection's end, so a match already selected is passed over.
    // A backward search starts at the selection's start.
    m_finder.Start(text, forward, caseSensitive, forward ? SelEnd() : SelStart());
}

void RtfLogView::OnFound(qint64 match, qint64 length, bool forward, bool wrapped)
{
    if (match < 0) {
        m_findBar->SetStatus(QStringLiteral("nicht gefunden"));
        emit FindFinished(false, false);
        return;
    }
    // Select holds the view and scrolls the match into sight.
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
    // A position at or past the end resumes following before the caret is moved.
    if (position >= TextLength())
        FollowNewest();
    MoveCaret(position, false);
}

void RtfLogView::Select(qsizetype anchor, qsizetype position)
{
    m_held = true;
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
    m_log.Load(path); // a failed load keeps what was shown
    // They read from the file shown until now.
    CancelCopy();
    CancelFind();
    // Cached units belong to the old file. The top unit is clamped to the new count so it never
    // points past the last unit.
    m_units.Clear();
    m_selection.Clamp(TextLength());
    m_top.unit = std::min(m_top.unit, UnitCount() - 1);
    Changed();
}

void RtfLogView::OnExtended(qint64 fromUnit, qint64 lengthBefore)
{
    // Units from fromUnit on may have changed and are laid out again.
    m_units.Forget(fromUnit);
    // lengthBefore is used because the length has already grown. The caret was at the end if it
    // stood at the old length.
    if (!m_held && m_selection.AtEnd(lengthBefore))
        m_selection.MoveCaret(TextLength(), TextLength(), false);
    Changed();
}

void RtfLogView::OnSwitched(qint64 unitShift, qint64 charShift, qint64 lengthBefore, bool exact)
{
    // Every unit number may have moved, so the whole cache is dropped.
    m_units.Clear();
    // A view that follows goes on following; elsewhere the view keeps what it
    // shows, or shows the caret where the preview was rendered differently.
    const bool following = !m_held && m_selection.AtEnd(lengthBefore);
    // The selection and the top unit are shifted by how much the switch moved what lay before
    // them.
    m_selection.Shift(charShift, TextLength());
    m_top.unit = std::min(m_top.unit + unitShift, UnitCount() - 1);
    if (following)
        m_selection.MoveCaret(TextLength(), TextLength(), false);
    else if (!exact)
        m_ensureCaret = true;
    Changed();
}

void RtfLogView::ShowAppend(const RtfAppend &append)
{
    // Following is read before Extend, because extending changes the text length it compares
    // against.
    const bool following = Following();
    // The last unit is still open, and the append may add to it.
    const qint64 openUnit = UnitCount() - 1;
    if (m_log.Extend(append))
        m_units.Forget(openUnit);
    else
        LoadFile(append.path);
    if (following)
        m_selection.MoveCaret(TextLength(), TextLength(), false);
    else
        ++m_unseen;
    Changed();
}

QString RtfLogView::Text() const
{
    return TextBetween(0, TextLength());
}

void RtfLogView::CopyAll()
{
    m_copy.StartAll();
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
    m_log.Clear();
    m_units.Clear();
    m_top = {};
    m_selection = {};
    m_held = false;
    m_unseen = 0;
    Changed();
}

void RtfLogView::Changed()
{
    // Repeated changes within a frame share the one running timer.
    if (!m_repaintTimer.isActive())
        m_repaintTimer.start(FrameMs, this);
}

void RtfLogView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_repaintTimer.timerId()) {
        // Stopping the timer makes it single-shot, so the next Changed starts a new frame.
        m_repaintTimer.stop();
        ShowFollowState();
        viewport()->update();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void RtfLogView::CopySelection(LogCopy::Form form)
{
    // An empty selection starts no copy.
    if (SelStart() != SelEnd())
        m_copy.Start(SelStart(), SelEnd(), form);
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
    // System colours are resolved from the application palette, so they are looked up again when
    // that palette changes.
    if (event->type() == QEvent::ApplicationPaletteChange)
        ShowBackColor();
}

int RtfLogView::Width() const
{
    return PixelsToTwips(width());
}

void RtfLogView::SetWidth(int twips)
{
    // Negative sizes are clamped to zero pixels.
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
