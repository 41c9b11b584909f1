#pragma once

#include "DodajSerwer.h"
#include "Monitor.h"
#include "PekKluczy.h"

#include <functional>

class TIni;

// Where the windows and the cycle get and keep server passwords: scrambled in config.ini, or in the
// desktop's keyring when the option is on (the server's `HasloKeyring` marker says which). It hands
// out the hooks that the server editor, the options dialog and the monitor take.
class THasla {
public:
    THasla(const TIni& ini, TMagazynHasel& magazyn, TSzyfr szyfruj, TSzyfr deszyfruj, int limitMs = kLimitPekuMs);

    // The server editor: read, store (a rename moves the entry), forget. Errors are shown here
    // (or raised for the editor to show once its fields are loaded).
    TPasswordStore EditorStore();
    // The options dialog's OK when the keyring box changed: moves every password; false after
    // showing where and why it stopped.
    std::function<bool(bool on)> KeyringSwitch();
    // The cycle: one provider per cycle, so a keyring that fails is waited for once.
    TMonitor::CyclePasswords CyclePasswords();

private:
    QString SekcjaSerwera(const QString& nazwa) const;  // the slot of the server of that name

    const TIni& ini_;
    TIniHasel cfg_;
    TMagazynHasel& magazyn_;
    TSzyfr szyfruj_;
    TSzyfr deszyfruj_;
    int limitMs_;
};
