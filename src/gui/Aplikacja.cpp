#include "Aplikacja.h"

#include "Dialogs.h"
#include "Error.h"

TAplikacja::TAplikacja(int& argc, char** argv) : QApplication(argc, argv) {}

QSet<QString>& TAplikacja::openBoxes()
{
    static QSet<QString> boxes;
    return boxes;
}

void TAplikacja::ShowError(const QString& message)
{
    const QString text = message + u'.';
    if (openBoxes().contains(text))
        return;
    openBoxes().insert(text);
    try {
        Dialogs::Show(nullptr, {Dialogs::Kind::Critical, QStringLiteral("VelkorMonitor"), text, QMessageBox::Ok});
    } catch (...) {
        openBoxes().remove(text);
        throw;
    }
    openBoxes().remove(text);
}

bool TAplikacja::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const TError& e) {
        ShowError(e.message());
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    }
    return false;
}
