/*
 * Turns RTF input into calls on a sink: runs of characters, block breaks and unshown CRs, each
 * with the character and paragraph looks in force. Feed walks the input; in the body it takes
 * whole plain runs and whole \par or \line words at once, and every other byte goes through the
 * LexByte state machine. That machine gathers control words into m_word and m_param, and
 * ControlWord acts on them according to the current destination. Braces push and pop the group
 * state. Font and colour tables go into Tables, which copies of the reader share until one of them
 * writes. Finish must follow the last Feed to complete a token still open.
 */
#include "RtfReader.h"

#include "AsciiChar.h"
#include "MarkupBytes.h"

#include <algorithm>

namespace {

// Deeper nesting is counted, not stored, so that a file of nothing but "{"
// cannot make the stack as large as the file.
constexpr qsizetype MaxDepth = 1000;
// Bounds that keep absurd parameters from producing a layout that never ends.
constexpr int MaxIndent = 31680; // twips, 22 inches
constexpr int MinHalfPoints = 2;
constexpr int MaxHalfPoints = 800;
// A parameter longer than this is counted but not accumulated; ControlWord then treats it as the
// int maximum.
constexpr int MaxParamDigits = 10;
constexpr qsizetype MaxFontName = 255;
constexpr int DefaultHalfPoints = 24;

} // namespace

// An enumerator outside the switch yields an empty view.
QByteArrayView BreakBytes(RtfBreak kind)
{
    switch (kind) {
    case RtfBreak::Paragraph:
        return "\r\n";
    case RtfBreak::Line:
    case RtfBreak::Lf:
        return "\n";
    case RtfBreak::Cr:
        return "\r";
    }
    return {};
}

qsizetype RtfReader::Feed(QByteArrayView input, RtfSink &sink)
{
    qsizetype at = 0;
    while (at < input.size()) {
        if (m_lex == Lex::Text) {
            // A CR followed by anything but CR or LF is a data byte, so it is given to the sink
            // before the pause check. As a result Feed only pauses where BetweenTokens would hold.
            if (m_pendingCr && input[at] != '\r' && input[at] != '\n')
                LoneCr(sink);
            if (!m_pendingCr && sink.Pause())
                return at;
            // The fast paths apply only in the body. If LexText takes nothing (no run, or Room of
            // 0), LexBreak is tried, and if that also fails the byte goes to LexByte.
            if (m_state.dest == Dest::Body) {
                qsizetype end = LexText(input, at, sink);
                if (end == at)
                    end = LexBreak(input, at, sink);
                if (end > at) {
                    at = end;
                    continue;
                }
            }
        }
        // False means the byte closed a token and is read again, now in the Text state, on the
        // next pass.
        if (LexByte(input[at], sink))
            ++at;
    }
    return at;
}

void RtfReader::Finish(RtfSink &sink)
{
    // A word or parameter left open is dispatched as if a delimiter followed. A one-digit hex
    // escape becomes that digit's value: "\'4" at the end gives byte 0x04.
    if (m_lex == Lex::Word || m_lex == Lex::Param)
        ControlWord(sink);
    else if (m_lex == Lex::Hex && m_hexDigits > 0)
        Byte(static_cast<uchar>(m_hex), sink);
    m_lex = Lex::Text;
    if (m_pendingCr)
        LoneCr(sink);
}

bool RtfReader::BetweenTokens() const
{
    return m_lex == Lex::Text && !m_pendingCr;
}

qsizetype RtfReader::Depth() const
{
    return std::ssize(m_stack) + m_overflowDepth;
}

qsizetype RtfReader::LexText(QByteArrayView input, qsizetype at, RtfSink &sink)
{
    // Capping the run at Room means a sink that cuts lines finds each cut between two Text calls.
    const qsizetype room = static_cast<qsizetype>(std::min<qint64>(sink.Room(), input.size() - at));
    const qsizetype end = at + MarkupBytes::PlainRun(input.data() + at, room);
    if (end > at) {
        m_groupJustOpened = false;
        sink.Text(input.sliced(at, end - at), Looks(), m_state.para);
    }
    return end;
}

qsizetype RtfReader::LexBreak(QByteArrayView input, qsizetype at, RtfSink &sink)
{
    // \par and \line read whole where the input holds the word and the byte
    // after it: the same as lexing them byte by byte, at a fraction of the cost
    // (a log of relayed line feeds is nothing else).
    const QByteArrayView rest = input.sliced(at);
    const auto word = [&rest](QByteArrayView w) {
        // A byte must follow the word, so a \par that ends the input is lexed byte by byte and the
        // word stays open across Feed calls. "\pard", "\par1" and "\line-" do not match here.
        return rest.size() > w.size() && std::equal(w.begin(), w.end(), rest.begin()) &&
               !Ascii::IsLetter(rest[w.size()]) && !Ascii::IsDigit(rest[w.size()]) &&
               rest[w.size()] != '-';
    };
    const bool paragraph = word("\\par");
    if (!paragraph && !word("\\line"))
        return at;
    // Four bytes for "\par", five for "\line"; "\par\r\n" consumes four, and the CR LF is then
    // lexed as no content.
    const qsizetype length = paragraph ? 4 : 5;
    const RtfBreak kind = paragraph ? RtfBreak::Paragraph : RtfBreak::Line;
    m_groupJustOpened = false;
    sink.Break(kind, Looks(), m_state.para);
    // A blank ends the word and belongs to it.
    return at + length + (rest[length] == ' ' ? 1 : 0);
}

