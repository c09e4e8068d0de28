/*
 * Tests LogIndex, which indexes an RTF log in slices and then renders units, text and relayed
 * bytes from the file on demand. It also tests ShownText, UnitLayout and LogSearch, which work on
 * what the index gives. Logs are written by clsRTF with one green data entry per chunk, or written
 * raw for shapes the writer does not make, and are indexed by IndexedLog in 1 MiB slices. Checks
 * compare the index's output with what was relayed, using character positions in which a CR LF
 * counts once and a lone CR not at all. Bytes read are counted to show that rendering one unit
 * reads only near its checkpoint.
 */
#include "LogIndex.h"
#include "LogSearch.h"
#include "ShownText.h"
#include "TestSupport.h"
#include "UnitLayout.h"
#include "clsRTF.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <random>

namespace {

// The table's green, 0,192,0, as red + 256 × green + 65536 × blue: 192 × 256 = 49152.
const qint32 Green = 49152;

// A file that counts the bytes read from it.
class CountingFile : public QFile {
public:
    using QFile::QFile;
    // A failed read returns a negative count, which adds nothing.
    qint64 bytesRead = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = QFile::readData(data, maxSize);
        bytesRead += std::max<qint64>(n, 0);
        return n;
    }
};

// A log file indexed as the view indexes it, in slices of a MiB.
struct IndexedLog {
    explicit IndexedLog(const QString &path) : file(path)
    {
        // Opened unbuffered, so that reads go straight to readData and bytesRead counts what was
        // taken from the file rather than what a buffer read ahead.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            qFatal("cannot open %s", qPrintable(path));
        // Each slice is read at its own offset and fed in file order; Finish is called once, after
        // the last slice.
        for (qint64 at = 0; at < file.size(); at += 1 << 20) {
            file.seek(at);
            index.Feed(file.read(1 << 20));
        }
        index.Finish();
    }
    // Units takes an inclusive range of unit numbers, so this renders every unit.
    std::vector<LogUnit> All() { return index.Units(file, 0, index.UnitCount() - 1); }

    CountingFile file;
    LogIndex index;
};

// Where the relayed bytes of data entries stand in the text: each byte takes
// a position, but a CR LF takes one together and a lone CR none. Gives for
// each byte its position, and for a lone CR the position of what follows it.
std::vector<qint64> PositionsOf(const QByteArray &data, qint64 *length)
{
    std::vector<qint64> positions;
    qint64 at = 0;
    // For "A\r\nB" the positions are 0, 1, 1, 2 and the length is 3. For "A\rB" they are 0, 1, 1
    // and the length is 2, the CR sharing B's position.
    for (qsizetype i = 0; i < data.size(); ++i) {
        positions.push_back(at);
        // Both bytes of a CR LF get the same position, and the count moves by one.
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            positions.push_back(at);
            ++i;
            ++at;
        } else if (data[i] != '\r') {
            ++at;
        }
    }
    *length = at;
    return positions;
}

// The bytes a range must give: those whose position lies in it, a lone CR
// when what follows it does (or when it ends the log and the range too).
QByteArray Expected(const QByteArray &data, qint64 from, qint64 to)
{
    qint64 length = 0;
    const std::vector<qint64> positions = PositionsOf(data, &length);
    QByteArray out;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const qint64 p = positions[static_cast<size_t>(i)];
        // A CR at the log's end has position length, which no half-open range reaches, so it
        // belongs only to ranges that end there. For "B\r" (length 1), 0 to 1 gives "B\r" and 1 to
        // 1 gives "\r".
        if ((p >= from && p < to) || (p == length && to == length))
            out += data[i];
    }
    return out;
}

QByteArray AllBytes()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += static_cast<char>(b);
    return bytes;
}

} // namespace

class tst_LogIndex : public QObject {
    Q_OBJECT
private slots:
    void init();
    void relayedBytes_data();
    void relayedBytes();
    void relayedBytesOfEveryRange();
    void relayedBytesAcrossCheckpoints();
    void linesOfWholePieces_data();
    void linesOfWholePieces();
    void piecesKeepUtf8Characters_data();
    void piecesKeepUtf8Characters();
    void everyUnitFromItsCheckpoint();
    void unitsReadLittleOfTheFile_data();
    void unitsReadLittleOfTheFile();
    void shownText_data();
    void shownText();
    void layoutPositions();
    void findShownText_data();
    void findShownText();
    void findAcrossSteps();

private:
    // A log of data entries in green, one per chunk, as the relay writes them.
    QString WriteLog(const QList<QByteArray> &chunks);

