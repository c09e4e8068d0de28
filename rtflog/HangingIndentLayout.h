#pragma once

#include <QPlainTextDocumentLayout>

// Lays out a block only when it is shown, as the plain-text layout does, so
// that appending to a log of tens of MiB costs what the new text costs; unlike
// that layout it honours the block's left and first-line indents, so that an
// entry's continuation lines hang right of its first line.
class HangingIndentLayout : public QPlainTextDocumentLayout {
    Q_OBJECT
public:
    explicit HangingIndentLayout(QTextDocument *document);

    QRectF blockBoundingRect(const QTextBlock &block) const override;

private:
    void LayoutBlock(const QTextBlock &block) const;
};
