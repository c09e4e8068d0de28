#include "CD.h"

#include "OleColor.h"

#include <QApplication>
#include <QColorDialog>
#include <QFileDialog>
#include <QFileInfo>

namespace {

CD::Answer AskUser(CD::Dialog dialog, const CD &settings, QWidget *parent)
{
    if (dialog == CD::Dialog::Color) {
        QColorDialog box(OleColor::toQColor(settings.Color, QApplication::palette()), parent);
        if (box.exec() != QDialog::Accepted)
            return {};
        return {true, {}, OleColor::fromQColor(box.selectedColor())};
    }

    // A name that does not exist yet is a valid answer for both dialogs: loading
    // it starts a new log. The save dialog asks before it replaces a file.
    QFileDialog box(parent);
    box.setAcceptMode(dialog == CD::Dialog::Save ? QFileDialog::AcceptSave
                                                 : QFileDialog::AcceptOpen);
    box.setFileMode(QFileDialog::AnyFile);
    box.setNameFilters(NameFilters(settings.Filter));
    QString suffix = settings.DefaultExt;
    if (suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    box.setDefaultSuffix(suffix);
    if (!settings.InitDir.isEmpty())
        box.setDirectory(settings.InitDir);
    if (!settings.FileName.isEmpty())
        box.selectFile(settings.FileName);
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty())
        return {};
    return {true, box.selectedFiles().constFirst(), settings.Color};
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

bool CD::Show(Dialog dialog, QWidget *parent)
{
    const Answer answer = m_asker(dialog, *this, parent);
    if (!answer.accepted)
        return false;
    if (dialog == Dialog::Color) {
        Color = answer.color;
    } else {
        if (answer.fileName.isEmpty())
            return false;
        FileName = WithDefaultExtension(answer.fileName, DefaultExt);
    }
    return true;
}

QStringList NameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts.at(i + 1);
        // "*.*" means every file; on this platform a name need not have a dot.
        patterns.replace(QStringLiteral("*.*"), QStringLiteral("*"));
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        QString description = parts.at(i);
        const qsizetype open = description.lastIndexOf(QLatin1Char('('));
        if (open > 0)
            description = description.left(open).trimmed();
        filters.append(QStringLiteral("%1 (%2)").arg(description, patterns));
    }
    return filters;
}

QString WithDefaultExtension(const QString &fileName, const QString &defaultExt)
{
    if (defaultExt.isEmpty() || !QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    return defaultExt.startsWith(QLatin1Char('.')) ? fileName + defaultExt
                                                   : fileName + QLatin1Char('.') + defaultExt;
}
