#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QtGlobal>

#include <array>
#include <limits>
#include <memory>
#include <vector>

// How a run of characters looks: the colour (0x00RRGGBB, -1 for the default
// colour), the font's name as the file gives it, the size in half points.
struct RtfLooks {
    qint32 rgb = -1;
    QByteArray font;
    int halfPoints = 24;
    bool bold = false;
    bool italic = false;
    bool operator==(const RtfLooks &) const = default;
};

// A paragraph's indents, in twips.
struct RtfPara {
    int firstIndent = 0;
    int leftIndent = 0;
    bool operator==(const RtfPara &) const = default;
};

// A block break and the data bytes it stands for: the log writes a relayed
// CR LF as \par and a lone LF as \line.
enum class RtfBreak {
    Paragraph, // \par, or a backslash before a line end: CR LF
    Line,      // \line: LF
    Cr,        // an escaped CR (\'0d): a line break
    Lf,        // an escaped LF (\'0a): a line break
};

inline bool IsParagraph(RtfBreak kind)
{
    return kind == RtfBreak::Paragraph;
}

// The data bytes a break stands for.
QByteArrayView BreakBytes(RtfBreak kind);

// What the reader makes of the input: runs of characters and block breaks.
class RtfSink {
public:
    virtual ~RtfSink() = default;
    // Characters of one look, one byte each, and the paragraph looks in
    // force where they stand.
    virtual void Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para) = 0;
    // A paragraph end or a line break, with the looks in force there (an
    // empty line is as high as they are).
    virtual void Break(RtfBreak kind, const RtfLooks &looks, const RtfPara &para) = 0;
    // Data bytes that take no place in the text: a CR on its own in the file
    // (the log writes a relayed lone CR as it is; a CR LF in the file is the
    // end of one of its lines).
    virtual void Unshown(QByteArrayView /*bytes*/) {}
    // How many characters may come in one Text call: a sink that cuts long
    // lines into pieces gets each piece's end between two calls.
    virtual qint64 Room() const { return std::numeric_limits<qint64>::max(); }
    // True makes Feed stop at the next point between two tokens.
    virtual bool Pause() const { return false; }

protected:
    RtfSink() = default;
    RtfSink(const RtfSink &) = default;
    RtfSink &operator=(const RtfSink &) = default;
};

// Reads the RTF subset of the traffic log: font and colour tables, \cf \f \fs
// \b \i \fi \li \par \line \tab \plain \pard, the escapes \\ \{ \} and \'hh.
// Other control words are ignored, {\* ...} groups and a few non-text
// destinations skipped, unbalanced braces tolerated; every other byte is a
// character. A CR LF or a LF in the input is no content; a CR on its own is
// data that takes no place (Unshown).
//
// The reader is a state machine that keeps everything between calls, so input
// can come in pieces, and it is a value: a copy taken between two tokens
// carries on exactly as the original would, which is how the log view starts
// rendering near any place of a large file. Work is linear in the input.
class RtfReader {
public:
    // Feeds input to sink and returns how many bytes it consumed: all of them,
    // unless the sink asked to pause (Pause() true); the reader then stopped
    // between two tokens, and the rest is to be fed again.
    qsizetype Feed(QByteArrayView input, RtfSink &sink);
    // Completes a token that the input ended in (no more input follows).
    void Finish(RtfSink &sink);
    // True when no control word, escape, hex byte or CR is open. Line breaks
    // and closing braces that follow then add nothing to what the sink got.
    bool BetweenTokens() const;
    // Groups open: a reader deep in groups is costly to copy.
    qsizetype Depth() const;

private:
    enum class Lex { Text, Escape, Word, Param, Hex };
    enum class Dest { Body, FontTable, ColorTable, Skip };

    struct CharState {
        int color = 0;
        int font = 0;
        int halfPoints = 24;
        bool bold = false;
        bool italic = false;
        bool operator==(const CharState &) const = default;
    };
    struct Group {
        CharState chars;
        RtfPara para;
        Dest dest = Dest::Body;
    };
    // Shared between copies until one of them reads a table.
    struct Tables {
        QHash<int, QByteArray> fonts;
        std::vector<qint32> colors; // -1: an entry without components
    };

    qsizetype LexText(QByteArrayView input, qsizetype at, RtfSink &sink);
    // A \par or \line at at, read whole; returns where it ends (at if none).
    qsizetype LexBreak(QByteArrayView input, qsizetype at, RtfSink &sink);
    // False when the byte ended a token and must be read again.
    bool LexByte(char c, RtfSink &sink);
    bool EndWord(char c, RtfSink &sink);
    void OpenGroup();
    void CloseGroup();
    void ControlSymbol(char c, RtfSink &sink);
    void ControlWord(RtfSink &sink);
    void LoneCr(RtfSink &sink);
    void Byte(uchar b, RtfSink &sink);
    void CommitFont();
    Tables &WritableTables();
    const RtfLooks &Looks();

    Lex m_lex = Lex::Text;
    // A control word's letters; longer words are cut (no word we know is).
    std::array<char, 32> m_word{};
    qsizetype m_wordLength = 0;
    qint64 m_param = 0;
    int m_paramDigits = 0;
    bool m_negative = false;
    int m_hex = 0;
    int m_hexDigits = 0;
    bool m_groupJustOpened = false;
    // A CR was read: a LF next makes it a line end of the file, anything else
    // a data byte.
    bool m_pendingCr = false;

    Group m_state;
    std::vector<Group> m_stack;
    qsizetype m_overflowDepth = 0; // groups opened past the depth limit

    std::shared_ptr<Tables> m_tables = std::make_shared<Tables>();
    int m_tableFont = 0;
    QByteArray m_fontName;
    qint32 m_tableColor = -1;

    // The looks of m_state.chars, made once per change.
    CharState m_looksOf;
    RtfLooks m_looks;
    bool m_looksValid = false;
};
