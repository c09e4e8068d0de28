#include "ColorList.h"
#include "KvError.h"
#include "LogBody.h"
#include "LogMarkup.h"
#include "RetryBackoff.h"
#include "RtfView.h"
#include "TestSupport.h"
#include "WaitingLines.h"
#include "clsRTF.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Joins lines, each followed by CR LF, as the log file writes them.
QByteArray Lines(std::initializer_list<QByteArray> lines)
{
    QByteArray out;
    for (const QByteArray &line : lines)
        out += line + "\r\n";
    return out;
}

const QByteArray Header(R"({\rtf1{\fonttbl{\f0 Verdana;}{\f1 Arial;}})");
const QByteArray FirstBodyLine(R"(\f0\b\fs20\fi-284\li284)");
const QByteArray Red(R"(\red255\green0\blue0;)");
const QByteArray Green(R"(\red0\green192\blue0;)");

const QByteArray EmptyFile = Lines({Header, R"({\colortbl ;})", "", FirstBodyLine, "", "}"});

const QByteArray WorkedExampleFile =
    Lines({Header, R"({\colortbl ;\red255\green0\blue0;\red0\green192\blue0;})", "", FirstBodyLine,
           R"(\cf1 Lokale Verbindung aufgebaut\par)", R"(\cf2 HELO a\{b\}\par )", "", "}"});

QList<QByteArray> Entries(const ColorList &list)
{
    QList<QByteArray> out;
    for (qsizetype i = 1; i <= list.Count(); ++i)
        out.append(list.Item(i));
    return out;
}

// The last line that an append added, without its CR LF.
QByteArray LastLine(const QByteArray &body)
{
    const QByteArray trimmed = body.chopped(2);
    return trimmed.mid(trimmed.lastIndexOf("\r\n") + 2);
}

// The body as the loader makes it, from the whole file in memory: the first
// two lines end at CR LF or a lone CR, the body's lines at CR LF only (a lone
// CR is a relayed byte); empty ones are dropped, the rest get CR LF, and every
// CR LF that a "}" follows goes with that "}", unless the line before ends in a
// CR and the "}" is followed by an LF.
QByteArray BodyOf(const QByteArray &file)
{
    qsizetype start = 0;
    for (int line = 0; line < 2 && start < file.size(); ++line) {
        qsizetype cr = file.indexOf('\r', start);
        if (cr < 0)
            cr = file.size();
        start = cr + 1;
        if (start < file.size() && file.at(start) == '\n')
            ++start;
    }
    const QByteArray raw = file.mid(start);
    QByteArray body;
    bool any = false;
    for (qsizetype at = 0; at < raw.size();) {
        qsizetype end = raw.indexOf("\r\n", at);
        if (end < 0)
            end = raw.size();
        const QByteArray line = raw.mid(at, end - at);
        at = end + 2;
        if (line.isEmpty())
            continue;
        const bool joins =
            line.startsWith('}') && !(body.endsWith('\r') && line.mid(1).startsWith('\n'));
        if (any && joins) {
            body += line.mid(1);
            continue;
        }
        if (any)
            body += "\r\n";
        body += line;
        any = true;
    }
    return any ? body + "\r\n" : body;
}

