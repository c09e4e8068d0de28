#include "RtfLogView.h"

#include "HangingIndentLayout.h"
#include "KvError.h"
#include "OleColor.h"
#include "RtfReader.h"
#include "Twips.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QScrollBar>
#include <QTextDocument>

#include <algorithm>
#include <memory>

namespace {
// Files are read and rendered in pieces, so a log of tens of MiB is never held
// twice in memory.
constexpr qint64 ChunkSize = 1 << 20;
// The empty line after a log file's body and the brace that closes it.
const QByteArray LogFileEnd = QByteArrayLiteral("\r\n}\r\n");
// How much of the rendered file is compared with the file on disk before an
// append is rendered on top of it.
constexpr qsizetype KeptTail = 64;
// How much of an appended line is rendered in one change of the shown document.
constexpr qsizetype AppendPiece = 16 * 1024;
} // namespace

void RtfLogView::Shown::Feed(QByteArrayView bytes)
{
    reader->Feed(bytes);
    fed += bytes.size();
    if (bytes.size() >= KeptTail)
        fedTail = bytes.last(KeptTail).toByteArray();
    else
        fedTail = (fedTail + bytes.toByteArray()).right(KeptTail);
}

RtfLogView::RtfLogView(QWidget *parent)
    : QPlainTextEdit(parent), m_backColor(OleColor::WindowBackground)
{
    auto *empty = new QTextDocument(this);
    empty->setDocumentLayout(new HangingIndentLayout(empty));
    setDocument(empty);
    setReadOnly(true);
    // Read-only, but the user can still place the caret and select to copy.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    document()->setUndoRedoEnabled(false);
    ShowBackColor();
}

qsizetype RtfLogView::SelStart() const
{
    return textCursor().selectionStart();
}

void RtfLogView::SetSelStart(qsizetype position)
{
    QTextCursor cursor = textCursor();
    cursor.setPosition(static_cast<int>(std::clamp<qsizetype>(position, 0, TextLength())));
    setTextCursor(cursor);
    ensureCursorVisible();
}

qsizetype RtfLogView::TextLength() const
{
    // The document counts one character more than it shows: the end of its
    // last paragraph.
    return document()->characterCount() - 1;
}

void RtfLogView::LoadFile(const QString &path)
{
    if (path.isEmpty())
        throw KvError(ErrNo::FileNotReadable, QStringLiteral("No log file named"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KvError(ErrNo::FileNotReadable,
                      QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));

    auto rendered = std::make_unique<QTextDocument>();
    rendered->setDocumentLayout(new HangingIndentLayout(rendered.get()));
    rendered->setUndoRedoEnabled(false);
    rendered->setDefaultFont(font());
    Shown shown;
    shown.path = path;
    shown.document = rendered.get();
    shown.reader = std::make_unique<RtfReader>(rendered.get());
    // The last bytes read wait until the next chunk or the end, so that the
    // closing lines can be kept out of the reader.
    QByteArray held;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(ChunkSize);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            throw KvError(ErrNo::FileNotReadable,
                          QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        held += chunk;
        const qsizetype ready = held.size() - LogFileEnd.size();
        if (ready > 0) {
            shown.Feed(QByteArrayView(held).first(ready));
            held.remove(0, ready);
        }
    }
    // With no token open, the closing lines would add nothing to the document.
    const bool extendable = held == LogFileEnd && shown.reader->BetweenTokens();
    if (!extendable) {
        shown.Feed(held);
        shown.reader->Finish();
    }
    shown.characters = rendered->characterCount();

    const int anchor = textCursor().anchor();
    const int position = textCursor().position();
    const int scroll = verticalScrollBar()->value();
    QTextDocument *previous = document();
    const bool ownsPrevious = previous->parent() == this;

    m_shown.reset();
    rendered->setParent(this);
    setDocument(rendered.release());
    if (ownsPrevious)
        delete previous;
    if (extendable)
        m_shown = std::move(shown);
    RestoreCaret(anchor, position, scroll);
}

void RtfLogView::ShowAppend(const RtfAppend &append)
{
    if (!ExtendShown(append))
        LoadFile(append.path);
}

bool RtfLogView::ExtendShown(const RtfAppend &append)
{
    if (!m_shown || m_shown->path != append.path || m_shown->document != document() ||
        m_shown->characters != document()->characterCount() || append.sizeBefore < 0 ||
        m_shown->fed + LogFileEnd.size() != append.sizeBefore ||
        append.sizeAfter != append.sizeBefore + append.line.size())
        return false;
    // The file must hold what was rendered, then the new line and the closing
    // lines again; a failed save or another writer shows here.
    const QByteArray expected = m_shown->fedTail + append.line + LogFileEnd;
    QFile file(append.path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != append.sizeAfter ||
        !file.seek(append.sizeAfter - expected.size()) || file.read(expected.size()) != expected)
        return false;

    // Text inserted where the caret stands moves it; a reload would not.
    const int anchor = textCursor().anchor();
    const int position = textCursor().position();
    const int scroll = verticalScrollBar()->value();
    // Each Feed is one change that the layout handles at once; its work grows
    // faster than the change, so a large transfer's chunk goes in in pieces.
    const QByteArrayView line(append.line);
    for (qsizetype at = 0; at < line.size(); at += AppendPiece)
        m_shown->Feed(line.sliced(at, std::min(AppendPiece, line.size() - at)));
    if (m_shown->reader->BetweenTokens()) {
        m_shown->characters = document()->characterCount();
    } else {
        // The closing lines complete a token: render them as a load does, and
        // load afresh next time.
        m_shown->reader->Feed(LogFileEnd);
        m_shown->reader->Finish();
        m_shown.reset();
    }
    if (textCursor().anchor() != anchor || textCursor().position() != position)
        RestoreCaret(anchor, position, scroll);
    return true;
}

void RtfLogView::RestoreCaret(int anchor, int position, int scroll)
{
    const int end = static_cast<int>(TextLength());
    QTextCursor cursor(document());
    cursor.setPosition(std::min(anchor, end));
    cursor.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    verticalScrollBar()->setValue(scroll);
}

QString RtfLogView::Text() const
{
    // Not toPlainText(): that turns byte 160 (no-break space) into a blank.
    QString text = document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = QLatin1Char('\n');
    }
    return text;
}

void RtfLogView::SetText(const QString &text)
{
    m_shown.reset();
    setPlainText(text);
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
    // System colours come from the application's palette, not from this
    // widget's own, which the colour shown here has changed.
    QPalette shown = palette();
    shown.setColor(QPalette::Base, OleColor::toQColor(m_backColor, QApplication::palette(this)));
    setPalette(shown);
}

void RtfLogView::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::ApplicationPaletteChange)
        ShowBackColor();
}

int RtfLogView::Width() const
{
    return pixelsToTwips(width());
}

void RtfLogView::SetWidth(int twips)
{
    resize(std::max(twipsToPixels(twips), 0), height());
}

int RtfLogView::Height() const
{
    return pixelsToTwips(height());
}

void RtfLogView::SetHeight(int twips)
{
    resize(width(), std::max(twipsToPixels(twips), 0));
}

int RtfLogView::Top() const
{
    return pixelsToTwips(y());
}

void RtfLogView::SetTop(int twips)
{
    move(x(), twipsToPixels(twips));
}