    // Recreated by init before each test function, so that WriteLog's Log.rtf always starts in an
    // empty folder.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_LogIndex::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString tst_LogIndex::WriteLog(const QList<QByteArray> &chunks)
{
    clsRTF log;
    log.Filename = m_dir->filePath(QStringLiteral("Log.rtf"));
    // The log is started with InitFile, and each chunk is appended as its own entry in Green.
    log.InitFile();
    for (const QByteArray &chunk : chunks)
        log.AddText(nullptr, Green, chunk);
    return log.Filename;
}

void tst_LogIndex::relayedBytes_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    // The rows cover line ends alone and across chunk ends, a CR at both ends of the log, RTF
    // control characters, and every byte value.
    QTest::newRow("CR LF") << QList<QByteArray>{"A\r\nB"};
    QTest::newRow("lone CR") << QList<QByteArray>{"A\rB"};
    QTest::newRow("lone LF") << QList<QByteArray>{"A\nB"};
    QTest::newRow("CR CR LF LF") << QList<QByteArray>{"\r\r\n\n"};
    QTest::newRow("CR LF split between chunks") << QList<QByteArray>{"A\r", "\nB"};
    QTest::newRow("CR starts and ends the log") << QList<QByteArray>{"\rA", "B\r"};
    QTest::newRow("special characters") << QList<QByteArray>{"\\par {x} \\'0d \\\r\n", "}{\\"};
    QTest::newRow("all 256 byte values") << QList<QByteArray>{AllBytes()};
    // One chunk per byte value, so that every byte stands at both a chunk's start and its end.
    QTest::newRow("all 256 byte values, one chunk each") << [] {
        QList<QByteArray> chunks;
        for (const char c : AllBytes())
            chunks += QByteArray(1, c);
        return chunks;
    }();
}

// The hex copy's bytes are the relayed ones, whatever the log writer made of
// them.
void tst_LogIndex::relayedBytes()
{
    QFETCH(QList<QByteArray>, chunks);
    IndexedLog log(WriteLog(chunks));
    // Compared as spaced hex, so that a failure lists the bytes, control bytes included.
    QCOMPARE(log.index.Bytes(log.file, 0, log.index.CharCount()).toHex(' '),
             chunks.join().toHex(' '));
}

void tst_LogIndex::relayedBytesOfEveryRange()
{
    // Mixes every kind of line end with all byte values and ends in a lone CR; first(7) ends just
    // after "C\n".
    const QByteArray data = "A\rB\r\nC\nD\r\r\nE\r" + AllBytes() + "\r";
    IndexedLog log(WriteLog({data.first(7), data.sliced(7)}));
    qint64 length = 0;
    PositionsOf(data, &length);
    QCOMPARE(log.index.CharCount(), length);
    for (qint64 from = 0; from <= length; ++from) {
        // Ends step by one up to 31, then by 18, to keep the number of pairs down.
        for (qint64 to = from; to <= length; to += 1 + (to > 30 ? 17 : 0)) {
            const QByteArray bytes = log.index.Bytes(log.file, from, to);
            if (bytes != Expected(data, from, to))
                QFAIL(
                    qPrintable(QStringLiteral("%1 to %2: %3 instead of %4")
                                   .arg(from)
                                   .arg(to)
                                   .arg(QString::fromLatin1(bytes.toHex(' ')),
                                        QString::fromLatin1(Expected(data, from, to).toHex(' ')))));
        }
    }
}

