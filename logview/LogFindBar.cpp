#include "LogFindBar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

LogFindBar::LogFindBar(QWidget *parent)
    : QWidget(parent), m_text(new QLineEdit(this)),
      m_case(new QCheckBox(QStringLiteral("Groß-/Kleinschreibung"), this)),
      m_status(new QLabel(this))
{
    setObjectName(QStringLiteral("findBar"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    m_text->setObjectName(QStringLiteral("findText"));
    m_case->setObjectName(QStringLiteral("findCase"));
    m_status->setObjectName(QStringLiteral("findStatus"));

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
    row->addWidget(m_text, 1);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(m_case);
    row->addWidget(m_status, 1);
    row->addWidget(close);

    connect(previous, &QToolButton::clicked, this, [this] { emit FindRequested(false); });
    connect(next, &QToolButton::clicked, this, [this] { emit FindRequested(true); });
    connect(close, &QToolButton::clicked, this, &LogFindBar::CloseRequested);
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
}

void LogFindBar::keyPressEvent(QKeyEvent *event)
{
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F3:
        emit FindRequested(!shift);
        return;
    case Qt::Key_Escape:
        emit EscapePressed();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
