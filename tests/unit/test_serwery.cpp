/*
 * Checks how WczytajDaneSerwerow fills a server table from config keys and a clock. Each test gets
 * its own temporary config directory, a clock starting at noon and a table, writes keys, loads,
 * then reads the slots back. Several tests load twice into the same table, because a slot's last
 * test time carries over from one load to the next while its other data is read afresh.
 */
#include "Error.h"
#include "FakeClock.h"
#include "INI.h"
#include "Serwery.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
class SerweryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Must stay below dir: members are built in declaration order, and this one takes its path
    // from dir.
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    TSrvTable Srv;
};
}  // namespace

TEST_F(SerweryTest, WithoutConfigEverySlotIsEmptyAndStartsEightHoursBack)
{
    WczytajDaneSerwerow(Srv, ini, clock);
    for (int i = 1; i <= MaxSerwerow; ++i) {
        EXPECT_TRUE(Srv[i].Nazwa.isEmpty());
        // Times count in days, so 8.0 / 24.0 is eight hours: noon gives 04:00 the same day.
        EXPECT_DOUBLE_EQ(Srv[i].OstatniTest, clock.Now() - 8.0 / 24.0);
    }
}

TEST_F(SerweryTest, LoadsTheKeysAndLeavesThePasswordScrambled)
{
    // A control character and an unpaired surrogate have to come back from the config unchanged.
    const QString scrambled = QString::fromUtf16(u"\u1234\x07\xD800zz");
    ini.WriteKey("2", "Nazwa", "beta");
    ini.WriteKey("2", "IP", "192.0.2.10");
    ini.WriteKey("2", "Login", "admin");
    ini.WriteKey("2", "Haslo", scrambled);
    ini.WriteKey("2", "Uwagi", "remarks stay in the file");
    ini.WriteKey("2", "SSL", "1");
    ini.WriteKey("0", "Historia", "0");
    WczytajDaneSerwerow(Srv, ini, clock);
    EXPECT_EQ(Srv[2].Nazwa, "beta");
    EXPECT_EQ(Srv[2].IP, "192.0.2.10");
    EXPECT_EQ(Srv[2].Login, "admin");
    EXPECT_EQ(Srv[2].Haslo, scrambled);
    EXPECT_EQ(Srv[2].SSL, "1");
    EXPECT_TRUE(Srv[2].Uwagi.isEmpty());
    EXPECT_TRUE(Srv[2].ID.isEmpty());
    EXPECT_EQ(Srv[2].OstatniTest, clock.Now()) << "Historia 0: the moment of loading";
}

TEST_F(SerweryTest, ReloadKeepsLastTestAndEmptiesErasedSlots)
{
    ini.WriteKey("1", "Nazwa", "alfa");
    WczytajDaneSerwerow(Srv, ini, clock);
    const TDateTime first = Srv[1].OstatniTest;
    // Half a day on, from 04:00 to 16:00, so a reload that recomputed the time would show.
    Srv[1].OstatniTest += 0.5;  // a cycle moved it on
    ini.DeleteSrv("1");
    ini.WriteKey("0", "Historia", "48");
    clock.advanceMinutes(30);
    WczytajDaneSerwerow(Srv, ini, clock);
    EXPECT_TRUE(Srv[1].Nazwa.isEmpty());
    EXPECT_EQ(Srv[1].OstatniTest, first + 0.5);
    // Slot 3 never had a server, yet the first load set its time, so 48 hours back from 12:30 is
    // not applied.
    EXPECT_EQ(Srv[3].OstatniTest, first) << "a change of Historia does not move set times";
}

TEST_F(SerweryTest, BadHistoriaStopsAtTheFirstUnsetSlot)
{
    ini.WriteKey("1", "Nazwa", "alfa");
    ini.WriteKey("2", "Nazwa", "beta");
    ini.WriteKey("0", "Historia", "osiem");
    try {
        WczytajDaneSerwerow(Srv, ini, clock);
        FAIL() << "no error";
    } catch (const TConvertError& e) {
        EXPECT_EQ(e.message(), "'osiem' is not a valid integer value");
    }
    EXPECT_EQ(Srv[1].Nazwa, "alfa");
    // The name is already stored when the conversion throws, and the time keeps 0, the unset
    // value.
    EXPECT_EQ(Srv[1].OstatniTest, 0.0);
    EXPECT_TRUE(Srv[2].Nazwa.isEmpty()) << "later slots are not loaded";
}

TEST_F(SerweryTest, OnlyAktywnyOfExactlyZeroSwitchesAServerOff)
{
    struct Case {
        const char* value;  // nullptr: no key
        bool aktywny;
    } cases[] = {{"0", false}, {"1", true}, {nullptr, true}, {"false", true}, {" 0", true}, {"", true}, {"00", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        ini.WriteKey("1", "Nazwa", "alfa");
        ini.WriteKey("1", "IP", "192.0.2.1");
        // The table and config last through all the cases, so the previous case's key must go or
        // the nullptr case would not test an absent key.
        ini.DeleteKey("1", "Aktywny");
        if (c.value)
            ini.WriteKey("1", "Aktywny", c.value);
        WczytajDaneSerwerow(Srv, ini, clock);
        EXPECT_EQ(Srv[1].Aktywny, c.aktywny);
        EXPECT_EQ(Monitorowany(Srv[1]), c.aktywny);
        EXPECT_EQ(Srv[1].Nazwa, "alfa") << "an inactive server keeps its data";
    }
    // A free slot is never monitored, whatever its switch says.
    EXPECT_TRUE(Srv[2].Aktywny);
    EXPECT_FALSE(Monitorowany(Srv[2]));
}
