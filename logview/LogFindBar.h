#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;

// The find bar under the log: "Suchen:", the text, next and previous, the
// case toggle and what the last search found. It only asks; the view searches.
class LogFindBar : public QWidget {
    Q_OBJECT
public:
    explicit LogFindBar(QWidget *parent = nullptr);

    QString Text() const;
    bool CaseSensitive() const;
    // Takes the keyboard with the text selected, ready to be typed over.
    void Focus();
    void SetStatus(const QString &status);

signals:
    void FindRequested(bool forward);
    // Escape: cancel a running search, or close.
    void EscapePressed();
    void CloseRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QLineEdit *m_text;
    QCheckBox *m_case;
    QLabel *m_status;
};