bool RtfReader::LexByte(char c, RtfSink &sink)
{
    switch (m_lex) {
    case Lex::Text:
        if (c == '\\')
            m_lex = Lex::Escape;
        else if (c == '{')
            OpenGroup();
        else if (c == '}')
            CloseGroup();
        else if (c == '\r') {
            // A second CR while one is pending makes the first a lone CR.
            if (m_pendingCr)
                LoneCr(sink);
            m_pendingCr = true;
        } else if (c == '\n')
            m_pendingCr = false;
        else
            Byte(static_cast<uchar>(c), sink);
        return true;
    case Lex::Escape:
        if (Ascii::IsLetter(c)) {
            m_word[0] = c;
            m_wordLength = 1;
            m_lex = Lex::Word;
        } else if (c == '\'') {
            m_hex = 0;
            m_hexDigits = 0;
            m_lex = Lex::Hex;
        } else {
            m_lex = Lex::Text;
            ControlSymbol(c, sink);
        }
        return true;
    case Lex::Word:
        if (Ascii::IsLetter(c)) {
            // Letters past 32 are dropped, so an overlong word is compared in its cut form.
            if (m_wordLength < std::ssize(m_word))
                m_word[static_cast<size_t>(m_wordLength++)] = c;
            return true;
        }
        if (c == '-' || Ascii::IsDigit(c)) {
            m_lex = Lex::Param;
            // A '-' is consumed as the sign. A digit is passed again in the Param state so that it
            // is counted. m_param is already zero here because ControlWord resets it.
            m_negative = c == '-';
            return c == '-' || LexByte(c, sink);
        }
        return EndWord(c, sink);
    case Lex::Param:
        if (Ascii::IsDigit(c)) {
            // Example: \fs99999999999 has 11 digits, so ControlWord takes the int maximum, which
            // \fs then clamps to 800.
            if (m_paramDigits < MaxParamDigits)
                m_param = m_param * 10 + (c - '0');
            ++m_paramDigits;
            return true;
        }
        return EndWord(c, sink);
    case Lex::Hex: {
        const int value = Ascii::HexValue(c);
        if (value >= 0) {
            m_hex = m_hex * 16 + value;
            if (++m_hexDigits == 2) {
                m_lex = Lex::Text;
                Byte(static_cast<uchar>(m_hex), sink);
            }
            return true;
        }
        // A non-hex byte ends the escape with whatever digits it has, and the byte itself is read
        // again: "\'4g" gives 0x04, then 'g'. With no digits, no byte is emitted.
        m_lex = Lex::Text;
        if (m_hexDigits > 0)
            Byte(static_cast<uchar>(m_hex), sink);
        return false;
    }
    }
    return true;
}

bool RtfReader::EndWord(char c, RtfSink &sink)
{
    m_lex = Lex::Text;
    ControlWord(sink);
    // A blank ends the word and belongs to it; anything else is read again as text.
    return c == ' ';
}

void RtfReader::OpenGroup()
{
    // The flag lets a \* that comes right after this brace mark the group as skipped.
    m_groupJustOpened = true;
    // Past MaxDepth, groups are only counted; their closing braces pop no state.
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
    // A font entry without a closing ';' is committed when its group closes.
    if (m_state.dest == Dest::FontTable)
        CommitFont();
    m_state = m_stack.back();
    m_stack.pop_back();
}

void RtfReader::ControlSymbol(char c, RtfSink &sink)
{
    // Any token between '{' and '*' clears the flag, so only "{\*" skips a group.
    const bool destinationMark = c == '*' && m_groupJustOpened;
    m_groupJustOpened = false;
    if (destinationMark)
        m_state.dest = Dest::Skip;
    else if (c == '\\' || c == '{' || c == '}')
        Byte(static_cast<uchar>(c), sink);
    else if ((c == '\r' || c == '\n') && m_state.dest == Dest::Body)
        sink.Break(RtfBreak::Paragraph, Looks(), m_state.para);
}

