/*
 * Builds the find bar's row of controls and only reports what the user asks for. The arrow buttons
 * and Return, Enter or F3 emit FindRequested, the close button emits CloseRequested and Escape
 * emits EscapePressed; the view reads what to search through Text and CaseSensitive. The status is
 * cleared whenever the user edits the text, so a result never stays beside a search it did not
 * come from.
 */
#include "LogFindBar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

namespace {
// Room the find field keeps, in characters, however long the status grows.
constexpr int FieldChars = 25;

// A status line that takes the room left over: a text too long for it ends
// in an ellipsis (the whole text in its tooltip) instead of pushing the
// other controls together.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // A zero width hint lets the layout shrink the label to nothing. With stretch 1 it still gets
    // its share of spare room, and the height keeps the row tall enough for the text.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        // Drawn here instead of by QLabel, so the text is elided to the width actually given, and
        // the full text stays in the tooltip set by SetStatus.
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};
} // namespace

LogFindBar::LogFindBar(QWidget *parent)
    : QWidget(parent), m_text(new QLineEdit(this)),
      m_case(new QCheckBox(QStringLiteral("Groß-/Kleinschreibung"), this)),
      m_status(new ElidedLabel(this))
{
    setObjectName(QStringLiteral("findBar"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    m_text->setObjectName(QStringLiteral("findText"));
    m_case->setObjectName(QStringLiteral("findCase"));
    m_status->setObjectName(QStringLiteral("findStatus"));
    // The line edit's own hint is 17 characters wide and its frame.
    const int letter = m_text->fontMetrics().horizontalAdvance(QLatin1Char('x'));
    // Widens the hint by (25 − 17) = 8 widths of "x", so the field keeps room for about 25
    // characters.
    m_text->setMinimumWidth(m_text->sizeHint().width() + (FieldChars - 17) * letter);

    auto *previous = new QToolButton(this);
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip(QStringLiteral("Vorheriger Treffer (Umschalt+F3)"));
    auto *next = new QToolButton(this);
    next->setArrowType(Qt::DownArrow);
    next->setToolTip(QStringLiteral("Nächster Treffer (F3)"));
    auto *close = new QToolButton(this);
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("Schließen (Esc)"));
    close->setAutoRaise(true);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->addWidget(new QLabel(QStringLiteral("Suchen:"), this));
    // Both the field and the status have stretch 1, so they share the spare width while the
    // buttons and the check box keep their own sizes.
    row->addWidget(m_text, 1);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(m_case);
    row->addWidget(m_status, 1);
    row->addWidget(close);

    connect(previous, &QToolButton::clicked, this, [this] { emit FindRequested(false); });
    connect(next, &QToolButton::clicked, this, [this] { emit FindRequested(true); });
    connect(close, &QToolButton::clicked, this, &LogFindBar::CloseRequested);
    // textEdited fires only on the user's edits, not on setText, so changes made in code keep the
    // status.
    connect(m_text, &QLineEdit::textEdited, this, [this] { SetStatus(QString()); });
}

QString LogFindBar::Text() const
{
    return m_text->text();
}

bool LogFindBar::CaseSensitive() const
{
    return m_case->isChecked();
}

void LogFindBar::Focus()
{
    m_text->setFocus();
    m_text->selectAll();
}

void LogFindBar::SetStatus(const QString &status)
{
    m_status->setText(status);
    m_status->setToolTip(status);
}

void LogFindBar::keyPressEvent(QKeyEvent *event)
{
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        // Shift reverses the direction: Shift+F3 and Shift+Return search backwards.
        emit FindRequested(!shift);
        return;
    case Qt::Key_Escape:
        emit EscapePressed();
        return;
    default:
        // Keys not handled here go to the base class, so the parent can still act on them.
        QWidget::keyPressEvent(event);
    }
}
