#include "Aplikacja.h"

#include "Dialogs.h"
#include "Error.h"

#include <QTimer>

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

void TAplikacja::ShowErrorLater(const QString& message)
{
    // The box opens once the handler that failed has returned: a modal box opened inside a timer's
    // handler would keep that timer from firing again (Qt never re-enters a running timer), and the
    // monitoring must go on behind the box.
    QTimer::singleShot(0, qApp, [message]() { ShowError(message); });
}

bool TAplikacja::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const TError& e) {
        ShowErrorLater(e.message());
    } catch (const std::exception& e) {
        ShowErrorLater(QString::fromLocal8Bit(e.what()));
    }
    return false;
}