// A checkpoint between a lone CR and the character after it must not lose
// the CR. Checkpoints stand about 64 KiB of file apart: a skipped group puts
// lone CRs around that place, at each of a few offsets.
void tst_LogIndex::relayedBytesAcrossCheckpoints()
{
    const QByteArray data = QByteArray("\ry").repeated(100);
    const QByteArray head = "{\\rtf1{\\colortbl ;\\red255\\green0\\blue0;}\r\n{\\*\\x ";
    qint64 length = 0;
    PositionsOf(data, &length);
    const QString path = m_dir->filePath(QStringLiteral("crs.rtf"));
    for (qsizetype shift = 0; shift < 6; ++shift) {
        // The data begins at head + padding + 6 = 65442 + shift, so the 64 KiB mark falls on data
        // byte 94 - shift. That byte is a CR for shifts 0, 2 and 4 and a "y" for shifts 1, 3 and
        // 5.
        const QByteArray padding(64 * 1024 - 100 - head.size() + shift, 'g');
        WriteFile(path, head + padding + "}\\cf1 " + data + "\r\n}\r\n");
        IndexedLog log(path);
        // Each lone CR takes no position, so the length is 100, one for each "y".
        QCOMPARE(log.index.CharCount(), length);
        for (qint64 from = 0; from <= length; ++from) {
            for (const qint64 to : {from, from + 1, from + 2, length}) {
                if (to <= length)
                    QCOMPARE(log.index.Bytes(log.file, from, to), Expected(data, from, to));
            }
        }
    }
}

void tst_LogIndex::linesOfWholePieces_data()
{
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<QByteArray>("lineEnd");
    for (const qsizetype length :
         {UnitChars - 1, UnitChars, UnitChars + 1, 2 * UnitChars, 3 * UnitChars}) {
        QTest::addRow("%lld, CR LF", static_cast<long long>(length))
            << length << QByteArray("\r\n");
        QTest::addRow("%lld, LF", static_cast<long long>(length)) << length << QByteArray("\n");
    }
}

// A line of a whole number of pieces ends in its last piece: no empty unit
// (a blank line that is not in the log) follows it.
void tst_LogIndex::linesOfWholePieces()
{
    QFETCH(qsizetype, length);
    QFETCH(QByteArray, lineEnd);
    QByteArray line(length, 'w');
    // An 'a' every 100 bytes, so that text taken from the wrong place in the line does not join
    // back to it.
    for (qsizetype i = 0; i < length; i += 100)
        line[i] = 'a';
    IndexedLog log(WriteLog({line + lineEnd, "next" + lineEnd}));
    const std::vector<LogUnit> units = log.All();
    // The length rounded up to whole units: UnitChars + 1 needs 2 pieces, and so does 2 ×
    // UnitChars.
    const qsizetype pieces = (length + UnitChars - 1) / UnitChars;
    QCOMPARE(qsizetype(units.size()), pieces + 2); // the pieces, "next", the empty last line
    QByteArray joined;
    for (qsizetype i = 0; i < pieces; ++i) {
        const LogUnit &unit = units[static_cast<size_t>(i)];
        QVERIFY(!unit.text.isEmpty());
        // Only the last piece carries the line's break; the first starts the paragraph and the
        // others continue it.
        QCOMPARE(unit.endsWithBreak, i == pieces - 1);
        QCOMPARE(unit.start, i == 0 ? LogUnit::Start::Paragraph : LogUnit::Start::Piece);
        joined += unit.text;
    }
    QCOMPARE(joined, line);
    QCOMPARE(units[static_cast<size_t>(pieces)].text, QByteArray("next"));
    // Text gives each break as a single LF, whatever line end the chunk wrote.
    QCOMPARE(log.index.Text(log.file, 0, log.index.CharCount()), line + "\n" + "next" + "\n");
}

void tst_LogIndex::piecesKeepUtf8Characters_data()
{
    QTest::addColumn<QByteArray>("character");
    QTest::addColumn<qsizetype>("before");
    for (const char *character : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        // Zero to three 'x' before the characters move where UnitChars falls within a character.
        for (qsizetype before = 0; before < 4; ++before)
            QTest::addRow("%d bytes after %lld", int(strlen(character)),
                          static_cast<long long>(before))
                << QByteArray(character) << before;
    }
}

