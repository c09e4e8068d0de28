/*
 * Tests the RTF reader by feeding it bytes and checking what it reports to a sink. Recorder
 * gathers blocks of styled runs and the paragraph indents in force, which plain() and runs()
 * flatten to strings for comparison. DataRecorder gathers the bytes the reader says the input
 * stands for, breaks and unshown bytes included. Most cases wrap a body in logFile(), so they
 * start in font 0, bold, 10 point, with a hanging indent and the two colours of Header's table.
 * Every reader gets one or more Feed calls and then Finish before its sink is read.
 */
#include "LogMarkup.h"
#include "RtfReader.h"
#include "TestSupport.h"
#include "UnitLayout.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QTest>

#include <random>

namespace {

// Colour entry 0 is empty, so \cf0 means the default colour; entries 1 and 2 are the #ff0000 and
// #00c000 the looks tests expect.
const QByteArray Header = QByteArrayLiteral("{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}}\r\n"
                                            "{\\colortbl ;\\red255\\green0\\blue0;"
                                            "\\red0\\green192\\blue0;}\r\n\r\n");

// A log file in the writer's layout around the given body lines.
QByteArray logFile(const QByteArray &body)
{
    // The preamble sets font 0, bold, \fs20 (10 point), a first-line indent of -284 and a left
    // indent of 284, which is why plain bodies render as [10 b] and workedExample expects {-284,
    // 284}.
    return Header + "\\f0\\b\\fs20\\fi-284\\li284\r\n" + body + "\r\n\r\n}\r\n";
}

// What the reader made of an input: blocks of runs with their looks.
class Recorder : public RtfSink {
public:
    // One stretch of text between two breaks; every Break opens a new Block, so input ending in
    // \par leaves an empty last block.
    struct Block {
        bool continued = false; // after a line break, not a paragraph end
        RtfPara para;           // in force at the block's first character
        bool hasText = false;
        std::vector<std::pair<QString, RtfLooks>> runs;
    };

    // Calls with equal looks merge into one run, so runs() shows one entry per change of looks,
    // not per call; "\cf0 b\cf3 c" gives the single run "bc".
    void Text(QByteArrayView chars, const RtfLooks &looks, const RtfPara &para) override
    {
        Block &block = blocks.back();
        // Only a block's first text sets its para, so an indent changed mid-block shows only from
        // the next block on.
        if (!block.hasText)
            block.para = para;
        block.hasText = true;
        if (!block.runs.empty() && block.runs.back().second == looks)
            block.runs.back().first += QString::fromLatin1(chars);
        else
            block.runs.emplace_back(QString::fromLatin1(chars), looks);
        characters += chars.size();
    }
    // A block that got no text takes the para in force at its ending break; the new block starts
    // with that para until its first Text replaces it.
    void Break(RtfBreak kind, const RtfLooks &, const RtfPara &para) override
    {
        if (!blocks.back().hasText)
            blocks.back().para = para;
        blocks.push_back(Block{!IsParagraph(kind), para, false, {}});
        // A break counts as one character, like each text byte.
        ++characters;
    }

