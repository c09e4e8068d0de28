#pragma once

#include "RtfReader.h"
#include "RtfView.h"

#include <QPlainTextEdit>

#include <memory>
#include <optional>

// The read-only widget that shows the traffic log (rtfLog).
class RtfLogView : public QPlainTextEdit, public RtfView {
    Q_OBJECT
public:
    explicit RtfLogView(QWidget *parent = nullptr);

    qsizetype SelStart() const override;
    void SetSelStart(qsizetype position) override;
    qsizetype TextLength() const override;
    // Keeps the caret, the selection and the scroll position where the new
    // content allows, so that a reload does not move what the user looks at.
    void LoadFile(const QString &path) override;
    // Renders just the appended line when this view shows the file as it was
    // before the append; loads the file afresh otherwise.
    void ShowAppend(const RtfAppend &append) override;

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
    // A log file as this view rendered it, with the reader kept where it
    // stopped: the file's closing lines are held back from it, so that an
    // appended line can be fed where they stood.
    struct Shown {
        QString path;
        const QTextDocument *document = nullptr;
        std::unique_ptr<RtfReader> reader;
        qint64 fed = 0;     // bytes of the file fed to the reader
        QByteArray fedTail; // the last of them, to recognise the file again
        int characters = 0; // the document's length after the last feed

        void Feed(QByteArrayView bytes);
    };

    bool ExtendShown(const RtfAppend &append);
    void RestoreCaret(int anchor, int position, int scroll);
    void ShowBackColor();

    std::optional<Shown> m_shown;

    qint32 m_backColor;
};