ino_t Inode(const QString &path)
{
    struct stat info {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// What a full write of the document gives.
QByteArray FullWrite(const clsRTF &doc)
{
    return doc.Header + "\r\n{\\colortbl ;" + Entries(*doc.ColorTable).join() + "}\r\n\r\n" +
           doc.DocumentArea() + "\r\n}\r\n";
}

// Records what the document asks of its view; the loaded file's size stands in
// for the length of the rendered text.
class FakeView : public RtfView {
public:
    qsizetype caret = 0;
    qsizetype length = 0;
    bool failLoad = false;
    QStringList loads;
    QList<qsizetype> caretSets;

    qsizetype SelStart() const override { return caret; }
    void SetSelStart(qsizetype position) override
    {
        caret = position;
        caretSets.append(position);
    }
    qsizetype TextLength() const override { return length; }
    QList<RtfAppend> appends;
    void ShowAppend(const RtfAppend &append) override
    {
        appends.append(append);
        LoadFile(append.path);
    }
    void LoadFile(const QString &path) override
    {
        loads.append(path);
        QFile file(path);
        if (failLoad || !file.open(QIODevice::ReadOnly))
            throw KvError(ErrNo::FileNotReadable, QStringLiteral("cannot load"));
        length = file.size();
    }
};

// What the saves of a document report.
class Reports : public QList<LogSaveProblem> {
public:
    void Watch(clsRTF &doc)
    {
        doc.SaveFailed = [this](const LogSaveProblem &problem) { append(problem); };
    }
    qsizetype Count(LogSaveProblem::Kind kind) const
    {
        return std::count_if(
            begin(), end(), [kind](const LogSaveProblem &problem) { return problem.kind == kind; });
    }
};

} // namespace

class tst_ClsRtf : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A document started afresh on a file of the temporary folder.
    clsRTF freshDoc(const QString &name)
    {
        clsRTF doc;
        doc.Filename = path(name);
        doc.InitFile();
        return doc;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void colorList()
    {
        ColorList list;
        QCOMPARE(list.Count(), 0);
        list.Add("a", "1");
        list.Add("b");
        list.Add("a", "2");
        QCOMPARE(list.Count(), 3);
        QCOMPARE(list.Item(1), QByteArray("a"));
        QCOMPARE(list.Item(2), QByteArray("b"));
        QCOMPARE(list.ItemByKey("2"), QByteArray("a"));
        QCOMPARE(list.PositionOf("a"), 1);
        QCOMPARE(list.PositionOf("b"), 2);
        QCOMPARE(list.PositionOf("c"), 0);
        QVERIFY(list.HasKey("1"));
        QVERIFY(!list.HasKey("3"));

        QCOMPARE(ErrorOf([&] { list.Add("c", "1"); }).Number(), ErrNo::KeyExists);
        QCOMPARE(list.Count(), 3);
        QCOMPARE(list.ItemByKey("1"), QByteArray("a"));

        QCOMPARE(ErrorOf([&] { list.ItemByKey("9"); }).Number(), ErrNo::KeyNotFound);
        QCOMPARE(ErrorOf([&] { list.Item(0); }).Number(), ErrNo::SubscriptOutOfRange);
        QCOMPARE(ErrorOf([&] { list.Item(4); }).Number(), ErrNo::SubscriptOutOfRange);
    }

    void emptyDocument()
    {
        const clsRTF doc = freshDoc(QStringLiteral("empty.rtf"));
        QCOMPARE(EmptyFile.size(), 91);
        QCOMPARE(ReadFile(doc.Filename), EmptyFile);
        QCOMPARE(doc.Header, Header);
        QCOMPARE(doc.DocumentArea(), FirstBodyLine + "\r\n");
        QVERIFY(doc.ColorTable);
        QCOMPARE(doc.ColorTable->Count(), 0);
    }

    void emptyFilenameWritesNothing()
    {
        QTemporaryDir dir;
        QDir::setCurrent(dir.path());
        clsRTF doc;
        doc.InitFile();
        doc.AddText(nullptr, 255, "x");
        doc.SaveFile(QString());
        QCOMPARE(doc.DocumentArea(), FirstBodyLine + "\r\n\\cf1 x\r\n");
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
        QDir::setCurrent(QDir::tempPath());
    }

    void workedExample()
    {
        clsRTF doc = freshDoc(QStringLiteral("worked.rtf"));
        doc.AddParagraph(nullptr, 255, "Lokale Verbindung aufgebaut");
        doc.AddText(nullptr, 49152, "HELO a{b}\r\n");
        QCOMPARE(WorkedExampleFile.size(), 194);
        QCOMPARE(ReadFile(doc.Filename), WorkedExampleFile);
        QCOMPARE(Entries(*doc.ColorTable), (QList<QByteArray>{Red, Green}));
        QCOMPARE(doc.ColorTable->ItemByKey("255"), Red);
        QCOMPARE(doc.ColorTable->ItemByKey("49152"), Green);
    }

    void addText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("code");
        QTest::newRow("special characters")
            << QByteArray(R"(C:\{x})") << QByteArray(R"(C:\\\{x\})");
        QTest::newRow("CR LF") << QByteArray("a\r\nb") << QByteArray(R"(a\par b)");
        QTest::newRow("LF") << QByteArray("a\nb") << QByteArray(R"(a\line b)");
        QTest::newRow("lone CR") << QByteArray("a\rb") << QByteArray("a\rb");
        QTest::newRow("literal par") << QByteArray(R"(\par)") << QByteArray(R"(\\par)");
        QTest::newRow("chunk ending a line")
            << QByteArray("MAIL\r\n") << QByteArray(R"(MAIL\par )");
        QTest::newRow("CR CR LF") << QByteArray("a\r\r\n") << QByteArray("a\r\\par ");
        QTest::newRow("LF CR") << QByteArray("\n\r") << QByteArray("\\line \r");
        QTest::newRow("no markup") << QByteArray("*a* _b_") << QByteArray("*a* _b_");
        QTest::newRow("8-bit bytes")
            << QByteArray("\xe4\x00\xff", 3) << QByteArray("\xe4\x00\xff", 3);
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void addText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, code);
        clsRTF doc = freshDoc(QStringLiteral("text.rtf"));
        doc.AddText(nullptr, 255, text);
        QCOMPARE(doc.DocumentArea(), FirstBodyLine + "\r\n\\cf1 " + code + "\r\n");
        QVERIFY(ReadFile(doc.Filename).contains("\\cf1 " + code + "\r\n\r\n}\r\n"));
    }

    // Each special byte, and each pair that ends a paragraph, at every offset of
    // texts up to three blocks of sixteen bytes, once and twice in a row; then
    // all of them close together in a longer text, and a text of line feeds.
    void escapeAtEveryOffset()
    {
        const std::pair<QByteArray, QByteArray> specials[] = {
            {"\\", "\\\\"},     {"{", "\\{"}, {"}", "\\}"},           {"\n", "\\line "},
            {"\r\n", "\\par "}, {"\r", "\r"}, {"\r\r\n", "\r\\par "},
        };
        QByteArray allText, allCode;
        for (const auto &[text, code] : specials) {
            allText += text + 'x';
            allCode += code + 'x';
            for (const int times : {1, 2}) {
                const QByteArray repeated = text.repeated(times);
                for (qsizetype length = repeated.size(); length <= 48; ++length) {
                    for (qsizetype at = 0; at + repeated.size() <= length; ++at) {
                        const QByteArray before(at, 'a');
                        const QByteArray after(length - at - repeated.size(), 'b');
                        QCOMPARE(LogMarkup::Escape(before + repeated + after),
                                 before + code.repeated(times) + after);
                    }
                }
            }
        }
        QCOMPARE(LogMarkup::Escape(allText.repeated(9)), allCode.repeated(9));
        // Six bytes of code for each byte of text, the most there is.
        QCOMPARE(LogMarkup::Escape(QByteArray(100'000, '\n')),
                 QByteArray("\\line ").repeated(100'000));
    }

    void addParagraph_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("code");
        const auto row = [](const char *text, const char *code) {
            QTest::newRow(text) << QByteArray(text) << QByteArray(code);
        };
        row("*Fehler 5* in Control 3: x", R"(\f1\fs25 Fehler 5\f0\fs20  in Control 3: x\par)");
        row("a*b", R"(a*b\par)");
        row("*a*b*", R"(\f1\fs25 a\f0\fs20 b*\par)");
        row("_x_ y", R"(\i x\i0  y\par)");
        row("_x_, y", R"(\i x\i0, y\par)");
        row("_a_ _b_", R"(\i a\i0  \i b\i0\par)");
        row("x_y_z", R"(x\i y\i0z\par)");
        row("_x y_", R"(_x y_\par)");
        row("a_b c_d_e", R"(a_b c_d_e\par)");
        row("Lokale Verbindung aufgebaut", R"(Lokale Verbindung aufgebaut\par)");
        row("", R"(\par)");
        row("*a**b*", R"(\f1\fs25 a\f0\fs20 \f1\fs25 b\f0\fs20 \par)");
        row("__", R"(\i \i0\par)");
        row("_a*b_ c*", R"(_a\f1\fs25 b_ c\f0\fs20 \par)");
        row("*a_b* c_", R"(\f1\fs25 a_b\f0\fs20  c_\par)");
        QTest::newRow("braces and CR LF")
            << QByteArray("{_x_}\r\n") << QByteArray(R"(\{\i x\i0\}\par \par)");
        row("C:\\x_y_", R"(C:\\x\i y\i0\par)");
    }

    void addParagraph()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, code);
        clsRTF doc = freshDoc(QStringLiteral("paragraph.rtf"));
        doc.AddParagraph(nullptr, 255, text);
        QCOMPARE(LastLine(doc.DocumentArea()), "\\cf1 " + code);
    }

    void colourRegistration()
    {
        clsRTF doc = freshDoc(QStringLiteral("colours.rtf"));
        doc.AddText(nullptr, 49152, "g1");
        doc.AddText(nullptr, 0, "k");
        doc.AddText(nullptr, 49152, "g2");
        doc.AddText(nullptr, 16777215, "w");
        doc.AddText(nullptr, 255, "r");
        doc.AddText(nullptr, -1, "m");
        doc.AddText(nullptr, 0, "k2");
        QCOMPARE(Entries(*doc.ColorTable),
                 (QList<QByteArray>{Green, R"(\red0\green0\blue0;)", R"(\red255\green255\blue255;)",
                                    Red, Red}));
        QCOMPARE(doc.ColorTable->ItemByKey("0"), QByteArray(R"(\red0\green0\blue0;)"));
        QCOMPARE(doc.ColorTable->ItemByKey("-1"), Red);
        QCOMPARE(doc.DocumentArea(), Lines({FirstBodyLine, R"(\cf1 g1)", R"(\cf2 k)", R"(\cf1 g2)",
                                            R"(\cf3 w)", R"(\cf4 r)", R"(\cf4 m)", R"(\cf2 k2)"}));
        QVERIFY(ReadFile(doc.Filename)
                    .startsWith(Header + "\r\n{\\colortbl ;" + Green +
                                R"(\red0\green0\blue0;\red255\green255\blue255;)" + Red + Red +
                                "}\r\n"));
    }

    // A negative colour registered first keeps its position for the same text.
    void negativeColourFirst()
    {
        clsRTF doc = freshDoc(QStringLiteral("negative.rtf"));
        doc.AddText(nullptr, -1, "m");
        doc.AddText(nullptr, 255, "r");
        doc.AddText(nullptr, -65535, "n");
        QCOMPARE(Entries(*doc.ColorTable), (QList<QByteArray>{Red, Red, R"(\red1\green1\blue0;)"}));
        QCOMPARE(doc.DocumentArea(), Lines({FirstBodyLine, R"(\cf1 m)", R"(\cf1 r)", R"(\cf3 n)"}));
    }

    void colourOutOfRange_data()
    {
        QTest::addColumn<qint32>("color");
        QTest::newRow("16777216") << 16777216;
        QTest::newRow("-65536") << -65536;
        QTest::newRow("largest") << std::numeric_limits<qint32>::max();
        QTest::newRow("smallest") << std::numeric_limits<qint32>::min();
    }

    void colourOutOfRange()
    {
        QFETCH(qint32, color);
        clsRTF doc = freshDoc(QStringLiteral("range.rtf"));
        doc.AddText(nullptr, 255, "r");
        const QByteArray body = doc.DocumentArea();
        const QByteArray file = ReadFile(doc.Filename);
        FakeView view;
        for (int kind = 0; kind < 3; ++kind) {
            const KvError error = ErrorOf([&] {
                if (kind == 0)
                    doc.AddText(&view, color, "x");
                else if (kind == 1)
                    doc.AddParagraph(&view, color, "x");
                else
                    doc.AddRTF(&view, color, "x");
            });
            QCOMPARE(error.Number(), ErrNo::Overflow);
        }
        QCOMPARE(doc.DocumentArea(), body);
        QCOMPARE(Entries(*doc.ColorTable), QList<QByteArray>{Red});
        QCOMPARE(ReadFile(doc.Filename), file);
        QVERIFY(view.loads.isEmpty());
    }

    void appendWithoutColourTable()
    {
        clsRTF doc;
        doc.Filename = path(QStringLiteral("never.rtf"));
        QCOMPARE(ErrorOf([&] { doc.AddText(nullptr, 255, "x"); }).Number(), ErrNo::NoColorTable);
        QVERIFY(doc.DocumentArea().isEmpty());
        QVERIFY(!QFile::exists(doc.Filename));
    }

    void refreshCaret_data()
    {
        QTest::addColumn<qsizetype>("caretBefore");
        QTest::addColumn<bool>("followsEnd");
        QTest::newRow("at the end") << qsizetype(300) << true;
        QTest::newRow("at the start") << qsizetype(0) << true;
        QTest::newRow("elsewhere") << qsizetype(17) << false;
    }

    void refreshCaret()
    {
        QFETCH(qsizetype, caretBefore);
        QFETCH(bool, followsEnd);
        clsRTF doc = freshDoc(QStringLiteral("view.rtf"));
        FakeView view;
        view.length = 300;
        view.caret = caretBefore;
        doc.AddText(&view, 255, "data");
        QCOMPARE(view.loads, QStringList{doc.Filename});
        QCOMPARE(view.length, ReadFile(doc.Filename).size());
        if (followsEnd) {
            QCOMPARE(view.caretSets, QList<qsizetype>{view.length});
        } else {
            QVERIFY(view.caretSets.isEmpty());
            QCOMPARE(view.caret, caretBefore);
        }
    }

    void refreshWithFailingView()
    {
        clsRTF doc = freshDoc(QStringLiteral("failview.rtf"));
        FakeView view;
        view.failLoad = true;
        view.length = 40;
        view.caret = 40;
        doc.AddParagraph(&view, 255, "x");
        QCOMPARE(LastLine(doc.DocumentArea()), QByteArray(R"(\cf1 x\par)"));
        QVERIFY(ReadFile(doc.Filename).contains(R"(\cf1 x\par)"));
        QCOMPARE(view.loads.size(), 1);
        QVERIFY(view.caretSets.isEmpty());
        QCOMPARE(view.length, 40);

        // No file at all: the entry still goes into the document.
        clsRTF noFile;
        noFile.InitFile();
        FakeView plain;
        plain.length = 5;
        plain.caret = 5;
        noFile.AddText(&plain, 255, "y");
        QCOMPARE(LastLine(noFile.DocumentArea()), QByteArray(R"(\cf1 y)"));
        QVERIFY(plain.caretSets.isEmpty());
        QCOMPARE(plain.length, 5);
    }

    void saveFailsSilently()
    {
        const QString missing = path(QStringLiteral("no-such-folder/log.rtf"));
        clsRTF doc;
        doc.Filename = missing;
        doc.InitFile();
        doc.AddText(nullptr, 255, "x");
        doc.SaveFile(missing);
        QCOMPARE(LastLine(doc.DocumentArea()), QByteArray(R"(\cf1 x)"));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("no-such-folder"))));

        // A folder in the way of the file.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("folder.rtf")));
        doc.SaveFile(path(QStringLiteral("folder.rtf")));
        QVERIFY(QFileInfo(path(QStringLiteral("folder.rtf"))).isDir());
    }

    // Every save that cannot write its file tells SaveFailed the file and why;
    // one that writes tells nothing.
    void saveFailureIsReported()
    {
        Reports reports;
        clsRTF doc = freshDoc(QStringLiteral("reported.rtf"));
        reports.Watch(doc);
        doc.AddText(nullptr, 255, "written");
        QCOMPARE(reports.size(), 0);

        const QString folder = path(QStringLiteral("in-the-way.rtf"));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("in-the-way.rtf")));
        doc.Filename = folder;
        doc.AddText(nullptr, 255, "not written");
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().path, folder);
        QCOMPARE(reports.first().kind, LogSaveProblem::Kind::NotWritten);
        QVERIFY(!reports.first().reason.isEmpty());
        doc.SaveFile(path(QStringLiteral("no-such-folder/log.rtf")));
        QCOMPARE(reports.size(), 2);
    }

    // A write that fails midway (here: the file size limit, as a full disk
    // would) leaves the previous complete file in place.
    void failedWriteKeepsPreviousFile()
    {
        clsRTF doc = freshDoc(QStringLiteral("keep.rtf"));
        doc.AddText(nullptr, 255, "first");
        const QByteArray before = ReadFile(doc.Filename);

        {
            const FileSizeLimit full(150);
            doc.AddText(nullptr, 255, QByteArray(4000, 'x'));
        }

        QCOMPARE(ReadFile(doc.Filename), before);
        QCOMPARE(LastLine(doc.DocumentArea()), QByteArray(4000, 'x').prepend("\\cf1 "));
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("keep.rtf*")}, QDir::Files),
                 QStringList{QStringLiteral("keep.rtf")});
        doc.SaveFile(doc.Filename);
        QVERIFY(ReadFile(doc.Filename).endsWith("xxx\r\n\r\n}\r\n"));
    }

    // However an append reaches the file (extending it in place or writing it
    // afresh), the file holds exactly the bytes of a full write of the document.
    void appendsEqualFullRewrite()
    {
        clsRTF doc = freshDoc(QStringLiteral("appends.rtf"));
        const auto check = [&](const char *step) {
            if (ReadFile(doc.Filename) != FullWrite(doc))
                QFAIL(step);
        };

        doc.AddParagraph(nullptr, 255, "Remote-Verbindung aufgebaut");
        doc.AddText(nullptr, 49152, "HELO a{b}\r\n");
        doc.AddText(nullptr, 49152, "same colour");
        check("appends in one colour");
        doc.AddText(nullptr, 12632064, "a new colour midway");
        doc.AddText(nullptr, 49152, "an old colour again");
        check("a new colour");

        doc.InitFile();
        doc.AddText(nullptr, 49152, "after clearing");
        check("a cleared log");

        const QString loaded = path(QStringLiteral("loaded.rtf"));
        WriteFile(loaded, ReadFile(doc.Filename));
        doc.LoadFile(loaded);
        doc.AddText(nullptr, 49152, "after loading");
        doc.AddText(nullptr, 49152, "and once more");
        check("a loaded file");

        // Another program changes the file between two appends: same size, other tail.
        QByteArray changed = ReadFile(doc.Filename);
        changed[changed.size() - 12] = 'X';
        WriteFile(doc.Filename, changed);
        AnotherTurn();
        doc.AddText(nullptr, 49152, "after a change on disk");
        check("a file changed on disk");

        // ... or deletes it.
        QVERIFY(QFile::remove(doc.Filename));
        AnotherTurn();
        doc.AddText(nullptr, 49152, "after the file was deleted");
        check("a deleted file");

        // ... or appends to it.
        WriteFile(doc.Filename, ReadFile(doc.Filename) + "junk");
        AnotherTurn();
        doc.AddText(nullptr, 49152, "after junk was added");
        check("a file grown on disk");
    }

    void loadWorkedExample()
    {
        const QString file = path(QStringLiteral("load-worked.rtf"));
        WriteFile(file, WorkedExampleFile);
        clsRTF doc;
        doc.LoadFile(file);
        QCOMPARE(doc.Filename, file);
        QCOMPARE(doc.Header, Header);
        QCOMPARE(Entries(*doc.ColorTable), (QList<QByteArray>{Red, Green}));
        QCOMPARE(doc.ColorTable->ItemByKey("255"), Red);
        QCOMPARE(doc.ColorTable->ItemByKey("49152"), Green);
        QCOMPARE(doc.DocumentArea(),
                 Lines({FirstBodyLine, R"(\cf1 Lokale Verbindung aufgebaut\par)",
                        R"(\cf2 HELO a\{b\}\par )"}));
        doc.SaveFile(file);
        QCOMPARE(ReadFile(file), WorkedExampleFile);
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("shape");
        QTest::newRow("empty document") << 0;
        QTest::newRow("worked example") << 1;
        QTest::newRow("many colours and markup") << 2;
        QTest::newRow("braces, line feeds, no line breaks") << 3;
        QTest::newRow("negative colours") << 4;
    }

    void roundTrip()
    {
        QFETCH(int, shape);
        clsRTF doc = freshDoc(QStringLiteral("round.rtf"));
        switch (shape) {
        case 1:
            doc.AddParagraph(nullptr, 255, "Lokale Verbindung aufgebaut");
            doc.AddText(nullptr, 49152, "HELO a{b}\r\n");
            break;
        case 2:
            for (qint32 i = 0; i < 40; ++i)
                doc.AddParagraph(nullptr, i * 400009 % 16777216, "*Fehler* _x_ y");
            break;
        case 3:
            doc.AddText(nullptr, 16711680, "}start");
            doc.AddText(nullptr, 16711680, "a\nb\n\n}");
            doc.AddText(nullptr, 123, "{}{{}}\\");
            doc.AddText(nullptr, 123, "end\r\n");
            doc.AddRTF(nullptr, 5, "");
            break;
        case 4:
            doc.AddText(nullptr, -1, "m");
            doc.AddText(nullptr, 255, "r");
            doc.AddText(nullptr, -65535, "n");
            break;
        default:
            break;
        }
        const QByteArray written = ReadFile(doc.Filename);

        clsRTF loaded;
        loaded.LoadFile(doc.Filename);
        QCOMPARE(loaded.Header, doc.Header);
        QCOMPARE(loaded.DocumentArea(), doc.DocumentArea());
        QCOMPARE(Entries(*loaded.ColorTable), Entries(*doc.ColorTable));
        const QString copy = path(QStringLiteral("round-copy.rtf"));
        loaded.SaveFile(copy);
        QCOMPARE(ReadFile(copy), written);
    }

    // Positions and keys survive a load, so later appends keep their numbers.
    void loadKeepsKeys()
    {
        clsRTF doc = freshDoc(QStringLiteral("keys.rtf"));
        doc.AddText(nullptr, 49152, "g");
        doc.AddText(nullptr, 0, "k");
        clsRTF loaded;
        loaded.LoadFile(doc.Filename);
        loaded.AddText(nullptr, 0, "k2");
        loaded.AddText(nullptr, 255, "r");
        QCOMPARE(loaded.DocumentArea(),
                 Lines({FirstBodyLine, R"(\cf1 g)", R"(\cf2 k)", R"(\cf2 k2)", R"(\cf3 r)"}));
    }

    void duplicateColour()
    {
        const QString file = path(QStringLiteral("duplicate.rtf"));
        const QByteArray table = QByteArray(R"({\colortbl ;)") + Red + Red + "}";
        WriteFile(file, Lines({Header, table, "", FirstBodyLine, R"(\cf2 old)", "", "}"}));
        clsRTF doc;
        doc.LoadFile(file);
        QCOMPARE(Entries(*doc.ColorTable), (QList<QByteArray>{Red, Red}));
        QCOMPARE(doc.ColorTable->ItemByKey("255"), Red);
        doc.AddParagraph(nullptr, 255, "neu");
        QCOMPARE(doc.ColorTable->Count(), 2);
        QCOMPARE(ReadFile(file), Lines({Header, table, "", FirstBodyLine, R"(\cf2 old)",
                                        R"(\cf1 neu\par)", "", "}"}));
    }

    void colourTableLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QList<QByteArray>>("entries");
        QTest::addColumn<QList<QByteArray>>("keys");
        QTest::newRow("empty table")
            << QByteArray(R"({\colortbl ;})") << QList<QByteArray>() << QList<QByteArray>();
        QTest::newRow("no green") << QByteArray(R"({\colortbl ;\red12\blue3;})")
                                  << QList<QByteArray>{R"(\red12\green2\blue3;)"}
                                  << QList<QByteArray>{"197132"};
        QTest::newRow("unterminated entry")
            << QByteArray(R"({\colortbl ;\red255\green0\blue0;\red1\green2\blue3)")
            << QList<QByteArray>{Red, R"(\red1\green2\blue3;)"}
            << QList<QByteArray>{"255", "197121"};
        QTest::newRow("lone unterminated entry")
            << QByteArray(R"(\red1\green2\blue3)") << QList<QByteArray>{R"(\red1\green2\blue3;)"}
            << QList<QByteArray>{"197121"};
        QTest::newRow("halves to even")
            << QByteArray(R"({\colortbl ;\red2.5\green3.5\blue 1 ;})")
            << QList<QByteArray>{R"(\red2\green4\blue1;)"} << QList<QByteArray>{"66562"};
        QTest::newRow("no number")
            << QByteArray(R"({\colortbl ;\redxyz\greenq\blue;})")
            << QList<QByteArray>{R"(\red0\green0\blue0;)"} << QList<QByteArray>{"0"};
        QTest::newRow("no semicolon at all")
            << QByteArray(R"({\colortbl })") << QList<QByteArray>() << QList<QByteArray>();
    }

    void colourTableLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(QList<QByteArray>, entries);
        QFETCH(QList<QByteArray>, keys);
        const QString file = path(QStringLiteral("table.rtf"));
        WriteFile(file, Lines({Header, line, "", FirstBodyLine, "", "}"}));
        clsRTF doc;
        doc.LoadFile(file);
        QCOMPARE(Entries(*doc.ColorTable), entries);
        for (qsizetype i = 0; i < keys.size(); ++i)
            QCOMPARE(doc.ColorTable->ItemByKey(keys.at(i)), entries.at(i));
    }

    void loadFailure_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint32>("error");
        const QByteArray rest = Lines({"", FirstBodyLine, "", "}"});
        QTest::newRow("red 256") << Lines({Header, R"({\colortbl ;\red256\green0\blue0;})"}) + rest
                                 << ErrNo::Overflow;
        QTest::newRow("negative blue")
            << Lines({Header, R"({\colortbl ;\red1\green0\blue-1;})"}) + rest << ErrNo::Overflow;
        QTest::newRow("red 999") << Lines({Header, R"({\colortbl ;\red999\green0\blue0;})"}) + rest
                                 << ErrNo::Overflow;
        QTest::newRow("only a header") << Lines({Header}) << ErrNo::PastEndOfFile;
        QTest::newRow("header without break") << Header << ErrNo::PastEndOfFile;
        QTest::newRow("empty file") << QByteArray() << ErrNo::PastEndOfFile;
    }

    // A failed load leaves the document as it was, file name included, and
    // does not touch either file.
    void loadFailure()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint32, error);
        clsRTF doc = freshDoc(QStringLiteral("before.rtf"));
        doc.AddText(nullptr, 49152, "kept");
        const QByteArray before = ReadFile(doc.Filename);
        const QString bad = path(QStringLiteral("bad.rtf"));
        WriteFile(bad, content);

        const KvError failure = ErrorOf([&] { doc.LoadFile(bad); });
        QCOMPARE(failure.Number(), error);
        QVERIFY(failure.Description().contains(bad));
        QCOMPARE(doc.Filename, path(QStringLiteral("before.rtf")));
        QCOMPARE(doc.Header, Header);
        QCOMPARE(doc.DocumentArea(), FirstBodyLine + "\r\n\\cf1 kept\r\n");
        QCOMPARE(Entries(*doc.ColorTable), QList<QByteArray>{Green});
        QCOMPARE(ReadFile(bad), content);
        QCOMPARE(ReadFile(doc.Filename), before);

        // The old file is still the one that appends extend in place.
        const ino_t inode = Inode(doc.Filename);
        doc.AddText(nullptr, 49152, "after");
        QCOMPARE(ReadFile(doc.Filename), before.chopped(5) + "\\cf1 after\r\n\r\n}\r\n");
        QCOMPARE(Inode(doc.Filename), inode);
    }

    // Folders, and devices that could keep a read waiting, are no log files.
    void loadNonFileFails()
    {
        clsRTF doc = freshDoc(QStringLiteral("before-folder.rtf"));
        const QString folder = path(QStringLiteral("a-folder"));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("a-folder")));
        for (const QString &target :
             {folder, folder + QLatin1Char('/'), QStringLiteral("/dev/zero")}) {
            QCOMPARE(ErrorOf([&] { doc.LoadFile(target); }).Number(), ErrNo::FileNotReadable);
            QCOMPARE(doc.Filename, path(QStringLiteral("before-folder.rtf")));
        }
        QVERIFY(QFileInfo(folder).isDir());
    }

    void loadMissingFile()
    {
        clsRTF doc;
        const QString file = path(QStringLiteral("new.rtf"));
        doc.LoadFile(file);
        QCOMPARE(doc.Filename, file);
        QCOMPARE(ReadFile(file), EmptyFile);
        QCOMPARE(doc.ColorTable->Count(), 0);

        clsRTF nowhere;
        const QString inMissingFolder = path(QStringLiteral("missing/new.rtf"));
        nowhere.LoadFile(inMissingFolder);
        QCOMPARE(nowhere.Filename, inMissingFolder);
        QCOMPARE(nowhere.Header, Header);
        QCOMPARE(nowhere.DocumentArea(), FirstBodyLine + "\r\n");
        QCOMPARE(nowhere.ColorTable->Count(), 0);
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("missing"))));
    }

    void bodyReading_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("documentArea");
        QTest::newRow("empty lines dropped")
            << QByteArray("\r\na\r\n\r\n\r\nb\r\n\r\n}\r\n") << QByteArray("a\r\nb\r\n");
        QTest::newRow("brace joins the line before")
            << QByteArray("a\r\n}b\r\nc\r\n\r\n}\r\n") << QByteArray("ab\r\nc\r\n");
        QTest::newRow("brace on the first body line")
            << QByteArray("}a\r\nb\r\n}") << QByteArray("}a\r\nb\r\n");
        QTest::newRow("lone CR and lone LF")
            << QByteArray("a\rb\nc\r\n}\r\n") << QByteArray("a\rb\nc\r\n");
        QTest::newRow("no final break") << QByteArray("a\r\nb") << QByteArray("a\r\nb\r\n");
        // Joined, the CR and the LF would read back as a line break.
        QTest::newRow("brace and LF after a line ending in CR")
            << QByteArray("a\r\r\n}\nb\r\n\r\n}\r\n") << QByteArray("a\r\r\n}\nb\r\n");
        QTest::newRow("brace and LF after a joined line ending in CR")
            << QByteArray("a\r\n}b\r\r\n\r\n}\r\n}\nc\r\n") << QByteArray("ab\r\r\n}\nc\r\n");
        QTest::newRow("brace and CR after a line ending in CR")
            << QByteArray("a\r\r\n}\rb\r\n") << QByteArray("a\r\rb\r\n");
        QTest::newRow("nothing") << QByteArray() << QByteArray();
    }

    void bodyReading()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, documentArea);
        const QString file = path(QStringLiteral("body.rtf"));
        WriteFile(file, Lines({Header, R"({\colortbl ;})"}) + body);
        clsRTF doc;
        doc.LoadFile(file);
        QCOMPARE(doc.DocumentArea(), documentArea);
    }

    // Whatever loads is written back as a file that loads to the same document.
    void malformedBodyWrittenBack_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::newRow("brace and LF after a line ending in CR")
            << QByteArray("\\cf2 x\r\n\r\r\n}\n\r}\x82\n\r\n");
        QTest::newRow("brace lines in a row after a CR") << QByteArray("a\r\r\n}\r\n}\nb\r\n");
        QTest::newRow("brace and LF on the first line") << QByteArray("}\nb\r\n}\r\n");
        QTest::newRow("no closing lines") << QByteArray("a\r\r\n}\n");
        QTest::newRow("colour number of a line joined by a brace line")
            << QByteArray("\\cf2\r\n\r\n}\r}\r\n\r\n/x\r\n\\cf2\r\n\r\n}\r\n");
    }

    void malformedBodyWrittenBack()
    {
        QFETCH(QByteArray, raw);
        const QString file = path(QStringLiteral("malformed.rtf"));
        const QString copy = path(QStringLiteral("malformed-copy.rtf"));
        WriteFile(file, Lines({"{\\rt", "}bt "}) + raw);
        clsRTF doc;
        doc.LoadFile(file);
        QCOMPARE(doc.DocumentArea(), BodyOf(ReadFile(file)));
        doc.AddText(nullptr, 255, "appended");
        doc.SaveFile(copy);
        clsRTF again;
        again.LoadFile(copy);
        QCOMPARE(again.Header, doc.Header);
        QCOMPARE(Entries(*again.ColorTable), Entries(*doc.ColorTable));
        QCOMPARE(again.DocumentArea(), doc.DocumentArea());
    }

    // A CR on its own in an entry is a relayed byte: it comes back as it was,
    // and the loaded log is extended in place, its bytes unchanged.
    void loneCrInBodyLine()
    {
        clsRTF doc = freshDoc(QStringLiteral("cr.rtf"));
        doc.AddText(nullptr, 255, "a\rb");
        doc.AddText(nullptr, 255, "c\r\rd\r");
        const QByteArray written = ReadFile(doc.Filename);
        const ino_t inode = Inode(doc.Filename);
        clsRTF loaded;
        loaded.LoadFile(doc.Filename);
        QCOMPARE(loaded.DocumentArea(), Lines({FirstBodyLine, "\\cf1 a\rb", "\\cf1 c\r\rd\r"}));
        loaded.AddText(nullptr, 255, "e");
        QCOMPARE(Inode(doc.Filename), inode);
        QCOMPARE(ReadFile(doc.Filename), written.chopped(5) + "\\cf1 e\r\n\r\n}\r\n");
    }

    // A file in the layout of a write is extended in place by the first
    // append after loading it; any other is written afresh, with the body as
    // the loader always read it.
    void loadThenAppend_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("inPlace");
        const QByteArray table = QByteArray(R"({\colortbl ;)") + Red + "}";
        const QByteArray a(R"(\cf1 a)");
        const auto row = [](const char *name, const QByteArray &content, bool inPlace) {
            QTest::newRow(name) << content << inPlace;
        };
        row("as written", Lines({Header, table, "", FirstBodyLine, a, "", "}"}), true);
        row("brace opening the first body line", Lines({Header, table, "", "}x", a, "", "}"}),
            true);
        row("line feed inside a line", Lines({Header, table, "", "a\nb\n", a, "", "}"}), true);
        row("other header", Lines({"{\\rtf1 other", table, "", a, "", "}"}), true);
        row("lone CR in a line", Lines({Header, table, "", FirstBodyLine, "\\cf1 a\rb", "", "}"}),
            true);
        row("two lone CRs", Lines({Header, table, "", FirstBodyLine + "\r\r" + a, "", "}"}), true);
        row("lone CR before the closing lines",
            Lines({Header, table, "", FirstBodyLine}) + a + "\r\r\r\n}\r\n", false);
        row("colour table of the same length, other bytes",
            Lines({Header, QByteArray(R"({\colortbX ;)") + Red + "}", "", a, "", "}"}), false);
        row("CR CR LF", Lines({Header, table, "", FirstBodyLine, "\\cf1 a\r", "", "}"}), true);
        row("empty body lines", Lines({Header, table, "", FirstBodyLine, "", a, "", "", "}"}),
            false);
        row("no empty line before the body", Lines({Header, table, FirstBodyLine, a, "", "}"}),
            false);
        row("line opening with a brace", Lines({Header, table, "", FirstBodyLine, "}b", "", "}"}),
            false);
        row("brace lines in a row", Lines({Header, table, "", a, "}", "}b", "", "}"}), false);
        row("odd colour-table spacing",
            Lines({Header, QByteArray(R"({\colortbl;)") + Red + "}", "", a, "", "}"}), false);
        row("colour table ended by a lone CR",
            Header + "\r\n" + table + "\r\r\n" + Lines({a, "", "}"}), false);
        row("header ended by a lone CR", Header + "\r" + Lines({table, "", a, "", "}"}), false);
        row("missing closing lines", Lines({Header, table, "", FirstBodyLine, a}), true);
        row("closing brace without empty line", Lines({Header, table, "", a, "}"}), false);
        row("closing brace without break", Lines({Header, table, "", a, ""}) + "}", true);
        row("bytes after the closing brace", Lines({Header, table, "", a, "", "}"}) + "x", false);
        row("empty body", Lines({Header, table, "", "", "}"}), false);
        row("only two lines", Lines({Header, table}), false);
        row("no colours", Lines({Header, R"({\colortbl ;})", "", FirstBodyLine, "", "}"}), false);
    }

    void loadThenAppend()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, inPlace);
        const QString file = path(QStringLiteral("shape.rtf"));
        QFile::remove(file);
        WriteFile(file, content);
        const ino_t inode = Inode(file);

        clsRTF doc;
        doc.LoadFile(file);
        // A log cut short gets its closing lines at once; nothing else is written.
        const QByteArray loaded = ReadFile(file);
        if (loaded != content)
            QCOMPARE(loaded, FullWrite(doc));
        QCOMPARE(doc.DocumentArea(), BodyOf(content));

        FakeView view;
        doc.AddText(&view, 255, "new");
        const QByteArray body = BodyOf(content) + "\\cf1 new\r\n";
        QCOMPARE(doc.DocumentArea(), body);
        QCOMPARE(ReadFile(file), doc.Header + "\r\n{\\colortbl ;" +
                                     Entries(*doc.ColorTable).join() + "}\r\n\r\n" + body +
                                     "\r\n}\r\n");
        QCOMPARE(Inode(file) == inode, inPlace);
        QCOMPARE(view.appends.size(), 1);
        QCOMPARE(view.appends.first().sizeBefore, inPlace ? loaded.size() : -1);
        QCOMPARE(view.appends.first().sizeAfter, inPlace ? ReadFile(file).size() : -1);

        // Written afresh or not, the file now takes appends in place.
        const ino_t written = Inode(file);
        doc.AddText(&view, 255, "next");
        QCOMPARE(Inode(file), written);
        QVERIFY(ReadFile(file).endsWith("\\cf1 new\r\n\\cf1 next\r\n\r\n}\r\n"));
        QCOMPARE(view.appends.last().sizeAfter - view.appends.last().sizeBefore,
                 qint64(strlen("\\cf1 next\r\n")));
    }

    // A log cut short, as a power cut leaves it, whose body is whole as far
    // as it goes gets its closing lines in place when it loads: nothing is
    // written afresh, and appends extend it. Where the cut leaves bytes the
    // load reads differently, it is written afresh at the first append.
    void tornEnd_data()
    {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<QByteArray>("lastLine");
        const QByteArray last = "\\cf1 last entry";
        QTest::newRow("closing brace's LF") << 1 << false << last + "\r";
        QTest::newRow("closing brace") << 3 << true << last;
        QTest::newRow("all closing lines") << 5 << true << last;
        QTest::newRow("the last line's LF") << 6 << true << last + "\r";
        QTest::newRow("the last line's break") << 7 << true << last;
        QTest::newRow("in the last line") << 10 << true << last.chopped(3);
        QTest::newRow("a whole line") << 22 << true << QByteArray("\\cf1 first");
        QTest::newRow("a line and more") << 30 << true << QByteArray("\\cf1");
    }

    void tornEnd()
    {
        QFETCH(int, cut);
        QFETCH(bool, inPlace);
        QFETCH(QByteArray, lastLine);
        const QString file = path(QStringLiteral("torn.rtf"));
        QFile::remove(file);
        {
            clsRTF doc;
            doc.Filename = file;
            doc.InitFile();
            doc.AddText(nullptr, 255, "first");
            doc.AddText(nullptr, 255, "last entry");
        }
        const QByteArray whole = ReadFile(file);
        WriteFile(file, whole.chopped(cut));
        const ino_t inode = Inode(file);

        clsRTF doc;
        doc.LoadFile(file);
        QCOMPARE(LastLine(doc.DocumentArea()), lastLine);
        QCOMPARE(ReadFile(file) == FullWrite(doc), inPlace);
        doc.AddText(nullptr, 255, "after");
        QCOMPARE(Inode(file) == inode, inPlace);
        QCOMPARE(ReadFile(file), FullWrite(doc));
        QVERIFY(doc.DocumentArea().endsWith(lastLine + "\r\n\\cf1 after\r\n"));
    }

    // The body is made from the file in blocks: no break, brace or empty line
    // may come out differently where a block ends.
    void bodyInBlocks_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::newRow("CR LF") << QByteArray("\r\na\r\nb\r\n\r\n}\r\n");
        QTest::newRow("lone CRs") << QByteArray("a\rb\r\rc\r");
        QTest::newRow("braces") << QByteArray("}a\r\n}\r\n}}b\r\nc\r}d\r\n\r\n}");
        QTest::newRow("line feeds") << QByteArray("\n\r\n\na\n\r\r\n\nb");
        QTest::newRow("empty lines only") << QByteArray("\r\n\r\r\n\r");
        QTest::newRow("no break at the end") << QByteArray("ab\r\ncd");
        QTest::newRow("brace and LF after a CR") << QByteArray("a\r\r\n}\nb\r\r\n}\r\n}\rc\r\n}");
    }

    void bodyInBlocks()
    {
        QFETCH(QByteArray, raw);
        // The bytes after a colour-table line that a CR ended.
        const QByteArray expected = BodyOf(QByteArray("h\r\nt\r") + raw);
        for (qsizetype cut = 0; cut <= raw.size(); ++cut) {
            for (qsizetype second = cut; second <= raw.size(); ++second) {
                BodyNormaliser normaliser(7, true);
                QByteArray body;
                normaliser.Feed(QByteArrayView(raw).first(cut), &body);
                normaliser.Feed(QByteArrayView(raw).sliced(cut, second - cut), &body);
                normaliser.Feed(QByteArrayView(raw).sliced(second), &body);
                normaliser.Finish(&body);
                if (body != expected)
                    QFAIL(qPrintable(QStringLiteral("cut at %1 and %2").arg(cut).arg(second)));
                QCOMPARE(normaliser.Length(), expected.size());
                QCOMPARE(normaliser.Tail(), expected.right(64));
            }
        }
    }

    // The colour number each line begins with, wherever the blocks end: the
    // load keeps the highest one taken.
    void colourNumbersInUse_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<qint64>("highest");
        QTest::newRow("as written") << QByteArray("\\cf1 a\r\n\\cf12 b\r\n\\cf3 c\r\n") << 12LL;
        QTest::newRow("only at a line's start")
            << QByteArray("\\cf1 x\\cf9 y\r\n\\\\cf7 escaped\r\ncf8\r\n") << 1LL;
        QTest::newRow("a lone CR ends the word") << QByteArray("\\cf4\ra\r\n\\cf2 b") << 4LL;
        QTest::newRow("seven digits are no colour")
            << QByteArray("\\cf1234567 a\r\n\\cf2 b\r\n") << 2LL;
        QTest::newRow("no number") << QByteArray("\\cf a\r\n\\cfx\r\n\\c\r\n") << 0LL;
    }

    void colourNumbersInUse()
    {
        QFETCH(QByteArray, raw);
        QFETCH(qint64, highest);
        for (qsizetype cut = 0; cut <= raw.size(); ++cut) {
            for (qsizetype second = cut; second <= raw.size(); ++second) {
                BodyNormaliser normaliser(7, true);
                normaliser.Feed(QByteArrayView(raw).first(cut), nullptr);
                normaliser.Feed(QByteArrayView(raw).sliced(cut, second - cut), nullptr);
                normaliser.Feed(QByteArrayView(raw).sliced(second), nullptr);
                normaliser.Finish(nullptr);
                if (normaliser.HighestColor() != highest)
                    QFAIL(qPrintable(QStringLiteral("cut at %1 and %2: %3")
                                         .arg(cut)
                                         .arg(second)
                                         .arg(normaliser.HighestColor())));
            }
        }
    }

    // Kelvark ended while a new colour waited for the file to be written
    // afresh: its lines use numbers past the file's table. After a load, a new
    // colour takes the next number no line uses, and the full write gives the
    // numbers in use a place in the table (the default colour), so that no
    // line changes colour.
    void colourNumbersPastTheTableStayTaken_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QByteArray>("newLine");
        QTest::addColumn<int>("placeholders");
        QTest::newRow("two numbers waited")
            << QByteArray("\\cf1 a\r\n\\cf2 b\r\n\\cf3 c\r\n") << QByteArray("\\cf4 new\r\n") << 2;
        QTest::newRow("none past the table")
            << QByteArray("\\cf1 a\r\n") << QByteArray("\\cf2 new\r\n") << 0;
        QTest::newRow("another writer's number")
            << QByteArray("\\cf1 a\r\n\\cf99999 b\r\n") << QByteArray("\\cf2 new\r\n") << 0;
    }

    void colourNumbersPastTheTableStayTaken()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QByteArray, newLine);
        QFETCH(int, placeholders);
        const QString path = m_dir.filePath(QStringLiteral("restarted.rtf"));
        WriteFile(path, Header + "\r\n{\\colortbl ;" + Red + "}\r\n\r\n" + FirstBodyLine + "\r\n" +
                            lines + "\r\n}\r\n");
        clsRTF doc;
        doc.LoadFile(path);
        doc.AddText(nullptr, 16711680, "new");
        const QByteArray blue(R"(\red0\green0\blue255;)");
        QCOMPARE(ReadFile(path), Header + "\r\n{\\colortbl ;" + Red +
                                     QByteArray(R"(\red0\green0\blue0;)").repeated(placeholders) +
                                     blue + "}\r\n\r\n" + FirstBodyLine + "\r\n" + lines + newLine +
                                     "\r\n}\r\n");
    }

    // Logs larger than a block, with their breaks anywhere: the load reads
    // the same body as from memory, and a new colour writes the file afresh
    // with that body streamed over byte for byte.
    void largeLogNewColour_data()
    {
        QTest::addColumn<int>("shape");
        QTest::newRow("as written") << 0;
        QTest::newRow("lone CRs, empty lines, braces") << 1;
        QTest::newRow("header longer than a block") << 2;
        QTest::newRow("header break across blocks") << 3;
    }

    void largeLogNewColour()
    {
        QFETCH(int, shape);
        constexpr qsizetype block = LogReadBlock;
        QRandomGenerator random(shape + 1);
        const QByteArray header = shape == 2   ? QByteArray(block + 300, 'h')
                                  : shape == 3 ? QByteArray(block - 1, 'h')
                                               : Header;
        QByteArray content = header + "\r\n{\\colortbl ;" + Red + "}\r\n\r\n";
        const QList<QByteArray> breaks =
            shape == 1 ? QList<QByteArray>{"\r\n", "\r", "\r\n\r\n", "\r\n}", "\r\r\n", "\r\n"}
                       : QList<QByteArray>{"\r\n"};
        while (content.size() < 3 * block) {
            QByteArray line(1 + random.bounded(300), 'x');
            for (char &c : line)
                c = static_cast<char>('a' + random.bounded(26));
            content += "\\cf1 " + line + breaks.at(random.bounded(breaks.size()));
        }
        content += "\r\n}\r\n";
        const QString file = path(QStringLiteral("large.rtf"));
        QFile::remove(file);
        WriteFile(file, content);

        clsRTF doc;
        doc.LoadFile(file);
        const QByteArray body = BodyOf(content);
        QCOMPARE(doc.DocumentArea(), body);
        QCOMPARE(doc.Header, header);
        doc.AddText(nullptr, 49152, "green");
        const QByteArray expected = header + "\r\n{\\colortbl ;" + Red + Green + "}\r\n\r\n" +
                                    body + "\\cf2 green\r\n\r\n}\r\n";
        QVERIFY(ReadFile(file) == expected);
    }

    // Whatever another program does to the log file, the next append writes
    // the complete log from the file that the document keeps open.
    void logChangedOnDisk_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("loaded");
        for (const bool loaded : {false, true}) {
            const char *how = loaded ? "loaded, " : "written, ";
            for (const char *change :
                 {"deleted", "replaced", "replaced, same size", "grown", "moved away"})
                QTest::addRow("%s%s", how, change) << QString::fromLatin1(change) << loaded;
        }
    }

    void logChangedOnDisk()
    {
        QFETCH(QString, change);
        QFETCH(bool, loaded);
        Reports reports;
        const QString file = path(QStringLiteral("changed.rtf"));
        QFile::remove(file);
        clsRTF writer;
        writer.Filename = file;
        writer.InitFile();
        writer.AddText(nullptr, 255, "first");
        writer.AddText(nullptr, 49152, "second");
        clsRTF loadedDoc;
        if (loaded)
            loadedDoc.LoadFile(file);
        clsRTF &doc = loaded ? loadedDoc : writer;
        reports.Watch(doc);
        const QByteArray before = ReadFile(file);

        if (change == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(file));
        } else if (change.startsWith(QLatin1String("replaced"))) {
            QByteArray other = "another program's text\r\n";
            if (change.endsWith(QLatin1String("same size")))
                other = before.chopped(8) + "x\r\n\r\n}\r\n";
            WriteFile(file + QStringLiteral(".new"), other);
            QVERIFY(::rename(QFile::encodeName(file + QStringLiteral(".new")).constData(),
                             QFile::encodeName(file).constData()) == 0);
        } else if (change == QLatin1String("grown")) {
            QFile grown(file);
            QVERIFY(grown.open(QIODevice::Append));
            grown.write("junk");
        } else {
            QVERIFY(QFile::rename(file, file + QStringLiteral(".moved")));
        }
        AnotherTurn();
        doc.AddText(nullptr, 255, "third");
        // A log moved away or removed (logrotate, the user) is followed by a
        // fresh one; one that another file took the place of is written again.
        if (change == QLatin1String("deleted") || change == QLatin1String("moved away"))
            QCOMPARE(ReadFile(file), Lines({Header, "{\\colortbl ;" + Red + Green + "}", "",
                                            FirstBodyLine, "\\cf1 third", "", "}"}));
        else
            QCOMPARE(ReadFile(file), before.chopped(5) + "\\cf1 third\r\n\r\n}\r\n");
        QCOMPARE(reports.size(), 0);
        doc.AddText(nullptr, 255, "fourth");
        QVERIFY(ReadFile(file).endsWith("\\cf1 third\r\n\\cf1 fourth\r\n\r\n}\r\n"));
        QFile::remove(file + QStringLiteral(".moved"));
    }

    // logrotate moves the log away, with or without making an empty file in
    // its place, and signals: a fresh log follows at the path, with the
    // header, the colours and then only the new entries. Without the signal
    // the next entry finds it so.
    void rotatedLog_data()
    {
        QTest::addColumn<bool>("create");
        QTest::addColumn<bool>("signalled");
        QTest::newRow("moved") << false << false;
        QTest::newRow("moved, created") << true << false;
        QTest::newRow("moved, signalled") << false << true;
        QTest::newRow("moved, created, signalled") << true << true;
    }

    void rotatedLog()
    {
        QFETCH(bool, create);
        QFETCH(bool, signalled);
        Reports reports;
        const QString file = path(QStringLiteral("rotated.rtf"));
        const QString moved = file + QStringLiteral(".1");
        QFile::remove(file);
        QFile::remove(moved);
        clsRTF doc;
        doc.Filename = file;
        doc.InitFile();
        reports.Watch(doc);
        doc.AddText(nullptr, 255, "old");
        doc.AddText(nullptr, 49152, "older");
        const QByteArray table = "{\\colortbl ;" + Red + Green + "}";

        for (int rotation = 0; rotation < 2; ++rotation) {
            const QByteArray previous = ReadFile(file);
            QVERIFY(QFile::rename(file, moved));
            if (create)
                WriteFile(file, QByteArray());
            if (signalled) {
                doc.Reopen();
                QCOMPARE(ReadFile(file), Lines({Header, table, "", FirstBodyLine, "", "}"}));
            }
            AnotherTurn();
            doc.AddText(nullptr, 49152, "new");
            QCOMPARE(ReadFile(file),
                     Lines({Header, table, "", FirstBodyLine, "\\cf2 new", "", "}"}));
            QCOMPARE(ReadFile(moved), previous);
            QVERIFY(QFile::remove(moved));
        }
        doc.AddText(nullptr, 255, "more");
        QCOMPARE(ReadFile(file), FullWrite(doc));
        QCOMPARE(reports.size(), 0);
    }

    // A signal with the log where it was changes nothing.
    void reopenInPlace()
    {
        clsRTF doc = freshDoc(QStringLiteral("reopen.rtf"));
        doc.AddText(nullptr, 255, "entry");
        const QByteArray before = ReadFile(doc.Filename);
        const ino_t inode = Inode(doc.Filename);
        doc.Reopen();
        QCOMPARE(ReadFile(doc.Filename), before);
        doc.AddText(nullptr, 255, "next");
        QCOMPARE(Inode(doc.Filename), inode);
        QCOMPARE(ReadFile(doc.Filename), FullWrite(doc));
    }

    // A log written afresh keeps the owner, group and mode of the file it
    // replaces: that of the log itself, or of the empty file logrotate made.
    void fullWriteKeepsOwnerAndMode_data()
    {
        QTest::addColumn<bool>("rotated");
        QTest::newRow("a new colour") << false;
        QTest::newRow("after a rotation") << true;
    }

    void fullWriteKeepsOwnerAndMode()
    {
        QFETCH(bool, rotated);
        clsRTF doc = freshDoc(QStringLiteral("owned.rtf"));
        doc.AddText(nullptr, 255, "entry");
        if (rotated) {
            QVERIFY(QFile::rename(doc.Filename, doc.Filename + QStringLiteral(".1")));
            WriteFile(doc.Filename, QByteArray());
        }
        const QByteArray name = QFile::encodeName(doc.Filename);
        const bool root = ::geteuid() == 0;
        const uid_t owner = root ? 4321 : ::geteuid();
        const gid_t group = root ? 8765 : ::getegid();
        QCOMPARE(::chown(name.constData(), owner, group), 0);
        QCOMPARE(::chmod(name.constData(), 0640), 0);
        const ino_t inode = Inode(doc.Filename);
        AnotherTurn();
        doc.AddText(nullptr, 49152, "a new colour");
        QVERIFY(Inode(doc.Filename) != inode);
        struct stat info {};
        QCOMPARE(::stat(name.constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
        QCOMPARE(info.st_uid, owner);
        QCOMPARE(info.st_gid, group);
        QFile::remove(doc.Filename + QStringLiteral(".1"));
    }

    // Another program writes over the log file in place (the same file, other
    // bytes: a backup copied over it, the file cut short, a log with other
    // colours, text that is no log). The document's body no longer lies where
    // it was, so the next write never copies that byte range: the log goes on
    // from what the file holds now, its lines whole, the new entry on a line of
    // its own in the right colour, and the user learns it.
    void logChangedInPlace_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint32>("color");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray table = QByteArray(R"({\colortbl ;)") + Red + "}";
        const QByteArray both = QByteArray(R"({\colortbl ;)") + Red + Green + "}";
        const QByteArray backup =
            Lines({Header, table, "", FirstBodyLine, R"(\cf1 first entry)", "", "}"});
        const QByteArray cut =
            Lines({Header, table, "", FirstBodyLine, R"(\cf1 first entry)"}) + R"(\cf1 sec)";
        const QByteArray otherColours = Lines(
            {Header, QByteArray(R"({\colortbl ;)") + Green + "}", "", R"(\cf1 other)", "", "}"});
        for (const qint32 color : {255, 49152}) {
            const QByteArray line = color == 255 ? R"(\cf1 new)" : R"(\cf2 new)";
            const char *how = color == 255 ? "same colour" : "new colour";
            QTest::addRow("backup copied over, %s", how)
                << backup << color
                << Lines({Header, color == 255 ? table : both, "", FirstBodyLine,
                          R"(\cf1 first entry)", line, "", "}"});
            QTest::addRow("cut mid-entry, %s", how)
                << cut << color
                << Lines({Header, color == 255 ? table : both, "", FirstBodyLine,
                          R"(\cf1 first entry)", R"(\cf1 sec)", line, "", "}"});
        }
        QTest::newRow("a log with other colours")
            << otherColours << 255
            << Lines({Header, QByteArray(R"({\colortbl ;)") + Green + Red + "}", "",
                      R"(\cf1 other)", R"(\cf2 new)", "", "}"});
        QTest::newRow("no log any more")
            << QByteArray("another program's text\r\n") << 49152
            << Lines({Header, both, "", FirstBodyLine, R"(\cf2 new)", "", "}"});
    }

    void logChangedInPlace()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint32, color);
        QFETCH(QByteArray, expected);
        Reports reports;
        clsRTF doc = freshDoc(QStringLiteral("in-place.rtf"));
        reports.Watch(doc);
        doc.AddText(nullptr, 255, "first entry");
        doc.AddText(nullptr, 255, "second entry");
        const ino_t inode = Inode(doc.Filename);
        WriteFile(doc.Filename, content);
        QCOMPARE(Inode(doc.Filename), inode);
        AnotherTurn();

        doc.AddText(nullptr, color, "new");
        QCOMPARE(ReadFile(doc.Filename), expected);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports.first().kind, LogSaveProblem::Kind::ChangedElsewhere);
        QCOMPARE(reports.first().path, doc.Filename);

        // The log goes on in place from there.
        const ino_t written = Inode(doc.Filename);
        doc.AddText(nullptr, color, "more");
        QCOMPARE(Inode(doc.Filename), written);
        QCOMPARE(ReadFile(doc.Filename), FullWrite(doc));
        QCOMPARE(reports.size(), 1);
    }

    // A disk with room for a line but not for a second copy of the log (here
    // a file size limit that lets each entry in but not the colour's entry in
    // the table): writing the file afresh for a new colour fails, yet every
    // entry reaches the file, with the colour number the document gives it,
    // and the file stays a log that loads. The full write waits after a
    // failure; once it succeeds, the file has the right colours.
    void newColourOnFullDisk()
    {
        Reports reports;
        clsRTF doc = freshDoc(QStringLiteral("colour-full.rtf"));
        reports.Watch(doc);
        doc.AddText(nullptr, 255, "first");
        FakeView view;
        QByteArray body = FirstBodyLine + "\r\n\\cf1 first\r\n";
        for (int i = 0; i < 10; ++i) {
            const bool green = i % 3 != 1;
            const QByteArray text = "entry " + QByteArray::number(i);
            const QByteArray line = (green ? "\\cf2 " : "\\cf1 ") + text + "\r\n";
            {
                const FileSizeLimit full(
                    static_cast<rlim_t>(QFileInfo(doc.Filename).size() + line.size() + 5));
                doc.AddText(&view, green ? 49152 : 255, text);
            }
            body += line;
            QCOMPARE(view.appends.last().line, line);
            // A failed full write is not tried again at the next entry.
            if (i == 1)
                QCOMPARE(reports.size(), 1);
        }
        QCOMPARE(ReadFile(doc.Filename),
                 Header + "\r\n{\\colortbl ;" + Red + "}\r\n\r\n" + body + "\r\n}\r\n");
        QVERIFY(reports.size() >= 1);
        QCOMPARE(reports.Count(LogSaveProblem::Kind::ColorsWaiting), reports.size());
        QCOMPARE(reports.first().retryMs, RetryBackoff::FirstWaitMs);
        clsRTF loaded;
        loaded.LoadFile(doc.Filename);
        QCOMPARE(loaded.DocumentArea(), body);

        doc.SaveFile(doc.Filename);
        QCOMPARE(ReadFile(doc.Filename), FullWrite(doc));
        QVERIFY(ReadFile(doc.Filename).startsWith(Header + "\r\n{\\colortbl ;" + Red + Green));
        const ino_t inode = Inode(doc.Filename);
        doc.AddText(&view, 49152, "after");
        QCOMPARE(Inode(doc.Filename), inode);
        QCOMPARE(ReadFile(doc.Filename), FullWrite(doc));
    }

    // Lines that a full disk kept out of the file wait in the document. The
    // view is told that the file is as it was, so that it need not read it
    // again; the next write that succeeds takes all the lines, in order, and
    // tells the view exactly those.
    void failedWritesKeepPendingLines_data()
    {
        QTest::addColumn<bool>("newColour");
        QTest::newRow("appending in place") << false;
        QTest::newRow("writing afresh") << true;
    }

    void failedWritesKeepPendingLines()
    {
        QFETCH(bool, newColour);
        Reports reports;
        clsRTF doc = freshDoc(QStringLiteral("full.rtf"));
        qint64 now = 0;
        doc.Clock = [&now] { return now; };
        reports.Watch(doc);
        doc.AddText(nullptr, 255, "first");
        const QByteArray before = ReadFile(doc.Filename);
        const ino_t inode = Inode(doc.Filename);
        FakeView view;
        {
            const FileSizeLimit full(before.size() + 20);
            doc.AddText(&view, newColour ? 49152 : 255, QByteArray(100, 'x'));
            doc.AddText(&view, 255, "second");
        }
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports.Count(LogSaveProblem::Kind::NotWritten), 2);
        QCOMPARE(ReadFile(doc.Filename), before);
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("full.rtf*")}, QDir::Files),
                 QStringList{QStringLiteral("full.rtf")});
        QCOMPARE(view.appends.size(), 2);
        for (const RtfAppend &told : view.appends) {
            QCOMPARE(told.line, QByteArray());
            QCOMPARE(told.sizeBefore, before.size());
            QCOMPARE(told.sizeAfter, before.size());
            QCOMPARE(told.file.inode, quint64(inode));
        }
        const QByteArray x = (newColour ? "\\cf2 " : "\\cf1 ") + QByteArray(100, 'x') + "\r\n";
        QCOMPARE(doc.DocumentArea(),
                 FirstBodyLine + "\r\n\\cf1 first\r\n" + x + "\\cf1 second\r\n");

        // Room again, but the next try is not due: the entry waits with the
        // others and the file is left alone.
        doc.AddText(&view, 255, "waiting");
        QCOMPARE(reports.size(), 3);
        QCOMPARE(ReadFile(doc.Filename), before);
        QCOMPARE(view.appends.last().line, QByteArray());

        // Once it is due, one append takes them all. A new colour's full
        // write waits longer after its failure, so the lines go in place.
        now += RetryBackoff::FirstWaitMs / 4;
        doc.AddText(&view, 255, "room again");
        QCOMPARE(reports.size(), 3);
        const QByteArray came = x + "\\cf1 second\r\n\\cf1 waiting\r\n\\cf1 room again\r\n";
        QCOMPARE(ReadFile(doc.Filename), before.chopped(5) + came + "\r\n}\r\n");
        QCOMPARE(view.appends.last().line, came);
        QCOMPARE(view.appends.last().sizeBefore, before.size());
        QCOMPARE(view.appends.last().sizeAfter, before.size() + came.size());
        if (newColour)
            doc.SaveFile(doc.Filename);
        QCOMPARE(ReadFile(doc.Filename), FullWrite(doc));
    }

    // After a failed append the next try waits, doubling with each failure in
    // a row: until it is due an entry touches no file, even one with room.
    void appendsRetryOnTheBackoff()
    {
        clsRTF doc = freshDoc(QStringLiteral("backoff.rtf"));
        qint64 now = 0;
        doc.Clock = [&now] { return now; };
        doc.AddText(nullptr, 255, "first");
        const QByteArray before = ReadFile(doc.Filename);
        {
            const FileSizeLimit full(static_cast<rlim_t>(before.size()));
            doc.AddText(nullptr, 255, "a");
            now += RetryBackoff::FirstWaitMs / 4;
            doc.AddText(nullptr, 255, "b");
        }
        now += RetryBackoff::FirstWaitMs / 2 - 1;
        doc.AddText(nullptr, 255, "c");
        QCOMPARE(ReadFile(doc.Filename), before);
        now += 1;
        doc.AddText(nullptr, 255, "d");
        QCOMPARE(ReadFile(doc.Filename), before.chopped(5) +
                                             Lines({"\\cf1 a", "\\cf1 b", "\\cf1 c", "\\cf1 d"}) +
                                             "\r\n}\r\n");
        QCOMPARE(ReadFile(doc.Filename), FullWrite(doc));
    }

    // At most the limit of bytes wait; the oldest entries go first, and what
    // they held is counted by connection.
    void waitingLinesDropTheOldest()
    {
        WaitingLines lines(10);
        lines.Add("aaaa\r\n", 1, 100);
        lines.Add("bb\r\n", 2, 20);
        QCOMPARE(lines.Lines(), QByteArray("aaaa\r\nbb\r\n"));
        QCOMPARE(lines.DroppedSoFar().entries, 0);
        lines.Add("c\r\n", 1, 5);
        QCOMPARE(lines.Lines(), QByteArray("bb\r\nc\r\n"));
        QCOMPARE(lines.DroppedSoFar().entries, 1);
        QCOMPARE(lines.DroppedSoFar().bytesOf, (std::map<quint32, qint64>{{1, 100}}));
        // A line larger than the limit goes too, with everything before it.
        lines.Add("0123456789\r\n", 3, 7);
        QCOMPARE(lines.Lines(), QByteArray());
        QCOMPARE(lines.DroppedSoFar().entries, 4);
        QCOMPARE(lines.DroppedSoFar().bytesOf,
                 (std::map<quint32, qint64>{{1, 105}, {2, 20}, {3, 7}}));
        QVERIFY(!lines.IsEmpty()); // the note on them still waits
        lines.Clear();
        QVERIFY(lines.IsEmpty());
        QCOMPARE(lines.DroppedSoFar().entries, 0);
    }

    // A log whose folder is gone keeps at most 64 MiB of entries waiting: the
    // oldest go, and a red line in their place tells how many bytes of which
    // connections were not logged. It reaches the file with the rest.
    void unwritableLogDropsTheOldest()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("logs"));
        QVERIFY(QDir().mkpath(folder));
        clsRTF doc;
        doc.Filename = folder + QStringLiteral("/log.rtf");
        doc.InitFile();
        doc.AddText(nullptr, 255, "before");
        QVERIFY(QDir(folder).removeRecursively());
        AnotherTurn();

        const QByteArray chunk(1 << 20, 'x');
        const QByteArray line = "\\cf1 " + chunk + "\r\n";
        const qsizetype kept = WaitingLines::DefaultLimit / line.size();
        const int added = static_cast<int>(kept) + 7;
        doc.AddText(nullptr, 255, "no connection");
        for (int i = 0; i < added; ++i) {
            LogEntry about;
            about.connection = static_cast<quint32>(i % 2 + 1);
            about.bytes = 1000 + i;
            doc.AddRTF(nullptr, 255, chunk, &about);
        }
        // The line without a connection and the first seven chunks went:
        // 1000, 1002, 1004 and 1006 bytes of connection 1, 1001, 1003 and 1005
        // of connection 2.
        const QByteArray note = "\\cf1 Nicht protokolliert, da die Protokolldatei nichts "
                                "aufnahm: 8 Zeilen, Verbindung 1: 4012 Bytes, Verbindung 2: "
                                "3009 Bytes\\par\r\n";
        QByteArray rest;
        for (qsizetype i = 0; i < kept; ++i)
            rest += line;
        // The file went with its folder: a fresh log follows.
        QCOMPARE(doc.DocumentArea(), FirstBodyLine + "\r\n" + note + rest);

        QVERIFY(QDir().mkpath(folder));
        doc.SaveFile(doc.Filename);
        const QByteArray written = ReadFile(doc.Filename);
        QVERIFY(written.endsWith(note + rest + "\r\n}\r\n"));
        QCOMPARE(written.count("Nicht protokolliert"), 1);

        // Written, the note is not repeated.
        doc.AddText(nullptr, 255, "after");
        QVERIFY(ReadFile(doc.Filename).endsWith(note + rest + "\\cf1 after\r\n\r\n}\r\n"));
    }

    // While nothing can be written, a file that another program changed in
    // place (same file, same size) is shown afresh once, since the view cannot
    // tell; after that the view is told again that nothing changed.
    void failedWritesAfterAChangeElsewhere()
    {
        clsRTF doc = freshDoc(QStringLiteral("elsewhere.rtf"));
        FakeView view;
        doc.AddText(&view, 255, "first");
        QByteArray changed = ReadFile(doc.Filename);
        changed[changed.size() - 8] = 'X';
        {
            const FileSizeLimit full(static_cast<rlim_t>(changed.size() + 5));
            WriteFile(doc.Filename, changed);
            AnotherTurn();
            doc.AddText(&view, 255, QByteArray(100, 'x'));
            doc.AddText(&view, 255, QByteArray(100, 'y'));
        }
        QCOMPARE(ReadFile(doc.Filename), changed);
        QCOMPARE(view.appends.size(), 3);
        QCOMPARE(view.appends.at(1).sizeBefore, -1);
        QCOMPARE(view.appends.at(2).line, QByteArray());
        QCOMPARE(view.appends.at(2).sizeBefore, changed.size());
        QCOMPARE(view.appends.at(2).sizeAfter, changed.size());
    }

    // When no temporary file can be made next to the log, the log is never
    // written over directly while its body is read from it.
    void noDirectWriteOverTheSource()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("log.rtf"));
        const QByteArray content = Lines({Header, R"({\colortbl ;})", "", "a\rb", "", "}"});
        WriteFile(file, content);
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        {
            QFile probe(dir.filePath(QStringLiteral("probe")));
            if (probe.open(QIODevice::WriteOnly)) {
                QFile::setPermissions(dir.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                QSKIP("folder permissions do not stop this user");
            }
        }
        Reports reports;
        clsRTF doc;
        reports.Watch(doc);
        doc.LoadFile(file);
        doc.AddText(nullptr, 255, "kept");
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(ReadFile(file), content);
        QCOMPARE(doc.DocumentArea(), BodyOf(content) + "\\cf1 kept\r\n");
        doc.AddText(nullptr, 255, "then written");
        QCOMPARE(ReadFile(file), FullWrite(doc));
        QCOMPARE(reports.size(), 1);
    }

    void fileExists_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        const QString sep = QDir::separator();
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("file") << QStringLiteral("a.rtf") << true;
        QTest::newRow("folder") << QStringLiteral("sub") << true;
        QTest::newRow("folder with separator") << QStringLiteral("sub") + sep << true;
        QTest::newRow("file with separator") << QStringLiteral("a.rtf") + sep << false;
        QTest::newRow("missing") << QStringLiteral("b.rtf") << false;
        QTest::newRow("missing folder with separator") << QStringLiteral("nope") + sep << false;
        QTest::newRow("wildcard") << QStringLiteral("*.rtf") << false;
        QTest::newRow("question mark") << QStringLiteral("a.rt?") << false;
    }

    void fileExists()
    {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        QTemporaryDir dir;
        WriteFile(dir.filePath(QStringLiteral("a.rtf")), "x");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QCOMPARE(clsRTF::FileExists(name.isEmpty() ? name : dir.filePath(name)), exists);
    }

    void addSlash_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("result");
        const QString sep = QDir::separator();
        QTest::newRow("folder") << QStringLiteral("logs") << QStringLiteral("logs") + sep;
        QTest::newRow("ends in separator")
            << QStringLiteral("logs") + sep << QStringLiteral("logs") + sep;
        QTest::newRow("root") << sep << sep;
        QTest::newRow("empty") << QString() << sep;
    }

    void addSlash()
    {
        QFETCH(QString, path);
        QFETCH(QString, result);
        QCOMPARE(::AddSlash(path), result);
        QCOMPARE(clsRTF::AddSlash(path), result);
    }
};

QTEST_GUILESS_MAIN(tst_ClsRtf)
#include "tst_clsrtf.moc"
