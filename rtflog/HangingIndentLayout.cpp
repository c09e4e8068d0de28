/*
 * Lays a block out only when its bounding rectangle is first asked for. The first line is indented
 * by the left margin plus the text indent, later lines by the left margin alone. The base class
 * then reports the rectangle from that layout.
 */
#include "HangingIndentLayout.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <limits>

HangingIndentLayout::HangingIndentLayout(QTextDocument *document)
    : QPlainTextDocumentLayout(document)
{
}

QRectF HangingIndentLayout::blockBoundingRect(const QTextBlock &block) const
{
    // A line count of zero marks a block that has not been laid out yet.
    if (block.isValid() && block.layout()->lineCount() == 0)
        LayoutBlock(block);
    return QPlainTextDocumentLayout::blockBoundingRect(block);
}

void HangingIndentLayout::LayoutBlock(const QTextBlock &block) const
{
    const QTextDocument *doc = document();
    const qreal margin = doc->documentMargin();
    const QTextBlockFormat format = block.blockFormat();
    const qreal left =
        std::max<qreal>(0, format.leftMargin() + format.indent() * doc->indentWidth());
    // A text indent equal to minus the left margin starts the first line at 0 and lets the later
    // lines hang.
    const qreal first = std::max<qreal>(0, left + format.textIndent());
    // The view wraps at its width, which the layout reports as the document's width.
    const qreal wrapWidth = documentSize().width();
    // A width of 0 means no wrap width is known, so lines are given a practically unlimited width.
    qreal width = wrapWidth > 0 ? wrapWidth : qreal(std::numeric_limits<int>::max());
    width -= 2 * margin;

    QTextLayout *layout = block.layout();
    layout->setTextOption(doc->defaultTextOption());
    layout->beginLayout();
    qreal height = 0;
    for (bool isFirst = true;; isFirst = false) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        const qreal indent = isFirst ? first : left;
        line.setLeadingIncluded(true);
        // At least 1, so a view narrower than the indent still gets a positive line width.
        line.setLineWidth(std::max<qreal>(1, width - indent));
        line.setPosition(QPointF(margin + indent, height));
        height += line.height();
    }
    layout->endLayout();

    const int before = doc->lineCount();
    // Hidden blocks count no lines. The size signal is sent only when the document's total
    // changes; const_cast is needed because blockBoundingRect is const.
    const_cast<QTextBlock &>(block).setLineCount(block.isVisible() ? layout->lineCount() : 0);
    if (doc->lineCount() != before)
        emit const_cast<HangingIndentLayout *>(this)->documentSizeChanged(documentSize());
}