// A piece ends after a whole UTF-8 character, so that each piece shows the
// characters the line holds.
void tst_LogIndex::piecesKeepUtf8Characters()
{
    QFETCH(QByteArray, character);
    QFETCH(qsizetype, before);
    // 3 × UnitChars / 2 characters of two bytes or more make at least 3 × UnitChars bytes, so the
    // line needs several units.
    const QByteArray line = QByteArray(before, 'x') + character.repeated(3 * UnitChars / 2);
    IndexedLog log(WriteLog({line}));
    const std::vector<LogUnit> units = log.All();
    QVERIFY(units.size() >= 2);
    QString shown;
    for (const LogUnit &unit : units) {
        // A piece may pass UnitChars only to finish the character it stopped in, so by fewer bytes
        // than that character has.
        QVERIFY(unit.text.size() < UnitChars + character.size());
        QCOMPARE(ShownText(unit.text), QString::fromUtf8(unit.text));
        shown += ShownText(unit.text);
    }
    QCOMPARE(shown, QString::fromUtf8(line));

    // Bytes that only begin a character are cut as any others.
    const QByteArray broken = QByteArray(UnitChars - 1, 'x') + "\xe2\x82" + "yz";
    IndexedLog brokenLog(WriteLog({broken}));
    const std::vector<LogUnit> brokenUnits = brokenLog.All();
    QCOMPARE(brokenUnits.size(), size_t(2));
    QCOMPARE(brokenUnits[0].text.size(), UnitChars + 1);
    QCOMPARE(brokenUnits[1].text, QByteArray("yz"));
}

// Each unit rendered on its own, from the checkpoint before it, is the unit
// rendered with all the others, in logs of every shape.
void tst_LogIndex::everyUnitFromItsCheckpoint()
{
    QList<QByteArray> chunks;
    // A fixed seed, so that each run builds the same log and samples the same units.
    std::mt19937 random(3);
    for (int i = 0; i < 400; ++i) {
        // Cases 0 to 3 build lines of whole pieces, runs of LFs, UTF-8 ending in a lone CR, and
        // lone CRs among RTF special characters; 4 and 5 build short lines.
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:
            chunks +=
                QByteArray(UnitChars * std::uniform_int_distribution<int>(1, 3)(random), 'p') +
                "\r\n";
            break;
        case 1:
            chunks += QByteArray(std::uniform_int_distribution<int>(1, 300)(random), '\n');
            break;
        case 2:
            chunks += QByteArray("\xc3\xa4\xe2\x82\xac").repeated(1500) + "\r";
            break;
        case 3:
            chunks += QByteArray("a\rb{c}\\d").repeated(800);
            break;
        default:
            chunks += "line " + QByteArray::number(i) + "\r\n";
            break;
        }
    }
    IndexedLog log(WriteLog(chunks));
    const std::vector<LogUnit> all = log.All();
    QCOMPARE(qint64(all.size()), log.index.UnitCount());
    // The units follow one another with no gap and no overlap.
    for (size_t u = 1; u < all.size(); ++u)
        QCOMPARE(all[u].first, all[u - 1].first + all[u - 1].Length());
    QCOMPARE(all.back().first + all.back().Length(), log.index.CharCount());
    // Steps of 1 to 61 units sample the log from start to end.
    for (qint64 u = 0; u < log.index.UnitCount();
         u += 1 + std::uniform_int_distribution<qint64>(0, 60)(random)) {
        const std::vector<LogUnit> one = log.index.Units(log.file, u, u);
        QCOMPARE(one.size(), size_t(1));
        const LogUnit &expected = all[static_cast<size_t>(u)];
        QCOMPARE(one.front().first, expected.first);
        QCOMPARE(one.front().text, expected.text);
        QCOMPARE(one.front().start, expected.start);
        QCOMPARE(one.front().endsWithBreak, expected.endsWithBreak);
        // UnitOf maps the unit's first character back to its number.
        QCOMPARE(log.index.UnitOf(log.file, expected.first), u);
    }
}

void tst_LogIndex::unitsReadLittleOfTheFile_data()
{
    QTest::addColumn<QByteArray>("body");
    const QByteArray lines = QByteArray("\\cf1 line\\par\r\n").repeated(200);
    QTest::newRow("after a large skipped group")
        << "{\\*\\generator " + QByteArray(8 << 20, 'g') + "}\r\n" + lines;
    QTest::newRow("after a large picture")
        << "{\\pict " + QByteArray(8 << 20, '0') + "}\r\n" + lines;
    // One entry made only of 1 << 20 line breaks.
    QTest::newRow("line feeds only") << "\\cf1 " + QByteArray("\\line ").repeated(1 << 20);
    // One 8 MiB line, which the index cuts into pieces.
    QTest::newRow("one long line") << "\\cf1 " + QByteArray(8 << 20, 'x');
    QTest::newRow("a skipped group inside a line") << "\\cf1 start" + QByteArray("{\\*\\x ") +
                                                          QByteArray(8 << 20, 'g') +
                                                          "}end\\par\r\n" + lines;
}

