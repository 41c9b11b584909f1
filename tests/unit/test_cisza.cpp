/*
 * Checks two ways of silencing notifications: a nightly window given as two clock texts, and a
 * mute stored as text that ends at a moment or lasts until revoked. The tests pass a fixed current
 * time into the functions, so results do not depend on when they run. The window table checks the
 * yes/no answer together with the description, and the mute test follows a value from writer
 * through reader to the text shown.
 */
#include "Cisza.h"
#include "FakeClock.h"

#include <gtest/gtest.h>

namespace {

struct QuietCase {
    const char* od;
    const char* do_;
    int h, m;
    bool inside;
};

}  // namespace

TEST(Cisza, QuietHoursWindow)
{
    const QuietCase cases[] = {
        {"22:30", "06:15", 23, 0, true},    // across midnight: evening
        {"22:30", "06:15", 3, 0, true},     // across midnight: night
        {"22:30", "06:15", 22, 30, true},   // the start counts
        {"22:30", "06:15", 6, 15, false},   // the end does not
        {"22:30", "06:15", 12, 0, false},   // day
        {"08:00", "16:00", 12, 0, true},    // within one day
        {"08:00", "16:00", 7, 59, false},
        {"08:00", "16:00", 16, 0, false},
        {"0:00", "1:00", 0, 30, true},      // one-digit hours
        {"22:00", "22:00", 22, 0, false},   // equal bounds: off
        {"", "", 3, 0, false},              // empty: off
        {"22:30", "", 23, 0, false},        // one bound only: off
        {"24:00", "06:00", 3, 0, false},    // unreadable: off
        {"22:3", "06:00", 23, 0, false},
        {"ab:cd", "06:00", 23, 0, false},
    };
    for (const QuietCase& c : cases) {
        // Each moment lies 30 seconds into its minute: the 7:59 row means 07:59:30, still outside
        // a window from 08:00.
        const TDateTime now = At(2026, 12, 15, c.h, c.m, 30);
        EXPECT_EQ(WCiszyNocnej(c.od, c.do_, now), c.inside) << c.od << "-" << c.do_ << " at " << c.h << ":" << c.m;
        // The description is empty exactly when the window does not apply.
        EXPECT_EQ(OpisCiszyNocnej(c.od, c.do_, now).isEmpty(), !c.inside);
    }
    EXPECT_EQ(OpisCiszyNocnej("22:30", "6:05", At(2026, 12, 15, 23, 0)), QString::fromUtf8("Cisza nocna do 06:05"));
}

TEST(Cisza, MuteReadsItsEndAndLapses)
{
    const TDateTime now = At(2026, 12, 15, 12, 0);
    const TWyciszenie none = OdczytajWyciszenie("", now);
    EXPECT_FALSE(none.Aktywne);
    EXPECT_TRUE(OpisWyciszenia(none, now).isEmpty());

    const TWyciszenie untilRevoked = OdczytajWyciszenie(QString::fromUtf8(kDoOdwolania), now);
    EXPECT_TRUE(untilRevoked.Aktywne);
    EXPECT_TRUE(untilRevoked.DoOdwolania);
    EXPECT_EQ(OpisWyciszenia(untilRevoked, now), QString::fromUtf8("Powiadomienia wyciszone do odwołania"));

    const QString inAnHour = WartoscWyciszenia(At(2026, 12, 15, 13, 0));
    EXPECT_EQ(inAnHour, "2026-12-15 13:00:00");
    const TWyciszenie hour = OdczytajWyciszenie(inAnHour, now);
    EXPECT_TRUE(hour.Aktywne);
    EXPECT_FALSE(hour.DoOdwolania);
    EXPECT_EQ(OpisWyciszenia(hour, now), QString::fromUtf8("Powiadomienia wyciszone do 13:00"));
    // An end on another day is shown with its date; the same-day end above shows only 13:00.
    EXPECT_EQ(OpisWyciszenia(OdczytajWyciszenie("2026-12-16 02:00:00", now), now),
              QString::fromUtf8("Powiadomienia wyciszone do 2026-12-16 02:00"));

    // The end is exclusive: at 13:00:00 sharp this mute is over.
    EXPECT_FALSE(OdczytajWyciszenie(inAnHour, At(2026, 12, 15, 13, 0)).Aktywne) << "the end has come";
    EXPECT_FALSE(OdczytajWyciszenie("jutro", now).Aktywne) << "a value that does not read";
}
