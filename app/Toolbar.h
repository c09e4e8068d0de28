#pragma once

#include <QWidget>

#include <vector>

class QRect;
class QToolButton;

// The window's toolbar: push buttons with their caption beside the image,
// separators and other widgets (check boxes), side by side in one row while
// its width holds them and wrapped into further rows where it does not, so
// that every item stays in sight. The window sets its width; its height is
// what the rows need, and it tells when an item's new size changes that.
class Toolbar : public QWidget {
    Q_OBJECT
public:
    // rowHeight is the height of a row and of its buttons, in pixels.
    explicit Toolbar(int rowHeight, QWidget *parent = nullptr);

    // A button that runs a new action with that caption (an "&" marks its
    // mnemonic) and tooltip; Tab reaches it, a click leaves the focus where it is.
    QToolButton *AddButton(const QString &caption, const QString &tip);
    // A separator; one that would begin or end a row is hidden.
    QWidget *AddSeparator();
    // widget, gap pixels beyond the usual spacing after the item before it,
    // unless it begins a row.
    void AddWidget(QWidget *widget, int gap = 0);

    // Places the items in rows for this width (pixels) and takes the rows'
    // height. An item wider than that has a row of its own.
    void SetWidth(int width);
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

signals:
    // An item's size changed and with it the height the rows need.
    void HeightChanged();

protected:
    bool event(QEvent *event) override;

private:
    struct Item {
        QWidget *widget;
        int gap;
        bool separator;
    };
    // Each item's place for that width (a null one: hidden), and the height.
    struct Placing {
        std::vector<QRect> places;
        int height;
    };
    Placing Arrange(int width) const;

    int m_rowHeight;
    std::vector<Item> m_items;
};
