#pragma once

#include <QApplication>
#include <QSet>
#include <QString>

// The application object. It is the toolkit's top-level handler: an error that a handler lets
// through is shown as its text plus "." in a critical box titled "VelkorMonitor", and the program
// goes on. While such a box is open, the same error again opens no second box. The box opens after
// the failed handler has returned, so timers keep firing behind it.
class TAplikacja : public QApplication {
public:
    TAplikacja(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Shows an error the way the top-level handler does; usable where a handler catches itself.
    static void ShowError(const QString& message);
    // The same, once the current event's handling has returned (what notify() does).
    static void ShowErrorLater(const QString& message);

private:
    static QSet<QString>& openBoxes();
};
