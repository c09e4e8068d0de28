/*
 * Tests TextSelection and WordAround with Qt Test. The first two tests drive one selection through
 * Select, MoveCaret and Clamp, then read back its anchor, caret and ordered ends. wordAround is
 * data-driven: each row gives a text, a position, and the half-open bounds of the word found
 * there. No application object is needed, so QTEST_APPLESS_MAIN builds the runner.
 */
#include "TextSelection.h"

#include <QTest>

class tst_TextSelection : public QObject {
    Q_OBJECT
private slots:
    void moveAndSelect();
    void clampedToTheText();
    void wordAround_data();
    void wordAround();
};

// The selection runs from the anchor to the caret, either way round; moving
// without keeping the anchor collapses it.
void tst_TextSelection::moveAndSelect()
{
    TextSelection selection;
    // The caret is the second argument: Caret() reads 3, yet Start and End come out ordered as 3
    // and 8.
    selection.Select(8, 3, 10);
    QCOMPARE(selection.Start(), 3);
    QCOMPARE(selection.End(), 8);
    QCOMPARE(selection.Caret(), 3);
    // Keeping the anchor extends the selection from the anchor at 8 to the new caret at 9.
    selection.MoveCaret(9, 10, true);
    QCOMPARE(selection.Start(), 8);
    QCOMPARE(selection.End(), 9);
    selection.MoveCaret(10, 10, false);
    QVERIFY(selection.Empty());
    // AtEnd takes a text length: a caret at 10 is at the end of a 10-byte text but not of an
    // 11-byte one.
    QVERIFY(selection.AtEnd(10));
    QVERIFY(!selection.AtEnd(11));
}

// Positions outside the text stand at its nearest end, and a text that got
// shorter pulls both ends in.
void tst_TextSelection::clampedToTheText()
{
    TextSelection selection;
    // -5 is raised to 0, and 99 is lowered to the length 20.
    selection.Select(-5, 99, 20);
    QCOMPARE(selection.Anchor(), 0);
    QCOMPARE(selection.Caret(), 20);
    selection.Clamp(7);
    QCOMPARE(selection.Start(), 0);
    QCOMPARE(selection.End(), 7);
    selection.Clamp(0);
    QVERIFY(selection.AtEnd(0));
}

void tst_TextSelection::wordAround_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // Bounds are half-open. In "HELO mail.example", position 7 lies in "mail.example", bytes 5 to
    // 16, so to is 17; the dot does not end a word.
    QTest::newRow("inside a word") << QByteArray("HELO mail.example") << 7 << 5 << 17;
    QTest::newRow("at a word's start") << QByteArray("HELO mail") << 5 << 5 << 9;
    QTest::newRow("after the last word") << QByteArray("HELO mail") << 9 << 5 << 9;
    // Between a blank and a tab there is no word, so the range is empty at the position itself.
    QTest::newRow("between blanks") << QByteArray("a \t b") << 2 << 2 << 2;
    QTest::newRow("a tab ends a word") << QByteArray("x\tyz") << 3 << 2 << 4;
    // A position past the 3-byte text counts as its end, giving the word abc.
    QTest::newRow("beyond the text") << QByteArray("abc") << 10 << 0 << 3;
    QTest::newRow("empty") << QByteArray() << 0 << 0 << 0;
}

void tst_TextSelection::wordAround()
{
    QFETCH(QByteArray, text);
    QFETCH(int, at);
    QFETCH(int, from);
    QFETCH(int, to);
    const auto [first, last] = WordAround(text, at);
    QCOMPARE(first, from);
    QCOMPARE(last, to);
}

QTEST_APPLESS_MAIN(tst_TextSelection)
#include "tst_textselection.moc"
