#include "UnitLayout.h"

#include "Twips.h"

#include <QFontDatabase>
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

UnitLayout::UnitLayout(const LogUnit &unit, LogFonts &fonts, qreal width)
{
    m_layout.setText(QString::fromLatin1(unit.text));
    m_layout.setFont(fonts.Font(unit.runs.empty() ? unit.breakLooks : unit.runs.front().looks));
    QList<QTextLayout::FormatRange> formats;
    formats.reserve(std::ssize(unit.runs));
    for (const LogUnit::Run &run : unit.runs) {
        QTextCharFormat format;
        format.setFont(fonts.Font(run.looks));
        if (run.looks.rgb >= 0)
            format.setForeground(QColor::fromRgb(static_cast<QRgb>(run.looks.rgb)));
        formats.append({static_cast<int>(run.start), static_cast<int>(run.length), format});
    }
    m_layout.setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_layout.setTextOption(option);
    m_layout.setCacheEnabled(true);

    const qreal left = std::max<qreal>(0, unit.para.leftIndent / qreal(TwipsPerPixel));
    const qreal first =
        unit.start == LogUnit::Start::Paragraph
            ? std::max<qreal>(0, left + unit.para.firstIndent / qreal(TwipsPerPixel))
            : left;
    const qreal lineWidth = width > 0 ? width - 2 * LogMargin : std::numeric_limits<int>::max();
    m_layout.beginLayout();
    for (bool isFirst = true;; isFirst = false) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid())
            break;
        const qreal indent = isFirst ? first : left;
        line.setLeadingIncluded(true);
        line.setLineWidth(std::max<qreal>(1, lineWidth - indent));
        line.setPosition(QPointF(LogMargin + indent, m_height));
        m_height += line.height();
    }
    m_layout.endLayout();
}

qsizetype UnitLayout::HitTest(QPointF point) const
{
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() + line.height() || i == m_layout.lineCount() - 1)
            return line.xToCursor(point.x());
    }
    return 0;
}

QRectF UnitLayout::CaretRect(qsizetype position) const
{
    const QTextLine line = m_layout.lineForTextPosition(static_cast<int>(position));
    if (!line.isValid())
        return {LogMargin, 0, 1, m_height};
    const qreal x = line.cursorToX(static_cast<int>(position));
    return {x, line.y(), 1, line.height()};
}
