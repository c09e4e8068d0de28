#pragma once

#include "DescribedEntries.h"
#include "LogCopy.h"
#include "LogFinder.h"
#include "RtfView.h"
#include "ShownLog.h"
#include "TextSelection.h"
#include "UnitCache.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>

class LogFindBar;
class QToolButton;

// The read-only widget that shows the traffic log (rtfLog). It renders from
// the log file itself: an index tells where its units start, and only what is
// visible is read, parsed and laid out, so memory and the cost of an append
// stay the same however large the log grows. Repaints come at most at display
// rate; a thousand appends between two frames cost one.
//
// The view follows the newest entry while its caret stands at the end and the
// user has not stopped it: scrolling away from the end, selecting or finding
// does, and then nothing moves the view. A button over its bottom right
// corner, or End, resumes following; it counts the entries that came since.
//
// Positions count characters of the plain text: one per shown byte and one
// for each paragraph end or line break. What is shown and its index are
// ShownLog's, the units read and laid out UnitCache's, the caret and the
// selection TextSelection's; the widget paints, scrolls and takes input.
class RtfLogView : public QAbstractScrollArea, public RtfView {
    Q_OBJECT
public:
    explicit RtfLogView(QWidget *parent = nullptr);

    qsizetype SelStart() const override;
    void SetSelStart(qsizetype position) override;
    // The caret moves there; at the end of the text the view follows the
    // newest entry again.
    qsizetype TextLength() const override;
    // Keeps the caret, the selection and the scroll position where the new
    // content allows. A large file is indexed in slices while the window
    // goes on; until then the view shows its newest entries, and positions
    // count from where they start.
    void LoadFile(const QString &path) override;
    // Indexes just the appended line when this view shows the file as it was
    // before the append; loads the file afresh otherwise.
    void ShowAppend(const RtfAppend &append) override;

    // The selection's end (equal to SelStart() when nothing is selected).
    qsizetype SelEnd() const;
    // Puts the whole plain text on the clipboard. A large log is gathered in
    // steps between which the window goes on; CopyProgress tells how far it
    // got, CopyFinished whether it was done or cancelled.
    void CopyAll();
    // Puts the selection on the clipboard, as text (Ctrl+C) or as a hex dump;
    // a large one in steps, as CopyAll does.
    void CopySelection(LogCopy::Form form);
    void CancelCopy();
    bool Copying() const;
    void Select(qsizetype anchor, qsizetype position);
    // Whether a loaded file is still being indexed.
    bool Indexing() const;
    // False once the user stopped following (appends then leave the caret
    // where it is), until it resumes.
    bool FollowsAppends() const override;
    // Whether the view shows and follows the newest entry.
    bool Following() const;
    // Goes to the end of the log and follows the newest entries again.
    void FollowNewest();
    // The tooltip text for the entry at a position, from the entry's line in
    // the log file; empty where that holds no details.
    QString EntryDetails(qsizetype position) const;

    // Shows the find bar (Ctrl+F) and gives it the keyboard.
    void OpenFindBar();
    void CloseFindBar();
    // Looks for text from the selection on (or back from it), wrapping around
    // at the end, and selects the match. A search of a large log runs in
    // steps; FindFinished tells the outcome.
    void Find(const QString &text, bool forward, bool caseSensitive);
    void CancelFind();
    bool Finding() const;

    // The plain text, one character per shown byte and a line feed for each
    // paragraph end or line break.
    QString Text() const;
    QString TextBetween(qsizetype from, qsizetype to) const;
    // Empties the view; it shows no file until the next load.
    void Clear();
    // The units from first to last as the view renders them (for checks that
    // what it shows equals a fresh rendering of the file).
    std::vector<LogUnit> Units(qint64 first, qint64 last) const;
    qint64 UnitCount() const;

    // 0x00BBGGRR or one of the system colours of OleColor.
    qint32 BackColor() const;
    void SetBackColor(qint32 color);

    // Geometry in twips, relative to the parent.
    int Width() const;
    void SetWidth(int twips);
    int Height() const;
    void SetHeight(int twips);
    int Top() const;
    void SetTop(int twips);

signals:
    void CopyProgress(int percent);
    void CopyFinished(bool copied);
    void FindFinished(bool found, bool wrapped);

protected:
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    // Where the view's top edge stands: a unit and how far down into it.
    struct Place {
        qint64 unit = 0;
        qreal offset = 0;
    };

    // A slice of a loaded file was indexed: a caret at the end of what was
    // indexed before stays at the end.
    void OnExtended(qint64 fromUnit, qint64 lengthBefore);
    // The whole file is shown instead of its newest part.
    void OnSwitched(qint64 unitShift, qint64 charShift, qint64 lengthBefore, bool exact);
    void OnFound(qint64 match, qint64 length, bool forward, bool wrapped);
    void Changed();
    const UnitLayout &Layout(qint64 unit);
    // The top place that shows the end of the log at the bottom edge.
    Place EndPlace();
    Place BottomAligned(qint64 unit, qreal bottom);
    // The same place with its offset within its unit.
    Place Normalized(Place place);
    void ScrollTo(Place place);
    void ScrollBy(qreal pixels);
    void EnsureCaretVisible();
    QRectF CaretRect(); // in viewport coordinates; empty when not shown
    qsizetype HitTest(QPointF point);
    void MoveCaret(qsizetype position, bool keepAnchor);
    // The user moved away from the newest entry: the view holds still.
    void StopFollowing();
    // The user scrolled: at the end, with nothing selected, the view follows
    // again; elsewhere it holds still.
    void UserScrolled();
    // The button's looks and place, at display rate.
    void ShowFollowState();
    void PlaceFollowButton();
    // The caret position one character (a grapheme cluster, or a break) on
    // or back from position.
    qsizetype CharacterStep(qsizetype position, bool forward);
    void PlaceFindBar();
    void SyncScrollBar();
    void ShowBackColor();

    ShownLog m_log;
    UnitCache m_units{m_log};
    TextSelection m_selection;
    LogCopy m_copy{m_log};
    LogFinder m_finder{m_log};
    LogFindBar *m_findBar;
    QToolButton *m_followButton;
    QBasicTimer m_repaintTimer;
    bool m_held = false; // the user stopped following
    qint64 m_unseen = 0; // entries appended while not following

    Place m_top;
    bool m_ensureCaret = false;
    bool m_syncingBar = false;
    bool m_painting = false;

    qint32 m_backColor;
};
