/*
 * Shows the window's dialogs through one replaceable function, m_asker: each Show call hands it
 * the dialog kind and the component itself, and only an accepted answer is written back into
 * FileName or Color. The default asker, AskUser, builds a real message box, colour dialog or file
 * dialog from the component's fields. File names pass ChosenFileName both inside the file dialog
 * and again in Show, so a scripted answer is completed the same way.
 */
#include "CD.h"

#include "OleColorConvert.h"

#include <QApplication>
#include <QColorDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace {

bool ReplaceConfirmed(const QString &path, QWidget *parent)
{
    const QString text =
        QStringLiteral("„%1“ ist bereits vorhanden.\nMöchten Sie die Datei ersetzen?")
            .arg(QDir::toNativeSeparators(path));
    return QMessageBox::question(parent, QStringLiteral("Speichern"), text) == QMessageBox::Yes;
}

// The default asker; a cancel in any dialog gives a default Answer, whose accepted is false.
CD::Answer AskUser(CD::Dialog dialog, const CD &settings, QWidget *parent)
{
    if (dialog == CD::Dialog::Question) {
        QMessageBox box(QMessageBox::Question, settings.Title, settings.Question,
                        QMessageBox::NoButton, parent);
        QPushButton *yes = box.addButton(settings.Yes, QMessageBox::AcceptRole);
        // The cancel button is the default, so Enter alone never confirms; closing the box also
        // leaves clickedButton different from yes.
        box.setDefaultButton(box.addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole));
        box.exec();
        return {box.clickedButton() == yes, {}, settings.Color};
    }
    if (dialog == CD::Dialog::Color) {
        QColorDialog box(OleColor::ToQColor(settings.Color, QApplication::palette()), parent);
        if (box.exec() != QDialog::Accepted)
            return {};
        return {true, {}, OleColor::FromQColor(box.selectedColor())};
    }

    // A name that does not exist yet is a valid answer for both dialogs: loading
    // it starts a new log. The dialog gets no default suffix, which it would
    // append to a picked file without extension too; ChosenFileName completes
    // only new names, so the save dialog's question about replacing a file is
    // asked here, for the name that will be written.
    QFileDialog box(parent);
    const bool save = dialog == CD::Dialog::Save;
    box.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    box.setFileMode(QFileDialog::AnyFile);
    // The overwrite question is asked in the loop below instead, after the default extension is
    // added.
    box.setOption(QFileDialog::DontConfirmOverwrite);
    box.setNameFilters(NameFilters(settings.Filter));
    if (!settings.InitDir.isEmpty())
        box.setDirectory(settings.InitDir);
    if (!settings.FileName.isEmpty())
        box.selectFile(settings.FileName);
    // A refused replacement reopens the dialog; a cancel or an empty selection ends the loop.
    while (box.exec() == QDialog::Accepted && !box.selectedFiles().isEmpty()) {
        const QString chosen =
            ChosenFileName(box.selectedFiles().constFirst(), settings.DefaultExt);
        if (!save || !QFileInfo::exists(chosen) || ReplaceConfirmed(chosen, &box))
            return {true, chosen, settings.Color};
    }
    return {};
}

} // namespace

CD::CD() : m_asker(AskUser) {}

void CD::SetAsker(Asker asker)
{
    m_asker = std::move(asker);
}

bool CD::ShowOpen(QWidget *parent)
{
    return Show(Dialog::Open, parent);
}

bool CD::ShowSave(QWidget *parent)
{
    return Show(Dialog::Save, parent);
}

bool CD::ShowColor(QWidget *parent)
{
    return Show(Dialog::Color, parent);
}

bool CD::Ask(QWidget *parent, const QString &title, const QString &question, const QString &yes)
{
    Title = title;
    Question = question;
    Yes = yes;
    return Show(Dialog::Question, parent);
}

bool CD::Show(Dialog dialog, QWidget *parent)
{
    const Answer answer = m_asker(dialog, *this, parent);
    if (!answer.accepted)
        return false;
    // A question changes no field.
    if (dialog == Dialog::Question)
        return true;
    if (dialog == Dialog::Color) {
        Color = answer.color;
    } else {
        if (answer.fileName.isEmpty())
            return false;
        // Completing an already completed name changes nothing: "Log" with ".rtf" gives "Log.rtf",
        // which has a suffix and stays as it is.
        FileName = ChosenFileName(answer.fileName, DefaultExt);
    }
    return true;
}

QStringList NameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // Entries come in pairs, so a trailing description without a pattern is dropped. The default
    // filter gives "Rich Type Format (*.rtf)" and "Alle Dateien (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts.at(i + 1);
        // "*.*" means every file; on this platform a name need not have a dot.
        patterns.replace(QStringLiteral("*.*"), QStringLiteral("*"));
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        QString description = parts.at(i);
        // A pattern list already in the description is cut off and rebuilt from the pattern part;
        // open > 0 keeps a description that starts with "(".
        const qsizetype open = description.lastIndexOf(QLatin1Char('('));
        if (open > 0)
            description = description.left(open).trimmed();
        filters.append(QStringLiteral("%1 (%2)").arg(description, patterns));
    }
    return filters;
}

QString ChosenFileName(const QString &fileName, const QString &defaultExt)
{
    const QFileInfo info(fileName);
    // "notes" with "rtf" or ".rtf" becomes "notes.rtf"; "notes.v1" keeps its name because
    // QFileInfo sees the suffix "v1".
    if (defaultExt.isEmpty() || info.exists() || !info.suffix().isEmpty())
        return fileName;
    return defaultExt.startsWith(QLatin1Char('.')) ? fileName + defaultExt
                                                   : fileName + QLatin1Char('.') + defaultExt;
}
