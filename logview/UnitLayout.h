#pragma once

#include "LogIndex.h"

#include <QFont>
#include <QHash>
#include <QSet>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <vector>

// Turns the looks of the log into fonts: the file's font where it is
// installed, the system's sans-serif font otherwise.
class LogFonts {
public:
    QFont Font(const RtfLooks &looks);
    // The family shown where the file names a font that is not installed.
    static QString FallbackFamily();

private:
    QString Family(const QByteArray &name);

    QHash<QByteArray, QString> m_families;    // name in the file -> family shown
    std::optional<QSet<QString>> m_installed; // lower-cased, read on first need
    QString m_fallback;
};

// One unit laid out at a width: the first line of a paragraph, or of a line
// after a line break, starts at its first-line indent, every other line at the
// left indent, so that an entry's wrapped lines hang right of its first line. The text is the
// unit's bytes as ShownText shows them.
//
// Unit positions count the unit's bytes (0 to the text's length); the layout
// counts the UTF-16 units of the shown text. A position inside a character of
// several bytes stands for the character's start.
class UnitLayout {
public:
    // With continueAt, the unit is a piece that goes on the last row of the
    // piece before it, from continueAt on, where its first character fits:
    // that row lies above the unit's top (Top() < 0) and is not counted in its
    // height.
    UnitLayout(const LogUnit &unit, LogFonts &fonts, qreal width,
               std::optional<qreal> continueAt = {});

    const QTextLayout &Layout() const { return m_layout; }
    // Where the unit's rows start, relative to its top: 0, or above it where
    // it goes on the row before.
    qreal Top() const { return m_top; }
    qreal Height() const { return m_height; }
    // Where the text of the last row ends.
    qreal EndX() const;
    // The unit position nearest to a point relative to the unit's top left.
    qsizetype HitTest(QPointF point) const;
    // The caret's line for a unit position, relative to the unit's top left.
    QRectF CaretRect(qsizetype position) const;
    // Where a caret at a unit position goes one character on or back, within
    // the unit: a grapheme cluster (a character of several bytes, a letter
    // with its combining marks, an emoji sequence) is stepped over whole.
    qsizetype Step(qsizetype position, bool forward) const;
    // The layout's position of a unit position.
    int LayoutPosition(qsizetype position) const;
    // The unit position of a layout position.
    qsizetype UnitPosition(int layoutPosition) const;
    // A format over the unit positions from to to, for Layout().draw().
    QTextLayout::FormatRange Range(qsizetype from, qsizetype to,
                                   const QTextCharFormat &format) const;

private:
    QTextLayout m_layout;
    qreal m_top = 0;
    qreal m_height = 0;
    qsizetype m_bytes = 0;
    // Where each UTF-16 unit of the shown text begins in the unit's bytes, and
    // its length; empty where each byte is one character.
    std::vector<qsizetype> m_starts;
};

// Space around the text, as a document margin.
inline constexpr qreal LogMargin = 4;
