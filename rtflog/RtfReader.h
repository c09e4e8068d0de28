#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QColor>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

#include <optional>
#include <utility>
#include <vector>

class QTextDocument;

// Renders the RTF subset of the traffic log into a QTextDocument: font and
// colour tables, \cf \f \fs \b \i \fi \li \par \line \tab, the escapes \\ \{ \}
// and \'hh. Other control words are ignored, {\* ...} groups and a few
// non-text destinations skipped, unbalanced braces tolerated; every other byte
// is shown as its Latin-1 character. CR and LF in the input are not content.
//
// A line break (\line, an escaped CR or LF) starts a new block that carries
// LineContinuation and continues the paragraph: it has the paragraph's left
// indent and no first-line indent, so it looks as a break inside the paragraph
// would, while a long paragraph of many lines is laid out line by line instead
// of as one block that every appended line would lay out again.
//
// The reader is a state machine that keeps everything between calls (a control
// word cut at the end of one chunk, the group stack, the tables), so input can
// be fed in pieces: each Feed renders at the end of the document and leaves it
// up to date. Work is linear in the input; text is inserted in whole runs.
class RtfReader {
public:
    // Block property: the block continues the paragraph before it.
    static constexpr int LineContinuation = QTextFormat::UserProperty;

    explicit RtfReader(QTextDocument *document);

    void Feed(QByteArrayView input);
    // Completes a control word that the input ended in (no more input follows).
    void Finish();
    // True when no control word, escape or hex byte is open. After a Feed, line
    // breaks and closing braces that follow then add nothing to the document.
    bool BetweenTokens() const;

    // The family shown where the file names a font that is not installed.
    static QString FallbackFamily();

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
    struct ParaState {
        int firstIndent = 0; // twips
        int leftIndent = 0;  // twips
        bool operator==(const ParaState &) const = default;
    };
    struct Group {
        CharState chars;
        ParaState para;
        Dest dest = Dest::Body;
    };

    qsizetype LexText(QByteArrayView input, qsizetype at);
    // False when the byte ended a token and must be read again.
    bool LexByte(char c);
    bool EndWord(char c);
    void OpenGroup();
    void CloseGroup();
    void ControlSymbol(char c);
    void ControlWord();
    void Byte(uchar b);
    void CommitFont();
    void AppendText(const QString &text);
    void Paragraph();
    void LineBreak();
    void Flush();
    void ApplyParagraph();
    static QTextBlockFormat BlockFormat(const ParaState &para);
    static QTextBlockFormat ContinuationFormat(const ParaState &para);
    QTextCharFormat Format(const CharState &state);
    QString Family(int font);
    const QString &Fallback();

    QTextCursor m_cursor;

    Lex m_lex = Lex::Text;
    QByteArray m_word;
    qint64 m_param = 0;
    int m_paramDigits = 0;
    bool m_negative = false;
    int m_hex = 0;
    int m_hexDigits = 0;
    bool m_groupJustOpened = false;

    Group m_state;
    std::vector<Group> m_stack;
    qsizetype m_overflowDepth = 0; // groups opened past the depth limit

    QHash<int, QString> m_fonts;              // font number -> name in the file
    QHash<QString, QString> m_resolved;       // name in the file -> family shown
    std::optional<QSet<QString>> m_installed; // lower-cased, read on first need
    QString m_fallback;
    int m_tableFont = 0;
    QByteArray m_fontName;
    std::vector<QColor> m_colors; // invalid: the default colour
    std::optional<QColor> m_tableColor;

    QString m_run;
    CharState m_runState;
    std::optional<ParaState> m_appliedPara;
    int m_paragraphStart = 0; // position of the paragraph's first block
    std::optional<std::pair<CharState, QTextCharFormat>> m_formatCache;
};

// Renders a whole RTF text into document, after what it already holds.
void RenderRtf(QByteArrayView rtf, QTextDocument *document);