// Rendering a unit reads a bounded stretch of the file, wherever it lies and
// whatever precedes it.
void tst_LogIndex::unitsReadLittleOfTheFile()
{
    QFETCH(QByteArray, body);
    const QString path = m_dir->filePath(QStringLiteral("shape.rtf"));
    WriteFile(path, "{\\rtf1{\\fonttbl{\\f0 Verdana;}}{\\colortbl ;\\red255\\green0\\blue0;}\r\n" +
                        body + "\r\n}\r\n");
    IndexedLog log(path);
    const qint64 count = log.index.UnitCount();
    QVERIFY(count > 100);
    // 256 KiB, far below the 8 MiB each shape puts before or around the units.
    constexpr qint64 Bound = 256 * 1024;
    // The first unit after the start, units spread through the log, and the last ones.
    for (const qint64 u : {qint64(1), count / 3, count / 2, count - 50, count - 2, count - 1}) {
        // Reset before each call, so that only that call's reads are counted.
        log.file.bytesRead = 0;
        const std::vector<LogUnit> unit = log.index.Units(log.file, u, u);
        QCOMPARE(unit.size(), size_t(1));
        QVERIFY2(log.file.bytesRead < Bound,
                 qPrintable(QStringLiteral("unit %1: %2 bytes").arg(u).arg(log.file.bytesRead)));
        log.file.bytesRead = 0;
        // Text over ten characters of the unit is held to the same bound.
        log.index.Text(log.file, unit.front().first, unit.front().first + 10);
        QVERIFY(log.file.bytesRead < Bound);
    }
}

void tst_LogIndex::shownText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    // Well-formed UTF-8 decodes; a byte outside a well-formed sequence (overlong, surrogate, past
    // U+10FFFF, cut short, lone continuation) shows as its Latin-1 character.
    QTest::newRow("ASCII") << QByteArray("HELO x\n") << QStringLiteral("HELO x\n");
    QTest::newRow("UTF-8") << QByteArray("\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac")
                           << QStringLiteral("äöü €");
    QTest::newRow("four bytes") << QByteArray("a\xf0\x9f\x98\x80z") << QStringLiteral("a😀z");
    QTest::newRow("Latin-1") << QByteArray("\xe4\xf6\xfc") << QStringLiteral("äöü");
    // e4 is not followed by a continuation byte, so it shows as the Latin-1 ä. c3 a4 decodes as
    // the UTF-8 ä, and the lone a4 shows as the Latin-1 ¤.
    QTest::newRow("UTF-8 beside Latin-1")
        << QByteArray("\xe4\xc3\xa4\xa4") << QStringLiteral("ää¤");
    QTest::newRow("overlong") << QByteArray("\xc0\x80\xe0\x80\x80")
                              << QString::fromLatin1("\xc0\x80\xe0\x80\x80");
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QString::fromLatin1("\xed\xa0\x80");
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xf4\x90\x80\x80") << QString::fromLatin1("\xf4\x90\x80\x80");
    QTest::newRow("cut short") << QByteArray("\xe2\x82") << QString::fromLatin1("\xe2\x82");
    // e2 82 are cut short by c3, so they show as U+00E2 and U+0082, and c3 a4 still decodes.
    QTest::newRow("cut short, then a character")
        << QByteArray("\xe2\x82\xc3\xa4") << QStringLiteral("\u00e2\u0082ä");
    QTest::newRow("lone continuation bytes")
        << QByteArray("\x80\xbf") << QString::fromLatin1("\x80\xbf");
}

