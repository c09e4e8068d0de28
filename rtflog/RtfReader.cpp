/*
 * Renders RTF bytes into a QTextDocument, appending at its end, a piece at a time: Feed runs a
 * byte lexer whose state (text, escape, word, parameter, hex) lasts between calls, so a token
 * split across two inputs completes on the next, and Finish ends a token still open. Control words
 * change a state of destination, character looks and paragraph looks that each "{" saves on a
 * stack and the matching "}" restores. Text gathers in a run with one character format and goes
 * into the document through Flush when the looks change, a paragraph or line ends, a group closes
 * or a feed ends. Font and colour tables fill lookups that Format reads, and any change to them
 * drops its one-entry format cache.
 */
#include "RtfReader.h"

#include "Twips.h"

#include <QFontDatabase>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextDocument>

#include <algorithm>
#include <limits>

namespace {

// Deeper nesting is counted, not stored, so that a file of nothing but "{"
// cannot make the stack as large as the file.
constexpr qsizetype MaxDepth = 1000;
// Bounds that keep absurd parameters from producing a layout that never ends.
constexpr int MaxIndent = 31680; // twips, 22 inches
// Sizes are half points: 2 to 800 is 1 pt to 400 pt, and 24 (12 pt) is what a bare \fs gives.
constexpr int MinHalfPoints = 2;
constexpr int MaxHalfPoints = 800;
// Letters past 32 are dropped, so an overlong word is cut and then acted on only when the cut form
// is a word that ControlWord handles.
constexpr qsizetype MaxWordLength = 32;
// Digits past ten are still counted but not added; ControlWord then takes the parameter as the int
// maximum.
constexpr int MaxParamDigits = 10;
constexpr qsizetype MaxFontName = 255;
constexpr int DefaultHalfPoints = 24;

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isSpecial(char c)
{
    return c == '\\' || c == '{' || c == '}' || c == '\r' || c == '\n';
}

} // namespace

RtfReader::RtfReader(QTextDocument *document) : m_cursor(document)
{
    // The reader only appends; m_paragraphStart is the start of the block it writes into, so that
    // ApplyParagraph can restyle that paragraph's lines.
    m_cursor.movePosition(QTextCursor::End);
    m_paragraphStart = m_cursor.block().position();
}

QString RtfReader::FallbackFamily()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    return font.family();
}

void RtfReader::Feed(QByteArrayView input)
{
    // One edit block for the whole input: the document reports one change and
    // the cursor does not lay out every paragraph it passes.
    m_cursor.beginEditBlock();
    qsizetype at = 0;
    while (at < input.size()) {
        // Only body text in the Text state takes the fast path: a run of ordinary bytes goes in as
        // one string, while every other byte goes through LexByte.
        if (m_lex == Lex::Text && m_state.dest == Dest::Body) {
            at = LexText(input, at);
            if (at >= input.size())
                break;
        }
        // LexByte returns false when the byte only ended a token: in "\par}" the "}" ends the
        // word, then is read again as the group's close.
        if (LexByte(input[at]))
            ++at;
    }
    // Flushing at the end of each feed puts everything fed so far into the document; a half-read
    // token stays in the lexer for the next feed.
    Flush();
    m_cursor.endEditBlock();
}

void RtfReader::Finish()
{
    m_cursor.beginEditBlock();
    // A word or parameter still waiting for its end is taken as it stands; a hex escape with one
    // digit, such as "\'4", gives byte 4.
    if (m_lex == Lex::Word || m_lex == Lex::Param)
        ControlWord();
    else if (m_lex == Lex::Hex && m_hexDigits > 0)
        Byte(static_cast<uchar>(m_hex));
    m_lex = Lex::Text;
    Flush();
    m_cursor.endEditBlock();
}

bool RtfReader::BetweenTokens() const
{
    return m_lex == Lex::Text;
}

qsizetype RtfReader::LexText(QByteArrayView input, qsizetype at)
{
    qsizetype end = at;
    // Latin-1 makes each byte one character, so document positions match the bytes shown.
    while (end < input.size() && !isSpecial(input[end]))
        ++end;
    if (end > at) {
        m_groupJustOpened = false;
        AppendText(QString::fromLatin1(input.sliced(at, end - at)));
    }
    return end;
}

