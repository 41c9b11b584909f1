#include "Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QWidget>

namespace Dialogs {
namespace {
BoxHandler& boxHandler()
{
    static BoxHandler h;
    return h;
}
FileHandler& fileHandler()
{
    static FileHandler h;
    return h;
}

QString title(const Box& box)
{
    return box.title.isEmpty() ? QApplication::applicationName() : box.title;
}
}  // namespace

void SetBoxHandler(BoxHandler handler) { boxHandler() = std::move(handler); }
void SetFileHandler(FileHandler handler) { fileHandler() = std::move(handler); }

QMessageBox::StandardButton Show(QWidget* parent, const Box& box)
{
    if (boxHandler())
        return boxHandler()(box);
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (box.kind) {
    case Kind::Confirmation: icon = QMessageBox::Question; break;
    case Kind::Warning: icon = QMessageBox::Warning; break;
    case Kind::Error:
    case Kind::Critical: icon = QMessageBox::Critical; break;
    }
    QMessageBox mb(icon, title(box), box.text, box.buttons, parent);
    return static_cast<QMessageBox::StandardButton>(mb.exec());
}

bool Confirm(QWidget* parent, const QString& text)
{
    return Show(parent, {Kind::Confirmation, QString(), text, QMessageBox::Yes | QMessageBox::No}) == QMessageBox::Yes;
}

void Warning(QWidget* parent, const QString& text)
{
    Show(parent, {Kind::Warning, QString(), text, QMessageBox::Ok});
}

void Error(QWidget* parent, const QString& text)
{
    Show(parent, {Kind::Error, QString(), text, QMessageBox::Ok});
}

static QString withSuffix(QString path, const FileChoice& choice, bool save)
{
    if (save && !path.isEmpty() && !choice.defaultSuffix.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += u'.' + choice.defaultSuffix;
    return path;
}

static QString runFileDialog(QWidget* parent, const FileChoice& choice, bool save)
{
    if (fileHandler())
        return withSuffix(fileHandler()(choice, save), choice, save);
    QFileDialog dialog(parent, choice.title, choice.folder);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(choice.filters);
    dialog.setDefaultSuffix(choice.defaultSuffix);
    if (save)
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!choice.fileName.isEmpty())
        dialog.selectFile(choice.fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return withSuffix(dialog.selectedFiles().constFirst(), choice, save);
}

void CentreOnFirstShow(QWidget* dialog, bool& centred)
{
    if (centred || !dialog->parentWidget())
        return;
    dialog->move(dialog->parentWidget()->frameGeometry().center() - dialog->rect().center());
    centred = true;
}

QString SaveFileName(QWidget* parent, const FileChoice& choice) { return runFileDialog(parent, choice, true); }
QString OpenFileName(QWidget* parent, const FileChoice& choice) { return runFileDialog(parent, choice, false); }

}  // namespace Dialogs