void tst_LogIndex::shownText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(ShownText(bytes), shown);
    std::vector<qsizetype> starts;
    QCOMPARE(ShownText(bytes, &starts), shown);
    // starts holds, for each UTF-16 unit, the byte where its character begins, plus one entry for
    // the end.
    QCOMPARE(qsizetype(starts.size()), shown.size() + 1);
    QCOMPARE(starts.back(), bytes.size());
    // Each character is what its own bytes show.
    for (qsizetype i = 0; i < shown.size();) {
        // A surrogate pair is one character, so its two UTF-16 units are checked together against
        // one byte slice.
        const qsizetype next = shown.at(i).isHighSurrogate() ? i + 2 : i + 1;
        const auto from = starts[static_cast<size_t>(i)];
        const auto to = starts[static_cast<size_t>(next)];
        QCOMPARE(ShownText(bytes.sliced(from, to - from)), shown.mid(i, next - i));
        i = next;
    }
}

// The view's positions count bytes; the layout's count UTF-16 units.
void tst_LogIndex::layoutPositions()
{
    LogUnit unit;
    // In bytes: a is 0, ä is 1–2, b is 3, 😀 is 4–7, c is 8 and the end is 9. In the layout: a is
    // 0, ä is 1, b is 2, 😀 is 3–4 (a surrogate pair), c is 5 and the end is 6.
    unit.text = "a\xc3\xa4"
                "b\xf0\x9f\x98\x80"
                "c";
    unit.runs.push_back({0, unit.text.size(), RtfLooks{}});
    LogFonts fonts;
    const UnitLayout layout(unit, fonts, 400);
    QCOMPARE(layout.Layout().text(), QStringLiteral("aäb😀c"));
    // A byte inside a character maps to where that character starts: byte 2 maps to 1, and bytes 5
    // to 7 map to 3.
    const QList<int> layoutOf{0, 1, 1, 2, 3, 3, 3, 3, 5, 6};
    for (qsizetype byte = 0; byte <= unit.text.size(); ++byte)
        QCOMPARE(layout.LayoutPosition(byte), layoutOf[byte]);
    // Layout position 4, the low surrogate, maps back to the emoji's first byte, 4.
    const QList<qsizetype> unitOf{0, 1, 3, 4, 4, 8, 9};
    for (int at = 0; at <= 6; ++at)
        QCOMPARE(layout.UnitPosition(at), unitOf[at]);
    // A range that ends inside a character covers it.
    const QTextLayout::FormatRange range = layout.Range(1, 2, QTextCharFormat());
    // Range(1, 2) covers ä, one layout unit at 1.
    QCOMPARE(range.start, 1);
    QCOMPARE(range.length, 1);
    // Range(2, 5) starts inside ä and ends inside 😀, so it spans layout 1 to 5: ä, b and both
    // units of 😀.
    QCOMPARE(layout.Range(2, 5, QTextCharFormat()).length, 4);
    // A point right of the text is at its end; the caret stands after the
    // character it follows.
    QCOMPARE(layout.HitTest(QPointF(399, 1)), unit.text.size());
    QVERIFY(layout.CaretRect(3).left() > layout.CaretRect(1).left());
    // Byte 2 lies inside ä, so its caret is the caret of byte 1.
    QCOMPARE(layout.CaretRect(2).left(), layout.CaretRect(1).left());
    // The caret steps over whole characters.
    QList<qsizetype> forward{0};
    while (forward.back() < unit.text.size())
        forward += layout.Step(forward.back(), true);
    QCOMPARE(forward, (QList<qsizetype>{0, 1, 3, 4, 8, 9}));
    QList<qsizetype> backward{unit.text.size()};
    while (backward.back() > 0)
        backward += layout.Step(backward.back(), false);
    QCOMPARE(backward, (QList<qsizetype>{9, 8, 4, 3, 1, 0}));
    // From inside ä, a step goes back to its start or forward to the next character.
    QCOMPARE(layout.Step(2, false), 1);
    QCOMPARE(layout.Step(2, true), 3);
}

