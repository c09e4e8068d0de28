#include "RtfLogView.h"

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
} // namespace

RtfLogView::RtfLogView(QWidget *parent) : QTextEdit(parent), m_backColor(OleColor::WindowBackground)
{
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
    rendered->setUndoRedoEnabled(false);
    rendered->setDefaultFont(font());
    RtfReader reader(rendered.get());
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(ChunkSize);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            throw KvError(ErrNo::FileNotReadable,
                          QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        reader.Feed(chunk);
    }
    reader.Finish();

    const int anchor = textCursor().anchor();
    const int position = textCursor().position();
    const int scroll = verticalScrollBar()->value();
    QTextDocument *previous = document();
    const bool ownsPrevious = previous->parent() == this;

    rendered->setParent(this);
    setDocument(rendered.release());
    if (ownsPrevious)
        delete previous;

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
    QTextEdit::changeEvent(event);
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