    // Starts with one empty block so Text and Break can always use back().
    std::vector<Block> blocks{1};
    qsizetype characters = 0;
};

// The whole input in one Feed, then Finish.
Recorder render(QByteArrayView rtf)
{
    Recorder recorder;
    RtfReader reader;
    reader.Feed(rtf, recorder);
    reader.Finish(recorder);
    return recorder;
}

// Paragraph ends as "\n"; line breaks (the ends of blocks that the next block
// continues) as U+2028, so they can be told apart.
QString plain(const Recorder &doc)
{
    QString text;
    for (const Recorder::Block &block : doc.blocks) {
        // The separator before a block comes from that block's continued flag, which records how
        // the previous block ended.
        if (&block != &doc.blocks.front())
            text += block.continued ? QChar(QChar::LineSeparator) : QLatin1Char('\n');
        for (const auto &run : block.runs)
            text += run.first;
    }
    return text;
}

// Each text run with its looks: "text[size b i #rrggbb]", bold, italic and a
// colour only where set.
QString runs(const Recorder &doc)
{
    QString out;
    for (const Recorder::Block &block : doc.blocks) {
        for (const auto &[text, looks] : block.runs) {
            // Half-points halved: 20 prints as "10", 25 as "12.5".
            out += text + QLatin1Char('[') + QString::number(looks.halfPoints / 2.0);
            if (looks.bold)
                out += QStringLiteral(" b");
            if (looks.italic)
                out += QStringLiteral(" i");
            // A negative rgb is the default colour and prints nothing.
            if (looks.rgb >= 0)
                out += QLatin1Char(' ') + QColor::fromRgb(static_cast<QRgb>(looks.rgb)).name();
            out += QLatin1Char(']');
        }
        // A trailing '|' shows an empty block after the last break.
        if (&block != &doc.blocks.back())
            out += QLatin1Char('|');
    }
    return out;
}

// The data bytes the reader reports: the characters, each break as the bytes
// it stands for, and the bytes that take no place.
class DataRecorder : public RtfSink {
public:
    void Text(QByteArrayView chars, const RtfLooks &, const RtfPara &) override { data += chars; }
    void Break(RtfBreak kind, const RtfLooks &, const RtfPara &) override
    {
        // dataBytes_data expects "\r\n" for \par and "\n" for \line here.
        data += BreakBytes(kind);
    }
    void Unshown(QByteArrayView bytes) override { data += bytes; }

    QByteArray data;
};

QString corpusDir()
{
    return QStringLiteral(KELVARK_TEST_DATA "/rtf-corpus");
}

QString expectedFamily(const QString &name)
{
    // A family not installed is expected to fall back, so results do not depend on the machine's
    // fonts.
    return QFontDatabase::hasFamily(name) ? name : LogFonts::FallbackFamily();
}

} // namespace

class tst_RtfReader : public QObject {
    Q_OBJECT
private slots:
    void workedExample();
    void text_data();
    void text();
    void looks_data();
    void looks();
    void fonts();
    void hangingIndent();
    void everyByteShown();
    void dataBytes_data();
    void dataBytes();
    void escapedTextReadBack();
    void pieceByPieceEqualsWhole();
    void corpusAndMutations();
};

void tst_RtfReader::workedExample()
{
    const auto doc = render(ReadFile(corpusDir() + QStringLiteral("/worked-example.rtf")));

    QCOMPARE(plain(doc), QStringLiteral("Lokale Verbindung aufgebaut\nHELO a{b}\n"));
    QCOMPARE(runs(doc), QStringLiteral("Lokale Verbindung aufgebaut[10 b #ff0000]|"
                                       "HELO a{b}[10 b #00c000]|"));
    // The empty last block is included: it took the para in force at the final break.
    for (const Recorder::Block &block : doc.blocks)
        QCOMPARE(block.para, (RtfPara{-284, 284}));
    LogFonts fonts;
    QCOMPARE(fonts.Font(doc.blocks.front().runs.front().second).family(),
             expectedFamily(QStringLiteral("Verdana")));
}

