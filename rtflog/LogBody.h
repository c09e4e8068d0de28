#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <functional>

class QFile;

// How many bytes of a log file are read at a time: what a pass over a large
// log holds in memory.
inline constexpr qint64 LogReadBlock = 1 << 20;

// Where a log's body lies in a file: either exactly the bytes [from, to), or
// the bytes [from, to) that BodyNormaliser turns into the body.
struct BodySpan {
    qint64 from = 0;
    qint64 to = 0;
    bool exact = true;
    bool afterCr = false; // not exact: the bytes follow a CR, so a first LF ends that line
};

// The last TailSize bytes of a stream of bytes.
class BodyTail {
public:
    void Add(const char *data, qsizetype size);
    QByteArray Last() const;

private:
    QByteArray m_bytes;
};

// Makes the body out of the bytes that follow a log file's colour-table line:
// lines end at CR LF (a lone CR is a relayed byte and belongs to its line);
// empty lines are dropped; each kept line gets CR LF; then every CR LF that a
// "}" directly follows goes, with that "}", unless the line before ends in a
// lone CR and the "}" is followed by an LF: joined, those two would read back
// as a line break, so that line stays as it is. A body made this way is made
// again, unchanged, from a file that holds it. The bytes come in blocks of any size; what it
// keeps is small: the length, the last bytes and whether the body so far is
// exactly the bytes it came from.
class BodyNormaliser {
public:
    // at: the file offset of the first byte fed.
    BodyNormaliser(qint64 at, bool afterCr);

    // Appends the body bytes that raw gives to out, when out is given.
    void Feed(QByteArrayView raw, QByteArray *out);
    // The end of the input: appends the last line's CR LF.
    void Finish(QByteArray *out);

    qint64 Length() const { return m_length; }
    QByteArray Tail() const { return m_tail.Last(); }
    // Where the body's first byte came from (-1 while the body is empty), and
    // whether the body up to its last CR LF equals the file's bytes from there.
    qint64 FirstAt() const { return m_firstAt; }
    bool Exact() const { return m_exact; }
    // The highest colour number that a kept line begins with (its "\cfN "),
    // 0 for none.
    qint64 HighestColor() const { return m_highestColor; }

private:
    void LineBytes(const char *data, qsizetype size, qint64 at, QByteArray *out);
    void ReadLineStart(const char *data, qsizetype size);
    void Emit(const char *data, qsizetype size, QByteArray *out);

    qint64 m_at;           // offset of the next byte fed
    bool m_afterCr;        // the last byte fed was a CR
    bool m_crInBody;       // that CR is the body's, not the colour-table line's
    bool m_inLine = false; // a kept line has begun and not yet ended
    bool m_anyLine = false;
    bool m_lastCr = false;     // the last byte emitted is a CR
    bool m_braceWaits = false; // the line's "}" waits for its next byte to tell a join
    bool m_exact = true;
    qint64 m_firstAt = -1;
    qint64 m_length = 0;
    BodyTail m_tail;
    QByteArray m_lineStart; // a line's first bytes, while its colour number is read
    bool m_readingStart = false;
    qint64 m_highestColor = 0;
};

struct BodyCopy {
    qint64 length = 0;
    QByteArray tail;
    bool complete = true;  // false: the file ended early or could not be read
    bool delivered = true; // false: sink refused a block
};

// Reads the body of span from file in blocks and hands it to sink, whose false
// ends the copy. Memory stays at one block whatever the body's size.
BodyCopy StreamBody(QFile &file, const BodySpan &span,
                    const std::function<bool(QByteArrayView)> &sink);