bool RtfReader::LexByte(char c)
{
    switch (m_lex) {
    case Lex::Text:
        if (c == '\\')
            m_lex = Lex::Escape;
        else if (c == '{')
            OpenGroup();
        else if (c == '}')
            CloseGroup();
        else if (c != '\r' && c != '\n')
            Byte(static_cast<uchar>(c));
        // Bare CR and LF are dropped, as RTF wants: the line ends the log writes do not show.
        return true;
    case Lex::Escape:
        if (isLetter(c)) {
            m_word = QByteArray(1, c);
            m_lex = Lex::Word;
        } else if (c == '\'') {
            m_hex = 0;
            m_hexDigits = 0;
            m_lex = Lex::Hex;
        } else {
            m_lex = Lex::Text;
            ControlSymbol(c);
        }
        return true;
    case Lex::Word:
        if (isLetter(c)) {
            if (m_word.size() < MaxWordLength)
                m_word.append(c);
            return true;
        }
        if (c == '-' || isDigit(c)) {
            m_lex = Lex::Param;
            m_negative = c == '-';
            // "-" is taken and starts a negative parameter; a first digit is read again in the
            // Param state, so it is added and counted there.
            return c == '-' || LexByte(c);
        }
        return EndWord(c);
    case Lex::Param:
        if (isDigit(c)) {
            if (m_paramDigits < MaxParamDigits)
                m_param = m_param * 10 + (c - '0');
            ++m_paramDigits;
            return true;
        }
        return EndWord(c);
    case Lex::Hex: {
        const int value = hexValue(c);
        if (value >= 0) {
            m_hex = m_hex * 16 + value;
            // Two digits make one byte: "\'e9" gives 233.
            if (++m_hexDigits == 2) {
                m_lex = Lex::Text;
                Byte(static_cast<uchar>(m_hex));
            }
            return true;
        }
        // A non-hex byte after zero or one digit ends the escape and is read again as text: "\'4x"
        // gives byte 4, then "x".
        m_lex = Lex::Text;
        if (m_hexDigits > 0)
            Byte(static_cast<uchar>(m_hex));
        return false;
    }
    }
    return true;
}

bool RtfReader::EndWord(char c)
{
    m_lex = Lex::Text;
    ControlWord();
    // A blank ends the word and belongs to it; anything else is read again as text.
    return c == ' ';
}

void RtfReader::OpenGroup()
{
    m_groupJustOpened = true;
    // Past MaxDepth braces are only counted, and the state stays that of the deepest stored group;
    // closes undo the count before popping.
    if (std::ssize(m_stack) >= MaxDepth)
        ++m_overflowDepth;
    else
        m_stack.push_back(m_state);
}

void RtfReader::CloseGroup()
{
    m_groupJustOpened = false;
    if (m_overflowDepth > 0) {
        --m_overflowDepth;
        return;
    }
    if (m_stack.empty())
        return; // a stray closing brace
    // A last font name without its ";" is kept when the table's group closes.
    if (m_state.dest == Dest::FontTable)
        CommitFont();
    // Text of the group takes the paragraph looks in force inside it, also
    // when the paragraph does not end before the group does.
    Flush();
    m_state = m_stack.back();
    m_stack.pop_back();
}

void RtfReader::ControlSymbol(char c)
{
    // "\*" right after "{" marks a group to skip entirely; anywhere else it does nothing.
    const bool destinationMark = c == '*' && m_groupJustOpened;
    m_groupJustOpened = false;
    if (destinationMark)
        m_state.dest = Dest::Skip;
    else if (c == '\\' || c == '{' || c == '}')
        Byte(static_cast<uchar>(c));
    else if ((c == '\r' || c == '\n') && m_state.dest == Dest::Body)
        Paragraph();
}

