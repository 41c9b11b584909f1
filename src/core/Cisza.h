#pragma once

// When the program keeps its alerts quiet: a mute chosen from the tray menu ("Wycisz") and the
// nightly quiet hours of the options page. Both are read afresh from their settings each time.

#include "DateTime.h"

#include <QString>

// Section "0": the end of a mute as "yyyy-MM-dd HH:mm:ss", or kDoOdwolania; empty or absent: none.
inline constexpr const char* kKluczWyciszenie = "Wyciszenie";
inline constexpr const char* kDoOdwolania = "do odwołania";
// Section "0": the quiet hours, "HH:MM" each; both empty (or equal) means none.
inline constexpr const char* kKluczCiszaOd = "CiszaOd";
inline constexpr const char* kKluczCiszaDo = "CiszaDo";

struct TWyciszenie {
    bool Aktywne = false;
    bool DoOdwolania = false;
    TDateTime Koniec = 0;  // when Aktywne and not DoOdwolania
};

// A stored mute as it stands at now: an end that has passed, or a value that does not read, is none.
TWyciszenie OdczytajWyciszenie(const QString& value, TDateTime now);
// The stored form of a mute until koniec.
QString WartoscWyciszenia(TDateTime koniec);
// The tray hint's line: "Powiadomienia wyciszone do 13:00" (the day too when it is not today),
// "Powiadomienia wyciszone do odwołania"; empty when not muted.
QString OpisWyciszenia(const TWyciszenie& w, TDateTime now);

// Minutes after midnight of "H:MM" or "HH:MM" (00:00 to 23:59); -1 for anything else.
int MinutaDnia(const QString& hhmm);

// Whether now lies in the quiet hours from od to do_ (od included, do_ not; the window may cross
// midnight). Unreadable or equal bounds: never.
bool WCiszyNocnej(const QString& od, const QString& do_, TDateTime now);
// The tray hint's line while in the quiet hours: "Cisza nocna do 06:15"; empty outside them.
QString OpisCiszyNocnej(const QString& od, const QString& do_, TDateTime now);
