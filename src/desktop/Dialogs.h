#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// The program's message boxes and file dialogs, with "next answer" seams so that tests and
// scripted runs can answer them without a person.
namespace Dialogs {

enum class Kind { Confirmation, Warning, Error, Critical };

struct Box {
    Kind kind;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

// Shows a modal box and returns the button pressed.
QMessageBox::StandardButton Show(QWidget* parent, const Box& box);

// "Czy ...?" with Yes and No; true only for Yes.
bool Confirm(QWidget* parent, const QString& text);
// Input checks: a warning with OK.
void Warning(QWidget* parent, const QString& text);
// An error with OK.
void Error(QWidget* parent, const QString& text);

struct FileChoice {
    QString title;
    QString folder;        // initial folder
    QString fileName;      // proposed name
    QStringList filters;   // "txt (*.txt)", ...
    QString defaultSuffix; // added to a name typed without an extension
};
// The chosen path, or an empty text when the user cancels.
QString SaveFileName(QWidget* parent, const FileChoice& choice);
QString OpenFileName(QWidget* parent, const FileChoice& choice);

// Centres a dialog over its parent the first time it is shown (centred is the dialog's own flag).
void CentreOnFirstShow(QWidget* dialog, bool& centred);

// Test seams. While a handler is set, no box or dialog is shown: the handler answers instead.
using BoxHandler = std::function<QMessageBox::StandardButton(const Box&)>;
using FileHandler = std::function<QString(const FileChoice&, bool save)>;
void SetBoxHandler(BoxHandler handler);
void SetFileHandler(FileHandler handler);

}  // namespace Dialogs
