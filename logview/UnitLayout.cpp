#include "UnitLayout.h"

#include "ShownText.h"
#include "Twips.h"

#include <QFontDatabase>
#include <QTextBoundaryFinder>
#include <QTextOption>

#include <algorithm>
#include <limits>

QFont LogFonts::Font(const RtfLooks &looks)
{
    QFont font(Family(looks.font));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(looks.halfPoints / 2.0);
    font.setWeight(looks.bold ? QFont::Bold : QFont::Normal);
    font.setItalic(looks.italic);
    // Relayed traffic is mostly Latin text: kerning and ligatures, cosmetic
    // there, would cost most of the layout of every screenful that streams in.
    // Scripts that need shaping still get it.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

QString LogFonts::FallbackFamily()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    return font.family();
}

QString LogFonts::Family(const QByteArray &name)
{
    const auto known = m_families.constFind(name);
    if (known != m_families.cend())
        return *known;
    if (!m_installed) {
        m_installed.emplace();
        for (const QString &family : QFontDatabase::families())
            m_installed->insert(family.toLower());
    }
    const QString family = QString::fromLatin1(name);
    if (m_fallback.isEmpty())
        m_fallback = FallbackFamily();
    return *m_families.insert(
        name, !family.isEmpty() && m_installed->contains(family.toLower()) ? family : m_fallback);
}

UnitLayout::UnitLayout(const LogUnit &unit, LogFonts &fonts, qreal width,
                       std::optional<qreal> continueAt)
{
    m_bytes = unit.text.size();
    m_layout.setText(ShownText(unit.text, &m_starts));
    if (std::ssize(m_starts) == m_bytes + 1)
        m_starts.clear(); // one character a byte
    m_layout.setFont(fonts.Font(unit.runs.empty() ? unit.breakLooks : unit.runs.front().looks));
    QList<QTextLayout::FormatRange> formats;
    formats.reserve(std::ssize(unit.runs));
    for (const LogUnit::Run &run : unit.runs) {
        QTextCharFormat format;
        format.setFont(fonts.Font(run.looks));
        if (run.looks.rgb >= 0)
            format.setForeground(QColor::fromRgb(static_cast<QRgb>(run.looks.rgb)));
        formats.append(Range(run.start, run.start + run.length, format));
    }
    m_layout.setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);
    m_layout.setCacheEnabled(true);

    const qreal left = std::max<qreal>(0, unit.para.leftIndent / qreal(TwipsPerPixel));
    // A relayed line feed ends a line as CR LF does: the next line, and an
    // event line after it, starts at the first-line indent. Only wrapped
    // lines hang.
    const qreal first =
        unit.start != LogUnit::Start::Piece
            ? std::max<qreal>(0, left + unit.para.firstIndent / qreal(TwipsPerPixel))
            : left;
    const qreal lineWidth = width > 0 ? width - 2 * LogMargin : std::numeric_limits<int>::max();
    const qreal right = LogMargin + lineWidth;
    m_layout.beginLayout();
    for (bool isFirst = true;; isFirst = false) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid())
            break;
        line.setLeadingIncluded(true);
        if (isFirst && continueAt && right - *continueAt >= 1) {
            // A piece goes on where the piece before it ended, on the same
            // row, when its first character fits there.
            line.setLineWidth(right - *continueAt);
            if (line.naturalTextWidth() <= right - *continueAt) {
                m_top = -line.height();
                line.setPosition(QPointF(*continueAt, m_top));
                continue;
            }
        }
        const qreal indent = isFirst ? first : left;
        line.setLineWidth(std::max<qreal>(1, lineWidth - indent));
        line.setPosition(QPointF(LogMargin + indent, m_height));
        m_height += line.height();
    }
    m_layout.endLayout();
}

qreal UnitLayout::EndX() const
{
    if (m_layout.lineCount() == 0)
        return LogMargin;
    const QTextLine last = m_layout.lineAt(m_layout.lineCount() - 1);
    return last.cursorToX(last.textStart() + last.textLength());
}

qsizetype UnitLayout::HitTest(QPointF point) const
{
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() + line.height() || i == m_layout.lineCount() - 1)
            return UnitPosition(line.xToCursor(point.x()));
    }
    return 0;
}

QRectF UnitLayout::CaretRect(qsizetype position) const
{
    const int at = LayoutPosition(position);
    const QTextLine line = m_layout.lineForTextPosition(at);
    if (!line.isValid())
        return {LogMargin, m_top, 1, m_height - m_top};
    const qreal x = line.cursorToX(at);
    return {x, line.y(), 1, line.height()};
}

qsizetype UnitLayout::Step(qsizetype position, bool forward) const
{
    // By grapheme clusters: a base letter with its combining marks, an emoji
    // sequence or a flag is one step, never a part of it.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, m_layout.text());
    const int at = LayoutPosition(position);
    finder.setPosition(at);
    if (!forward && UnitPosition(at) < position && finder.isAtBoundary())
        return UnitPosition(at); // from inside a character back to its start
    const qsizetype next = forward ? finder.toNextBoundary() : finder.toPreviousBoundary();
    if (next < 0)
        return forward ? m_bytes : 0;
    return UnitPosition(static_cast<int>(next));
}

int UnitLayout::LayoutPosition(qsizetype position) const
{
    position = std::clamp<qsizetype>(position, 0, m_bytes);
    if (m_starts.empty())
        return static_cast<int>(position);
    // The character that holds the byte; past its start, a character that
    // takes two UTF-16 units still counts from its first.
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), position);
    auto at = std::prev(after);
    at = std::lower_bound(m_starts.begin(), at, *at);
    return static_cast<int>(at - m_starts.begin());
}

qsizetype UnitLayout::UnitPosition(int layoutPosition) const
{
    if (m_starts.empty())
        return std::clamp<qsizetype>(layoutPosition, 0, m_bytes);
    return m_starts[static_cast<size_t>(
        std::clamp<qsizetype>(layoutPosition, 0, std::ssize(m_starts) - 1))];
}

QTextLayout::FormatRange UnitLayout::Range(qsizetype from, qsizetype to,
                                           const QTextCharFormat &format) const
{
    const int start = LayoutPosition(from);
    to = std::clamp<qsizetype>(to, 0, m_bytes);
    // A range that ends inside a character covers all of it.
    const int end = m_starts.empty()
                        ? static_cast<int>(to)
                        : static_cast<int>(std::lower_bound(m_starts.begin(), m_starts.end(), to) -
                                           m_starts.begin());
    return {start, std::max(0, end - start), format};
}