void tst_RtfReader::text_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    // br marks a line break in plain(), unlike the '\n' of a paragraph end.
    const QString br(QChar::LineSeparator);

    // As RTF the body reads \cf1 C:\\\{x\}: each escaped backslash or brace gives one character.
    QTest::newRow("escapes") << QByteArrayLiteral("\\cf1 C:\\\\\\{x\\}")
                             << QStringLiteral("C:\\{x}");
    QTest::newRow("escaped control word is text")
        << QByteArrayLiteral("\\cf1 a \\\\par b") << QStringLiteral("a \\par b");
    QTest::newRow("par against line") << QByteArrayLiteral("\\cf1 a\\par b\\line c\\par ")
                                      << QStringLiteral("a\nb") + br + QStringLiteral("c\n");
    QTest::newRow("CR and LF are no content")
        << QByteArrayLiteral("\\cf1 a\rb\nc\r\n\\cf2 d") << QStringLiteral("abcd");
    QTest::newRow("chunks without break share a line")
        << QByteArrayLiteral("\\cf1 HELO\r\n\\cf2 250 ok\\par ") << QStringLiteral("HELO250 ok\n");
    // The first blank after \i0 ends the control word; the second is text.
    QTest::newRow("one blank ends a word, the next is text")
        << QByteArrayLiteral("\\i0  y") << QStringLiteral(" y");
    QTest::newRow("digit parameter ends at a letter")
        << QByteArrayLiteral("\\fs20x\\cf1-y") << QStringLiteral("x-y");
    QTest::newRow("unknown words and their parameters ignored")
        << QByteArrayLiteral("\\ul\\foo-12 a\\u228 b") << QStringLiteral("ab");
    QTest::newRow("hex escapes") << QByteArrayLiteral("\\'41\\'e4\\'7b\\'5c")
                                 << QStringLiteral("A\u00e4{\\");
    // Each escaped byte is a break of its own, so CR LF gives two line breaks, while dataBytes
    // expects them back as the two bytes.
    QTest::newRow("escaped CR LF are line breaks")
        << QByteArrayLiteral("a\\'0d\\'0ab") << QStringLiteral("a") + br + br + QStringLiteral("b");
    // \'4x takes the one hex digit, giving byte 4, and leaves x as text; \'zz gives no byte and
    // leaves zz as text.
    QTest::newRow("broken hex escapes")
        << QByteArrayLiteral("\\'4x\\'zz") << QStringLiteral("\x04xzz");
    QTest::newRow("tab") << QByteArrayLiteral("a\\tab b") << QStringLiteral("a\tb");
    // The starred group and the info group both drop all inside them, a nested group and a \par
    // included.
    QTest::newRow("skipped destination")
        << QByteArrayLiteral("a{\\*\\gen {x}\\par y}b{\\info t}c") << QStringLiteral("abc");
    // Here \* follows text, so the group is read normally and only \* is dropped.
    QTest::newRow("star inside a group is not a destination")
        << QByteArrayLiteral("{a\\*b}") << QStringLiteral("ab");
    QTest::newRow("stray braces") << QByteArrayLiteral("}}a}b{") << QStringLiteral("ab");
    QTest::newRow("cf past the table")
        << QByteArrayLiteral("\\cf99 x\\cf-3 y") << QStringLiteral("xy");
    // An overlong word with an overlong parameter yields no text; only the x after the blank
    // remains.
    QTest::newRow("overlong word and parameter")
        << QByteArrayLiteral(
               "\\abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz1234567890123456 x")
        << QStringLiteral("x");
    // A backslash before CR LF is read as \par.
    QTest::newRow("backslash CR is a paragraph")
        << QByteArrayLiteral("a\\\r\nb") << QStringLiteral("a\nb");
}

void tst_RtfReader::text()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QCOMPARE(plain(render(logFile(body))), expected);
}

