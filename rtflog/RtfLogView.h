#pragma once

#include "RtfView.h"

#include <QTextEdit>

// The read-only widget that shows the traffic log (rtfLog).
class RtfLogView : public QTextEdit, public RtfView {
    Q_OBJECT
public:
    explicit RtfLogView(QWidget *parent = nullptr);

    qsizetype SelStart() const override;
    void SetSelStart(qsizetype position) override;
    qsizetype TextLength() const override;
    // Keeps the caret, the selection and the scroll position where the new
    // content allows, so that a reload does not move what the user looks at.
    void LoadFile(const QString &path) override;

    // The plain text (for the clipboard), one character per shown byte and a
    // line feed for each paragraph end or line break; setting the empty text
    // clears the view.
    QString Text() const;
    void SetText(const QString &text);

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

protected:
    void changeEvent(QEvent *event) override;

private:
    void ShowBackColor();

    qint32 m_backColor;
};
