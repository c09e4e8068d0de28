#pragma once

#include "LogIndex.h"

#include <QFont>
#include <QHash>
#include <QSet>
#include <QTextLayout>

#include <memory>
#include <optional>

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

// One unit laid out at a width: the first line of a paragraph starts at its
// first-line indent, every other line at the left indent, so that an entry's
// continuation lines hang right of its first line.
class UnitLayout {
public:
    UnitLayout(const LogUnit &unit, LogFonts &fonts, qreal width);

    const QTextLayout &Layout() const { return m_layout; }
    qreal Height() const { return m_height; }
    // The unit position (0 to the text's length) nearest to a point
    // relative to the unit's top left.
    qsizetype HitTest(QPointF point) const;
    // The caret's line for a unit position, relative to the unit's top left.
    QRectF CaretRect(qsizetype position) const;

private:
    QTextLayout m_layout;
    qreal m_height = 0;
};

// Space around the text, as a document margin.
inline constexpr qreal LogMargin = 4;
