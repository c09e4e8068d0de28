#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class QWidget;

// The window's common dialogs (open, save, colour) behind one component that
// keeps its file name, initial folder, filter, default extension, flags and
// colour from one use to the next, whichever dialog used them last.
class CD {
public:
    // Question: a yes-or-no question (Question holds its text); yes is accepted.
    enum class Dialog { Open, Save, Color, Question };
    // What the user answered: a file name or a colour, or a cancel.
    struct Answer {
        bool accepted = false;
        QString fileName;
        qint32 color = 0;
    };
    // Shows one dialog and returns the answer. Tests put a script here so that
    // no real modal dialog ever opens.
    using Asker = std::function<Answer(Dialog dialog, const CD &settings, QWidget *parent)>;

    QString FileName;
    QString InitDir;
    // Pairs of description and pattern, separated by "|".
    QString Filter = QStringLiteral("Rich Type Format (*.rtf)|*.rtf|Alle Dateien|*.*");
    QString DefaultExt = QStringLiteral(".rtf");
    // 1: the colour dialog starts with Color; 2: it shows its custom colours.
    qint32 Flags = 0;
    qint32 Color = 0;
    // The last question Ask showed: its caption, its text and its yes button's caption.
    QString Title;
    QString Question;
    QString Yes;

    CD();
    void SetAsker(Asker asker);

    // Each returns false when the user cancels; nothing is changed then.
    bool ShowOpen(QWidget *parent);
    bool ShowSave(QWidget *parent);
    bool ShowColor(QWidget *parent);
    // Asks question under title with the answers yes and "Abbrechen"; true for yes.
    bool Ask(QWidget *parent, const QString &title, const QString &question, const QString &yes);

private:
    bool Show(Dialog dialog, QWidget *parent);

    Asker m_asker;
};

// Filter as file dialogs show it: "Description (patterns)" per entry.
QStringList NameFilters(const QString &filter);
// The file a dialog's answer names: an existing one as it is, a new name
// without extension with the default extension appended.
QString ChosenFileName(const QString &fileName, const QString &defaultExt);
