#pragma once

#include <QString>
#include <QtGlobal>

// What the log document needs of the view that shows it: the caret (start of
// the selection, in characters of the plain text), the plain text's length and
// loading a log file by path. Implemented by the real widget and by test fakes.
class RtfView {
public:
    virtual ~RtfView() = default;

    virtual qsizetype SelStart() const = 0;
    // Moves the caret and scrolls it into view.
    virtual void SetSelStart(qsizetype position) = 0;
    virtual qsizetype TextLength() const = 0;
    // Replaces the whole content with the rendering of the file; throws KvError
    // and keeps the content when the file cannot be read.
    virtual void LoadFile(const QString &path) = 0;

protected:
    RtfView() = default;
    RtfView(const RtfView &) = default;
    RtfView &operator=(const RtfView &) = default;
};
