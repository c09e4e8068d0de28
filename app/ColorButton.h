#pragma once

#include <QPushButton>

// A caption-less button that shows a colour (0x00BBGGRR or a system colour).
class ColorButton : public QPushButton {
    Q_OBJECT
public:
    explicit ColorButton(QWidget *parent = nullptr);

    qint32 BackColor() const;
    void SetBackColor(qint32 color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint32 m_backColor = 0;
};