void tst_LogIndex::findShownText_data()
{
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("caseSensitive");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<qint64>("match");
    QTest::addColumn<qint64>("length");
    // The text: "Grüße " in UTF-8 (8 bytes), "GRÜSSE " (8), "grüße" in
    // Latin-1 (5), a line break, "€" (3).
    QTest::newRow("UTF-8 word") << QStringLiteral("Grüße") << true << true << qint64(0)
                                << qint64(7);
    // The UTF-8 word is 7 bytes long; the Latin-1 one begins after 16 bytes and is 5 long.
    QTest::newRow("Latin-1 word after the UTF-8 one")
        << QStringLiteral("grüße") << true << true << qint64(16) << qint64(5);
    // Searching forward from 0, the first match is the UTF-8 word.
    QTest::newRow("without case, the first is UTF-8")
        << QStringLiteral("GRÜßE") << false << true << qint64(0) << qint64(7);
    QTest::newRow("backward finds the Latin-1 one")
        << QStringLiteral("grüße") << false << false << qint64(16) << qint64(5);
    // The break takes position 21 and € the three positions after it, so the match is 4 long.
    QTest::newRow("a character of three bytes")
        << QStringLiteral("\n€") << true << true << qint64(21) << qint64(4);
    // The bytes c3 bc show as ü, so "Ã¼" appears nowhere in the shown text.
    QTest::newRow("mojibake is not shown, so not found")
        << QStringLiteral("Ã¼") << false << true << qint64(-1) << qint64(0);
}

void tst_LogIndex::findShownText()
{
    QFETCH(QString, needle);
    QFETCH(bool, caseSensitive);
    QFETCH(bool, forward);
    QFETCH(qint64, match);
    QFETCH(qint64, length);
    IndexedLog log(WriteLog({"Gr\xc3\xbc\xc3\x9f"
                             "e GR\xc3\x9cSSE ",
                             "gr\xfc\xdf"
                             "e\r\n",
                             "\xe2\x82\xac"}));
    // 8 + 8 + 5 bytes, the CR LF as one position, and 3 for €: 25.
    QCOMPARE(log.index.CharCount(), 25);
    LogSearch search(needle, forward, caseSensitive, forward ? 0 : log.index.CharCount(),
                     log.index.CharCount());
    // Step is called until it returns true, which ends the search.
    while (!search.Step(log.index, log.file)) {
    }
    // No match reads as -1.
    QCOMPARE(search.Match().value_or(-1), match);
    if (match >= 0) {
        QCOMPARE(search.MatchLength(), length);
        // The matched range shows as the needle, up to case.
        QCOMPARE(ShownText(log.index.Text(log.file, match, match + length)).toCaseFolded(),
                 needle.toCaseFolded());
    }
}

// A match that a step's end cuts, inside a character of several bytes, is
// found whole, forward and backward, and only once.
void tst_LogIndex::findAcrossSteps()
{
    // 4 MiB. The log has no line breaks, so each byte is one position.
    const qsizetype step = 4 << 20;
    const QByteArray needle = "\xe2\x82\xac\xc3\xa4";
    QList<QByteArray> chunks;
    // The first needle begins 2 bytes before step, so that the mark falls inside €; the second
    // begins 1 byte before 2 × step. done counts the bytes already written, so each needle lands
    // at its offset.
    for (const qsizetype at : {step - 2, 2 * step - 1}) {
        const qsizetype done = chunks.isEmpty() ? 0 : chunks.join().size();
        chunks += QByteArray(at - done, 'x') + needle;
    }
    IndexedLog log(WriteLog(chunks));
    const QString text = QString::fromUtf8(needle);
    QList<qint64> forward;
    QList<qint64> backward;
    for (const bool isForward : {true, false}) {
        qint64 from = isForward ? 0 : log.index.CharCount();
        for (int round = 0; round < 3; ++round) {
            LogSearch search(text, isForward, true, from, log.index.CharCount());
            while (!search.Step(log.index, log.file)) {
            }
            QVERIFY(search.Match());
            QCOMPARE(search.MatchLength(), needle.size());
            (isForward ? forward : backward) += *search.Match();
            // Each round starts after the last match when forward and at its start when backward.
            from = isForward ? *search.Match() + search.MatchLength() : *search.Match();
        }
    }
    // The third round finds the first needle again going forward and the second going backward, so
    // the search goes on from the other end once it passes the last match.
    QCOMPARE(forward, (QList<qint64>{step - 2, 2 * step - 1, step - 2}));
    QCOMPARE(backward, (QList<qint64>{2 * step - 1, step - 2, 2 * step - 1}));
}

QTEST_MAIN(tst_LogIndex)
#include "tst_logindex.moc"
