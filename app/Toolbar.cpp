#include "Toolbar.h"

#include <QAction>
#include <QEvent>
#include <QPainter>
#include <QRect>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>
#include <optional>

namespace {

// The line between two groups of buttons, drawn as the style draws a toolbar's.
class Separator : public QWidget {
public:
    explicit Separator(QWidget *parent) : QWidget(parent) {}

    QSize sizeHint() const override
    {
        const int extent = style()->pixelMetric(QStyle::PM_ToolBarSeparatorExtent, nullptr, this);
        return QSize(extent, extent);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QStyleOption option;
        option.initFrom(this);
        option.state |= QStyle::State_Horizontal;
        style()->drawPrimitive(QStyle::PE_IndicatorToolBarSeparator, &option, &painter, this);
    }
};

} // namespace

Toolbar::Toolbar(int rowHeight, QWidget *parent) : QWidget(parent), m_rowHeight(rowHeight)
{
    resize(width(), m_rowHeight);
}

QToolButton *Toolbar::AddButton(const QString &caption, const QString &tip)
{
    auto *action = new QAction(caption, this);
    // The button shows the icon text, and keeps the caption's mnemonic only so.
    action->setIconText(caption);
    action->setToolTip(tip);
    auto *button = new QToolButton(this);
    button->setDefaultAction(action);
    button->setAutoRaise(true);
    // Reached by Tab, never taken by a click from the box being typed in.
    button->setFocusPolicy(Qt::TabFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(20, 20));
    button->setFixedHeight(m_rowHeight);
    AddWidget(button);
    return button;
}

QWidget *Toolbar::AddSeparator()
{
    auto *separator = new Separator(this);
    m_items.push_back({separator, 0, true});
    return separator;
}

void Toolbar::AddWidget(QWidget *widget, int gap)
{
    widget->setParent(this);
    m_items.push_back({widget, gap, false});
}

Toolbar::Placing Toolbar::Arrange(int width) const
{
    const int spacing = style()->pixelMetric(QStyle::PM_ToolBarItemSpacing, nullptr, this);
    Placing placing{std::vector<QRect>(m_items.size()), m_rowHeight};
    int row = 0;
    int right = 0;                   // where the row's last item ends
    std::optional<std::size_t> last; // the row's last item shown, none while it is empty
    const auto hideTrailingSeparator = [&] {
        if (last && m_items.at(*last).separator)
            placing.places.at(*last) = QRect();
    };
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const QWidget &widget = *m_items.at(i).widget;
        const int itemWidth =
            std::clamp(widget.sizeHint().width(), widget.minimumWidth(), widget.maximumWidth());
        const int itemHeight =
            std::clamp(m_rowHeight, widget.minimumHeight(), widget.maximumHeight());
        int left = last ? right + spacing + m_items.at(i).gap : 0;
        if (last && left + itemWidth > width) {
            hideTrailingSeparator();
            ++row;
            left = 0;
            last.reset();
        }
        if (!last && m_items.at(i).separator)
            continue;
        placing.places.at(i) =
            QRect(left, row * m_rowHeight + (m_rowHeight - itemHeight) / 2, itemWidth, itemHeight);
        right = left + itemWidth;
        last = i;
    }
    hideTrailingSeparator();
    placing.height = (row + 1) * m_rowHeight;
    return placing;
}

int Toolbar::heightForWidth(int width) const
{
    return Arrange(width).height;
}

void Toolbar::SetWidth(int width)
{
    const Placing placing = Arrange(width);
    resize(width, placing.height);
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        QWidget *widget = m_items.at(i).widget;
        const QRect &place = placing.places.at(i);
        if (m_items.at(i).separator) {
            widget->setVisible(!place.isNull());
            if (place.isNull())
                continue;
        }
        widget->setGeometry(place);
    }
}

bool Toolbar::event(QEvent *event)
{
    // An item's size hint changed (a new caption, an image, a font): the
    // items move, and the window places what lies below the rows anew.
    if (event->type() == QEvent::LayoutRequest) {
        const int before = height();
        SetWidth(width());
        if (height() != before)
            emit HeightChanged();
    }
    return QWidget::event(event);
}