void RtfReader::ControlWord()
{
    const bool hasParam = m_paramDigits > 0;
    // Over ten digits or past the int maximum, the magnitude is the int maximum before the sign:
    // "\fs99999999999" gives the maximum, which "fs" clamps to 800.
    const qint64 magnitude =
        m_paramDigits > MaxParamDigits ? std::numeric_limits<int>::max() : m_param;
    const int param = static_cast<int>(
        std::min<qint64>(magnitude, std::numeric_limits<int>::max()) * (m_negative ? -1 : 1));
    // The lexer's fields are reset before any early return, so the next token starts clean.
    const QByteArray word = m_word;
    m_word.clear();
    m_param = 0;
    m_paramDigits = 0;
    m_negative = false;
    m_groupJustOpened = false;

    // Nothing inside a skipped group can make it shown again.
    if (m_state.dest == Dest::Skip)
        return;
    if (word == "fonttbl" || word == "colortbl")
        Flush(); // text before a table keeps the looks it was written in
    if (word == "fonttbl") {
        m_state.dest = Dest::FontTable;
    } else if (word == "colortbl") {
        m_state.dest = Dest::ColorTable;
        // A new colour table replaces the old one; cached formats go, as numbers now name other
        // colours.
        m_colors.clear();
        m_tableColor.reset();
        m_formatCache.reset();
    } else if (word == "stylesheet" || word == "info" || word == "pict" || word == "header" ||
               word == "footer") {
        m_state.dest = Dest::Skip;
    }

    switch (m_state.dest) {
    case Dest::Skip:
        return;
    case Dest::FontTable:
        if (word == "f") {
            CommitFont();
            m_tableFont = param;
        }
        return;
    case Dest::ColorTable: {
        // Components are clamped to 0 to 255, and an entry's first component starts from black:
        // "\red255;" is pure red.
        const int component = std::clamp(param, 0, 255);
        if (word == "red" || word == "green" || word == "blue") {
            QColor color = m_tableColor.value_or(QColor(0, 0, 0));
            if (word == "red")
                color.setRed(component);
            else if (word == "green")
                color.setGreen(component);
            else
                color.setBlue(component);
            m_tableColor = color;
        }
        return;
    }
    case Dest::Body:
        break;
    }

    CharState &chars = m_state.chars;
    ParaState &para = m_state.para;
    // A negative \cf becomes 0, the default colour.
    if (word == "cf")
        chars.color = std::max(param, 0);
    else if (word == "f")
        chars.font = param;
    else if (word == "fs")
        chars.halfPoints =
            hasParam ? std::clamp(param, MinHalfPoints, MaxHalfPoints) : DefaultHalfPoints;
    else if (word == "b")
        chars.bold = !hasParam || param != 0;
    else if (word == "i")
        chars.italic = !hasParam || param != 0;
    else if (word == "plain")
        chars = CharState{};
    else if (word == "fi")
        para.firstIndent = std::clamp(param, -MaxIndent, MaxIndent);
    else if (word == "li")
        para.leftIndent = std::clamp(param, 0, MaxIndent);
    else if (word == "pard")
        para = ParaState{};
    else if (word == "par")
        Paragraph();
    else if (word == "line")
        LineBreak();
    else if (word == "tab")
        AppendText(QStringLiteral("\t"));
}

void RtfReader::Byte(uchar b)
{
    m_groupJustOpened = false;
    switch (m_state.dest) {
    case Dest::Body:
        // An escaped CR or LF is shown as a line break: one character, as the
        // byte is, without ending the paragraph.
        if (b == '\r' || b == '\n')
            LineBreak();
        else
            AppendText(QString(QLatin1Char(static_cast<char>(b))));
        return;
    case Dest::FontTable:
        // ";" ends a font-table entry; a name stops growing at 255 bytes.
        if (b == ';')
            CommitFont();
        else if (m_fontName.size() < MaxFontName)
            m_fontName.append(static_cast<char>(b));
        return;
    case Dest::ColorTable:
        if (b == ';') {
            // An entry without components stores an invalid colour, which Format shows as the
            // default.
            m_colors.push_back(m_tableColor.value_or(QColor()));
            m_tableColor.reset();
            m_formatCache.reset();
        }
        return;
    case Dest::Skip:
        return;
    }
}

void RtfReader::CommitFont()
{
    // An entry whose number is already known replaces the name; an empty name changes nothing.
    const QString name = QString::fromLatin1(m_fontName).trimmed();
    m_fontName.clear();
    if (!name.isEmpty()) {
        m_fonts.insert(m_tableFont, name);
        m_formatCache.reset();
    }
}

