#pragma once

#include "DateTime.h"

#include <QString>
#include <QStringList>

#include <array>

class TIni;

// Number of server slots; a slot's number is its config.ini section, table index and dialog id.
constexpr int MaxSerwerow = 5;

struct TDaneSerwera {
    QString ID;     // never filled
    QString Nazwa;  // empty: the slot is free
    QString IP;
    QString Login;
    QString Haslo;  // still scrambled
    QString Uwagi;  // never filled; the remarks live only in config.ini
    QString SSL;    // exactly "1" selects HTTPS
    TDateTime OstatniTest = 0;  // last test of the server; 0 = not yet set
    bool Aktywny = true;  // key Aktywny: exactly "0" switches the server off, anything else leaves it on
    QString Pin;          // key Pin: "sha256//<base64>" of the public key the user chose to trust
    QString CertKlienta;  // key CertKlienta: the client certificate's file (PEM with key, or .p12/.pfx)
    QString HasloCertKlienta;  // key HasloCertKlienta: its passphrase, scrambled as Haslo
    QStringList Pomijaj;  // key Pomijaj: patterns of the lines to leave out, one a line (see TFiltrLinii)
    int LogBezZmian = 0;  // key LogBezZmian: hours after which a log that has not grown is told; 0: never
};

// A log that has not grown is told after 1 to 8760 hours (a year); 0 or anything else: never.
constexpr int kLogBezZmianMax = 8760;

// The cycle visits the slot: a name, an address longer than 6 characters, and switched on.
inline bool Monitorowany(const TDaneSerwera& s)
{
    return !s.Nazwa.isEmpty() && s.IP.size() > 6 && s.Aktywny;
}

// Slots 1 to MaxSerwerow; index 0 is not used.
using TSrvTable = std::array<TDaneSerwera, MaxSerwerow + 1>;

// Hours of history a first cycle reads (Historia), from none to a year: a hand-written value outside
// is taken as the nearer end (the cycle says so in the event pane).
constexpr int kHistoriaMin = 0;
constexpr int kHistoriaMax = 8760;

// Fills slots 1..MaxSerwerow from config.ini. A slot's OstatniTest is set only while it is 0:
// to now less Historia hours (within kHistoriaMin..kHistoriaMax). A Historia that is not an
// integer raises the conversion error at the first such slot, whose texts are already loaded;
// later slots are not loaded.
void WczytajDaneSerwerow(TSrvTable& Srv, const TIni& ini, const TClock& clock);