void RtfReader::ControlWord(RtfSink &sink)
{
    const bool hasParam = m_paramDigits > 0;
    // The magnitude saturates at the int maximum and then takes the sign, so the result always
    // fits an int.
    const qint64 magnitude =
        m_paramDigits > MaxParamDigits ? std::numeric_limits<int>::max() : m_param;
    const int param = static_cast<int>(
        std::min<qint64>(magnitude, std::numeric_limits<int>::max()) * (m_negative ? -1 : 1));
    const QByteArrayView word(m_word.data(), m_wordLength);
    // The reset is needed because LexByte builds the next parameter on m_param without clearing
    // it.
    m_wordLength = 0;
    m_param = 0;
    m_paramDigits = 0;
    m_negative = false;
    m_groupJustOpened = false;

    // Nothing inside a skipped group can make it shown again.
    if (m_state.dest == Dest::Skip)
        return;
    // The breaks first: a log holds more of them than of any other word.
    if (m_state.dest == Dest::Body && (word == "par" || word == "line")) {
        sink.Break(word == "par" ? RtfBreak::Paragraph : RtfBreak::Line, Looks(), m_state.para);
        return;
    }
    // These words change the destination of the current group state, and CloseGroup restores it.
    if (word == "fonttbl") {
        m_state.dest = Dest::FontTable;
    } else if (word == "colortbl") {
        m_state.dest = Dest::ColorTable;
        // A \colortbl starts the table afresh; going through WritableTables unshares the tables
        // first.
        WritableTables().colors.clear();
        m_tableColor = -1;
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
            // A \f in the table commits the name gathered under the previous number, then sets the
            // number for the next name.
            m_tableFont = param;
        }
        return;
    case Dest::ColorTable: {
        // m_tableColor is -1 until the first component arrives; each word replaces one byte.
        // Example: \red255 gives 0xFF0000, then \green128 gives 0xFF8000.
        const qint32 component = std::clamp(param, 0, 255);
        const qint32 color = m_tableColor < 0 ? 0 : m_tableColor;
        if (word == "red")
            m_tableColor = (color & 0x00FFFF) | (component << 16);
        else if (word == "green")
            m_tableColor = (color & 0xFF00FF) | (component << 8);
        else if (word == "blue")
            m_tableColor = (color & 0xFFFF00) | component;
        return;
    }
    case Dest::Body:
        break;
    }

    CharState &chars = m_state.chars;
    RtfPara &para = m_state.para;
    // A negative \cf becomes 0, the default colour. \b and \i with no parameter switch on, and
    // with 0 switch off. \fs with no parameter restores 24.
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
        para = RtfPara{};
    else if (word == "tab")
        sink.Text(QByteArrayView("\t", 1), Looks(), para);
}

void RtfReader::LoneCr(RtfSink &sink)
{
    // A lone CR counts only in the body; inside tables and skipped groups it is dropped.
    m_pendingCr = false;
    if (m_state.dest == Dest::Body)
        sink.Unshown("\r");
}

void RtfReader::Byte(uchar b, RtfSink &sink)
{
    m_groupJustOpened = false;
    switch (m_state.dest) {
    case Dest::Body:
        // An escaped CR or LF is shown as a line break: one character, as the
        // byte is, without ending the paragraph.
        if (b == '\r' || b == '\n') {
            sink.Break(b == '\r' ? RtfBreak::Cr : RtfBreak::Lf, Looks(), m_state.para);
        } else {
            const char c = static_cast<char>(b);
            sink.Text(QByteArrayView(&c, 1), Looks(), m_state.para);
        }
        return;
    case Dest::FontTable:
        // A ';' ends a font entry; names are cut at MaxFontName bytes.
        if (b == ';')
            CommitFont();
        else if (m_fontName.size() < MaxFontName)
            m_fontName.append(static_cast<char>(b));
        return;
    case Dest::ColorTable:
        if (b == ';') {
            // Only ';' adds a colour entry, so table indices follow the order of the semicolons.
            WritableTables().colors.push_back(m_tableColor);
            m_tableColor = -1;
        }
        return;
    case Dest::Skip:
        return;
    }
}

void RtfReader::CommitFont()
{
    // An empty name inserts nothing, which keeps any earlier entry for that number; a repeated
    // number replaces its earlier name.
    const QByteArray name = m_fontName.trimmed();
    m_fontName.clear();
    if (!name.isEmpty())
        WritableTables().fonts.insert(m_tableFont, name);
}

RtfReader::Tables &RtfReader::WritableTables()
{
    // Copy on write: a reader copied between tokens shares the tables until either copy changes
    // them. The cached looks depend on the tables, so they are invalidated here.
    if (m_tables.use_count() > 1)
        m_tables = std::make_shared<Tables>(*m_tables);
    m_looksValid = false;
    return *m_tables;
}

const RtfLooks &RtfReader::Looks()
{
    const CharState &state = m_state.chars;
    // The cache is keyed on the character state; a table change clears m_looksValid instead.
    if (m_looksValid && m_looksOf == state)
        return m_looks;
    const Tables &tables = *m_tables;
    // Colour 0, a number past the table and an entry without components are
    // the default colour.
    m_looks.rgb = state.color > 0 && state.color < std::ssize(tables.colors)
                      ? tables.colors[static_cast<size_t>(state.color)]
                      : -1;
    // An unknown font number gives QHash's default value, an empty name.
    m_looks.font = tables.fonts.value(state.font);
    m_looks.halfPoints = state.halfPoints;
    m_looks.bold = state.bold;
    m_looks.italic = state.italic;
    m_looksOf = state;
    m_looksValid = true;
    return m_looks;
}