void tst_RtfReader::looks_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    // \i0 takes the first blank as its end, so " y" keeps one blank.
    QTest::newRow("italic ranges")
        << QByteArrayLiteral("\\cf1 \\i x\\i0  y\\i z\\i0")
        << QStringLiteral("x[10 b i #ff0000] y[10 b #ff0000]z[10 b i #ff0000]");
    QTest::newRow("font pair sizes in half points")
        << QByteArrayLiteral("\\cf1 \\f1\\fs25 Fehler 5\\f0\\fs20  in")
        << QStringLiteral("Fehler 5[12.5 b #ff0000] in[10 b #ff0000]");
    QTest::newRow("bold off and on")
        << QByteArrayLiteral("\\b0 a\\b b") << QStringLiteral("a[10]b[10 b]");
    // \cf0 and \cf3 (past the two-entry table) both give the default, so b and c merge into one
    // run.
    QTest::newRow("colour 0 and past the table are the default")
        << QByteArrayLiteral("\\cf2 a\\cf0 b\\cf3 c\\cf1 d")
        << QStringLiteral("a[10 b #00c000]bc[10 b]d[10 b #ff0000]");
    QTest::newRow("a group restores its looks")
        << QByteArrayLiteral("\\cf1 a{\\cf2\\i0\\b0\\fs40 b{\\i c}d}e")
        << QStringLiteral("a[10 b #ff0000]b[20 #00c000]c[20 i #00c000]d[20 #00c000]"
                          "e[10 b #ff0000]");
    QTest::newRow("unclosed group keeps its looks to the end")
        << QByteArrayLiteral("a{\\i b") << QStringLiteral("a[10 b]b[10 b i]");
    // A huge \fs is held at 400 point, \fs0 raised to 1 point, and \fs without a parameter gives
    // 12 point.
    QTest::newRow("absurd sizes are bounded") << QByteArrayLiteral("\\fs99999999999 a\\fs0 b\\fs c")
                                              << QStringLiteral("a[400 b]b[1 b]c[12 b]");
    // The new table replaces the header's, and \cf1, set before it, now resolves to its blue entry
    // even after the group closes.
    QTest::newRow("a later colour table takes effect")
        << QByteArrayLiteral("\\cf1 a{\\colortbl ;\\red0\\green0\\blue255;}b")
        << QStringLiteral("a[10 b #ff0000]b[10 b #0000ff]");
    QTest::newRow("a table in a skipped group changes nothing")
        << QByteArrayLiteral("\\cf1 a{\\*\\x{\\colortbl ;\\red0\\green0\\blue255;}}b")
        << QStringLiteral("ab[10 b #ff0000]");
    // After 5000 nested groups close, text is back in the outer looks.
    QTest::newRow("deep nesting") << QByteArray(5000, '{') + "\\i x" + QByteArray(5000, '}') + "y"
                                  << QStringLiteral("x[10 b i]y[10 b]");
    // \plain returns to 12 point, not bold, no colour: not the preamble's looks.
    QTest::newRow("plain resets") << QByteArrayLiteral("\\cf1\\i a\\plain b")
                                  << QStringLiteral("a[10 b i #ff0000]b[12]");
}

void tst_RtfReader::looks()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QCOMPARE(runs(render(logFile(body))), expected);
}

void tst_RtfReader::fonts()
{
    // Each letter has its own size, so the four land in four runs; \f2 names a family expected to
    // be missing and \f7 is not in the table, so both expect the fallback.
    const auto doc = render(QByteArrayLiteral(
        "{\\rtf1{\\fonttbl{\\f0 Verdana;}{\\f1 Arial;}{\\f2 Kelvark No Such Font;}}"
        "\\f0\\fs20 a\\f1\\fs22 b\\f2\\fs24 c\\f7\\fs26 d}"));
    QStringList families;
    LogFonts fonts;
    for (const auto &run : doc.blocks.front().runs)
        families += fonts.Font(run.second).family();
    const QString fallback = LogFonts::FallbackFamily();
    QVERIFY(!fallback.isEmpty());
    QCOMPARE(families, (QStringList{expectedFamily(QStringLiteral("Verdana")),
                                    expectedFamily(QStringLiteral("Arial")), fallback, fallback}));
}

void tst_RtfReader::hangingIndent()
{
    const auto doc =
        render(QByteArrayLiteral("{\\rtf1 a\\par\\fi-284\\li284 b\\par "
                                 "\\pard c\\li-5\\fi-99999 d\\par\\li-5\\fi-99999 e}"));
    QList<RtfPara> indents;
    for (const Recorder::Block &block : doc.blocks)
        indents += block.para;
    // A block takes the looks in force at its first character; negative left
    // indents and huge values are bounded.
    QCOMPARE(indents, (QList<RtfPara>{{0, 0}, {-284, 284}, {0, 0}, {-31680, 0}}));

    // A line break continues the paragraph in a block of its own, with the
    // looks in force where its text starts.
    const auto lines = render(QByteArrayLiteral("{\\rtf1\\fi-284\\li284 a\\line b\\'0ac\\li100 "
                                                "d\\par e}"));
    QList<RtfPara> lineIndents;
    QList<bool> continued;
    for (const Recorder::Block &block : lines.blocks) {
        lineIndents += block.para;
        continued += block.continued;
    }
    QCOMPARE(plain(lines), QStringLiteral("a\u2028b\u2028cd\ne"));
    // c's block keeps {-284, 284} although \li100 comes before d; e opens a new paragraph with
    // left indent 100.
    QCOMPARE(lineIndents, (QList<RtfPara>{{-284, 284}, {-284, 284}, {-284, 284}, {-284, 100}}));
    QCOMPARE(continued, (QList<bool>{false, true, true, false}));
}