void RtfReader::AppendText(const QString &text)
{
    // A run has one format: text in other looks first puts the gathered run in.
    if (!m_run.isEmpty() && m_runState != m_state.chars)
        Flush();
    if (m_run.isEmpty())
        m_runState = m_state.chars;
    m_run += text;
}

void RtfReader::Paragraph()
{
    Flush();
    ApplyParagraph();
    // The new block gets the looks in force, and the next paragraph starts at it.
    m_cursor.insertBlock(BlockFormat(m_state.para), Format(m_state.chars));
    m_paragraphStart = m_cursor.position();
}

void RtfReader::LineBreak()
{
    Flush();
    ApplyParagraph();
    // A line break is a new block marked as a continuation; m_paragraphStart stays, so later
    // paragraph looks reach it too.
    m_cursor.insertBlock(ContinuationFormat(m_state.para), Format(m_state.chars));
}

void RtfReader::Flush()
{
    if (m_run.isEmpty())
        return;
    ApplyParagraph();
    m_cursor.insertText(m_run, Format(m_runState));
    m_run.clear();
}

void RtfReader::ApplyParagraph()
{
    // The walk is skipped while the looks equal those last applied; otherwise it restyles every
    // block from the paragraph's start to the cursor.
    if (m_appliedPara == m_state.para)
        return;
    // The looks in force hold for the whole paragraph, its lines before a
    // line break included.
    bool first = true;
    for (QTextBlock block = m_cursor.document()->findBlock(m_paragraphStart);
         block.isValid() && block.position() <= m_cursor.position(); block = block.next()) {
        QTextCursor(block).setBlockFormat(first ? BlockFormat(m_state.para)
                                                : ContinuationFormat(m_state.para));
        first = false;
    }
    m_appliedPara = m_state.para;
}

QTextBlockFormat RtfReader::BlockFormat(const ParaState &para)
{
    QTextBlockFormat format;
    // Twips become pixels: indents are stored in twips as the RTF gives them.
    format.setTextIndent(para.firstIndent / static_cast<double>(TwipsPerPixel));
    format.setLeftMargin(para.leftIndent / static_cast<double>(TwipsPerPixel));
    return format;
}

QTextBlockFormat RtfReader::ContinuationFormat(const ParaState &para)
{
    QTextBlockFormat format = BlockFormat(para);
    // Continuation lines keep the left margin but take no first-line indent, and carry the
    // LineContinuation property.
    format.setTextIndent(0);
    format.setProperty(LineContinuation, true);
    return format;
}

QTextCharFormat RtfReader::Format(const CharState &state)
{
    // The cache keeps only the format of the last state asked for.
    if (m_formatCache && m_formatCache->first == state)
        return m_formatCache->second;
    QTextCharFormat format;
    format.setFontFamilies({Family(state.font)});
    format.setFontStyleHint(QFont::SansSerif);
    format.setFontPointSize(state.halfPoints / 2.0);
    format.setFontWeight(state.bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(state.italic);
    // Colour 0, a number past the table and an entry without components are
    // the default colour: no foreground of its own.
    if (state.color > 0 && state.color < std::ssize(m_colors) && m_colors[state.color].isValid())
        format.setForeground(m_colors[state.color]);
    m_formatCache.emplace(state, format);
    return format;
}

QString RtfReader::Family(int font)
{
    const auto named = m_fonts.constFind(font);
    if (named == m_fonts.cend())
        return Fallback();
    // Each font name is resolved once; installed families are listed once, in lower case, so the
    // match ignores case, and a name not installed resolves to the fallback family.
    auto resolved = m_resolved.constFind(*named);
    if (resolved == m_resolved.cend()) {
        if (!m_installed) {
            m_installed.emplace();
            for (const QString &family : QFontDatabase::families())
                m_installed->insert(family.toLower());
        }
        resolved = m_resolved.insert(*named,
                                     m_installed->contains(named->toLower()) ? *named : Fallback());
    }
    return *resolved;
}

const QString &RtfReader::Fallback()
{
    // The fallback family is looked up once per reader.
    if (m_fallback.isEmpty())
        m_fallback = FallbackFamily();
    return m_fallback;
}

// Renders one whole RTF input in a single feed and finishes any token left open.
void RenderRtf(QByteArrayView rtf, QTextDocument *document)
{
    RtfReader reader(document);
    reader.Feed(rtf);
    reader.Finish();
}