void tst_RtfReader::everyByteShown()
{
    QByteArray raw;
    QString expected;
    QByteArray escaped;
    // Raw leaves out the five bytes that are markup or file line ends; the escaped form covers all
    // 256, where CR and LF become line breaks and \, { and } plain characters.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // 10 becomes \'0a, the zero keeping two digits.
        escaped += "\\'" + QByteArray::number(b, 16).rightJustified(2, '0');
        const QChar shown =
            c == '\r' || c == '\n' ? QChar(QChar::LineSeparator) : QChar(QLatin1Char(c));
        if (c != '\\' && c != '{' && c != '}' && c != '\r' && c != '\n') {
            raw += c;
            expected += shown;
        }
    }
    QString allEscaped;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        allEscaped += c == '\r' || c == '\n' ? QChar(QChar::LineSeparator) : QChar(QLatin1Char(c));
    }
    QCOMPARE(plain(render(logFile(raw))), expected);
    QCOMPARE(plain(render(logFile(escaped))), allEscaped);
}

void tst_RtfReader::dataBytes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("par, line") << QByteArray("a\\par b\\line c") << QByteArray("a\r\nb\nc");
    QTest::newRow("escaped CR and LF") << QByteArray("a\\'0d\\'0ab") << QByteArray("a\r\nb");
    QTest::newRow("backslash before a line end") << QByteArray("a\\\nb") << QByteArray("a\r\nb");
    QTest::newRow("lone CR") << QByteArray("a\rb") << QByteArray("a\rb");
    QTest::newRow("CR LF and LF are line ends of the file")
        << QByteArray("a\r\nb\nc") << QByteArray("abc");
    QTest::newRow("CR before a line end") << QByteArray("a\r\r\nb") << QByteArray("a\rb");
    QTest::newRow("CR before a control word and a brace")
        << QByteArray("{a\r}\r\\par\r{b}") << QByteArray("a\r\r\r\n\rb");
    QTest::newRow("CR at the end") << QByteArray("a\r") << QByteArray("a\r");
    QTest::newRow("CR in a skipped group") << QByteArray("{\\*\\x a\rb}c") << QByteArray("c");
}

// What the reader reports are the bytes the log writer was given.
void tst_RtfReader::dataBytes()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, data);
    // Splitting at every offset, 0 and the end included, checks that a cut inside \par or \'0d
    // changes nothing.
    for (qsizetype cut = 0; cut <= body.size(); ++cut) {
        DataRecorder recorder;
        RtfReader reader;
        reader.Feed(QByteArrayView(body).first(cut), recorder);
        reader.Feed(QByteArrayView(body).sliced(cut), recorder);
        reader.Finish(recorder);
        // Hex with spaces keeps control bytes readable in a failure message.
        QCOMPARE(recorder.data.toHex(' '), data.toHex(' '));
    }
}

// Text as the log's writer escapes it reads back as the bytes it was given:
// each special byte and each line end at every offset of texts up to three
// blocks of sixteen bytes, the blocks the reader passes over whole.
void tst_RtfReader::escapedTextReadBack()
{
    // "\r\n" twice is four bytes, placed at offsets 0 to 44 in texts of 4 to 48 bytes padded with
    // a and b.
    for (const QByteArray special : {"\\", "{", "}", "\n", "\r\n", "\r", "\r\r\n"}) {
        for (const int times : {1, 2}) {
            const QByteArray repeated = special.repeated(times);
            for (qsizetype length = repeated.size(); length <= 48; ++length) {
                for (qsizetype at = 0; at + repeated.size() <= length; ++at) {
                    const QByteArray text = QByteArray(at, 'a') + repeated +
                                            QByteArray(length - at - repeated.size(), 'b');
                    DataRecorder recorder;
                    RtfReader reader;
                    // The escaped text is read without any header, as a body on its own.
                    reader.Feed(LogMarkup::Escape(text), recorder);
                    reader.Finish(recorder);
                    QCOMPARE(recorder.data.toHex(' '), text.toHex(' '));
                }
            }
        }
    }
}

void tst_RtfReader::pieceByPieceEqualsWhole()
{
    // Input fed in pieces, cut anywhere (inside words, parameters, hex
    // escapes), renders as the whole file does: the reader can go on rendering
    // what is appended to a log it has already shown.
    const QByteArray file = ReadFile(corpusDir() + QStringLiteral("/paragraph-markup.rtf")) +
                            ReadFile(corpusDir() + QStringLiteral("/high-bytes.rtf"));
    const auto whole = render(file);

    // A fixed seed gives the same cuts on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        Recorder doc;
        RtfReader reader;
        qsizetype at = 0;
        while (at < file.size()) {
            const qsizetype size =
                std::uniform_int_distribution<qsizetype>(0, round == 0 ? 1 : 40)(random);
            // at may pass the end after the last piece; min keeps the slice inside the file.
            reader.Feed(QByteArrayView(file).sliced(at, std::min(size, file.size() - at)), doc);
            at += size;
        }
        reader.Finish(doc);
        // Only runs and block borders are compared, not indents or continued flags.
        QCOMPARE(runs(doc), runs(whole));
    }
}

void tst_RtfReader::corpusAndMutations()
{
    // Malformed input of every kind renders without crashing or hanging, and
    // never yields more characters than it has bytes.
    static const QByteArray tokens[] = {
        "\\",        "{",          "}",     "\\'",      "\\'f",  "{\\*",
        "\\cf999",   "\\f-9",      "\\par", "\\line",   "\r\n",  "\\fs",
        "\\fonttbl", "\\colortbl", ";",     "\\red300", "\\fi-", "\\li99999999999999",
        "\\b0",      "\\i"};
    const QStringList files = QDir(corpusDir()).entryList(QDir::Files, QDir::Name);
    // Needs at least five corpus files, so an empty or missing folder fails instead of passing.
    QVERIFY(files.size() >= 5);
    std::mt19937 random(20240601);
    for (const QString &name : files) {
        const QByteArray seed = ReadFile(corpusDir() + QLatin1Char('/') + name);
        // Round 0 renders each file unchanged; later rounds apply 1 to 8 random edits.
        for (int round = 0; round < 600; ++round) {
            QByteArray input = seed;
            if (round > 0) {
                const int edits = std::uniform_int_distribution<int>(1, 8)(random);
                for (int e = 0; e < edits && !input.isEmpty(); ++e) {
                    // pick(n) is inclusive: it returns 0 to n.
                    auto pick = [&](qsizetype n) {
                        return std::uniform_int_distribution<qsizetype>(0, n)(random);
                    };
                    const qsizetype at = pick(input.size() - 1);
                    // pick(4) chooses among five edits: overwrite a byte, insert a token, delete
                    // up to 16 bytes, truncate, or copy up to 64 bytes to another place.
                    switch (pick(4)) {
                    case 0:
                        input[at] = static_cast<char>(pick(255));
                        break;
                    case 1:
                        input.insert(at, tokens[pick(std::size(tokens) - 1)]);
                        break;
                    case 2:
                        input.remove(at, pick(16));
                        break;
                    case 3:
                        input.truncate(at);
                        break;
                    default:
                        // mid clips the copy at the input's end.
                        input.insert(at, input.mid(pick(input.size() - 1), pick(64)));
                        break;
                    }
                }
            }
            // Each character or break needs at least one input byte, so the count cannot exceed
            // the size; the file name labels a failure.
            QVERIFY2(render(input).characters <= input.size(), qPrintable(name));
        }
    }
}

QTEST_MAIN(tst_RtfReader)
#include "tst_rtfreader.moc"
