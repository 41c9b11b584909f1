// The user's rules over the cycle: patterns that leave lines out, mutes of single devices, a log
// that has stopped growing. Each with the cycle's fakes; a config.ini without the new keys
// behaves as before.

#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"
#include "MonitorFixture.h"
#include "Reguly.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace monitor_fixture;

TEST(Wzorce, MatchByFieldWildcardAndExpression)
{
    struct Case {
        QString wzorzec;
        QString urzadzenie, zdarzenie, komunikat;
        bool pomija;
    } cases[] = {
        {"test-*", "test-1", "Down", "brak", true},
        {"test-*", "TEST-1", "Down", "brak", true},       // without regard to case
        {"test-*", "router", "test-x", "brak", true},     // any of the three fields
        {"test-*", "router", "Down", "to test-1", false},  // a wildcard covers the whole field
        {"test-?", "test-12", "Down", "brak", false},
        {"urządzenie:test-*", "router", "test-x", "brak", false},
        {"urzadzenie:test-*", "test-9", "Up", "", true},
        {"zdarzenie:Info", "router", "info", "x", true},
        {"komunikat:brak*", "router", "Down", "brak pingu", true},
        {"komunikat:brak*", "brak", "Down", "ping", false},
        {"re:^tmp", "tmp1", "Down", "", true},
        {"re:tmp", "x-tmp-y", "Down", "", true},          // found anywhere unless anchored
        {"re:^tmp", "TMP1", "Down", "", false},           // as written: case counts
        {"re:(?i)^tmp", "TMP1", "Down", "", true},
        {"komunikat:re:timeout$", "r", "Down", "read timeout", true},
        {"komunikat:re:timeout$", "timeout", "Down", "ok", false},
        {"a.b", "axb", "", "", false},                     // a dot is a dot in a wildcard
        {"a.b", "a.b", "", "", true},
        {"ł*", "Łódź", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wzorzec.toStdString() + " / " + c.urzadzenie.toStdString());
        EXPECT_TRUE(BladWzorca(c.wzorzec).isEmpty()) << BladWzorca(c.wzorzec).toStdString();
        EXPECT_EQ(TFiltrLinii({c.wzorzec}).Pomija(c.urzadzenie, c.zdarzenie, c.komunikat), c.pomija);
    }
}

TEST(Wzorce, APatternThatDoesNotCompileIsRefusedWithTheReason)
{
    struct Case {
        QString wzorzec;
        QString poczatek;  // the reason starts so
    } cases[] = {
        {"", "Wzorzec jest pusty."},
        {"   ", "Wzorzec jest pusty."},
        {"re:", "Wyrażenie regularne po „re:” jest puste."},
        {"komunikat:", "Wzorzec nie ma nic po nazwie pola."},
        {"re:(", "Wyrażenie regularne „(” jest błędne: "},
        {"zdarzenie:re:[a-", "Wyrażenie regularne „[a-” jest błędne: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wzorzec.toStdString());
        const QString blad = BladWzorca(c.wzorzec);
        EXPECT_TRUE(blad.startsWith(c.poczatek)) << blad.toStdString();
        // Left out of a filter: it leaves nothing out.
        EXPECT_FALSE(TFiltrLinii({c.wzorzec}).Pomija(u"(", u"[a-", u""));
    }
    EXPECT_EQ(WzorceZKlucza(" test-*\n\n re:^x \n"), (QStringList{"test-*", "re:^x"}));
}

class Reguly : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 18, 12, 0, 0)};
    FakeView view;
    FakeFetcher fetcher;
    std::unique_ptr<TMonitor> mon = Monitor();
    const QString url = "http://192.0.2.1/velkor-monit-log/monit_log.txt";
    QStringList log;  // the server's log as it grows

    std::unique_ptr<TMonitor> Monitor()
    {
        auto m = std::make_unique<TMonitor>(ini, clock, view, fetcher, [](const QString& s) { return s; });
        return m;
    }
    void SetUp() override
    {
        ini.WriteKey("1", "Nazwa", "Alfa");
        ini.WriteKey("1", "IP", "192.0.2.1");
        ini.WriteKey("0", "RepeatTime", "10");
    }
    void Start()
    {
        mon->WczytajDaneSerwerow();
        mon->UstawPlikWyciszen(dir.filePath("wyciszenia.json"));
        Cycle();  // the first cycle: history
    }
    void Cycle()
    {
        view.pane.clear();
        view.calls.clear();
        fetcher.SetLines(url, log);
        mon->Monitoruj();
    }
    // Minutes later, with these lines appended (stamped now).
    void After(int minutes, const QStringList& devices, const QString& event = "E")
    {
        clock.advanceMinutes(minutes);
        for (const QString& d : devices)
            log << Line(d, clock.Now(), "5", "X", event);
        Cycle();
    }
    bool Alarmed() const
    {
        return view.calls.contains("StartFlash") || view.calls.contains("ShowBalloon") ||
               std::any_of(view.calls.begin(), view.calls.end(), [](const QString& c) { return c.startsWith("PlaySound"); });
    }
    bool InReport(const QString& device) const
    {
        for (const TRaportSerwera& r : mon->OstatniRaport())
            for (const TZdarzenieSerwera& z : r.Zdarzenia)
                if (z.Urzadzenie == device)
                    return true;
        return false;
    }
};

TEST_F(Reguly, LinesThePatternsMatchAreNotReportedRememberedOrDownAndAreCounted)
{
    ini.WriteKey("1", "Pomijaj", "test-*\nkomunikat:re:^M$");
    Start();
    ini.WriteKey("1", "Pomijaj", "test-*\nzdarzenie:Info");
    mon->WczytajDaneSerwerow();
    After(1, {"test-1", "router", "test-2"});
    EXPECT_EQ(view.pane, (QStringList{EventLine("Alfa", "router", clock.Now()), kSeparator}));
    EXPECT_EQ(mon->slDown(), QStringList{Line("router", clock.Now()) + "Alfa|"});
    EXPECT_FALSE(mon->slMem().join('\n').contains("test-"));
    EXPECT_EQ(mon->Pominiete(), 2);
    EXPECT_EQ(view.panel[1], "Down: 1, pominięto 2");
    // By event text; and a cycle that leaves nothing out says nothing of it.
    After(1, {"switch"}, "Info");
    EXPECT_TRUE(view.pane.isEmpty());
    EXPECT_EQ(view.panel[1], "Down: 1, pominięto 1");
    After(1, {"switch"}, "Down");
    EXPECT_EQ(view.panel[1], "Down: 2");
    EXPECT_EQ(mon->Pominiete(), 0);
}

TEST_F(Reguly, WithoutTheNewKeysNothingIsLeftOutOrHeld)
{
    Start();
    After(1, {"test-1"});
    EXPECT_EQ(view.pane, (QStringList{EventLine("Alfa", "test-1", clock.Now()), kSeparator}));
    EXPECT_EQ(view.panel[1], "Down: 1");
    EXPECT_TRUE(Alarmed());
    EXPECT_TRUE(mon->Wyciszenia().empty());
    EXPECT_FALSE(mon->LogBezZmian(1).Stoi);
}

TEST_F(Reguly, AMutedDeviceIsJudgedAndListedButRaisesNoAlarmUntilItsMuteEnds)
{
    Start();
    After(1, {"drukarka"});
    ASSERT_TRUE(Alarmed());
    mon->WyciszUrzadzenie("Alfa", "drukarka", clock.Now() + 1.0 / 24.0);
    EXPECT_TRUE(mon->Wyciszone("Alfa", "drukarka"));
    // Its repeat is due again (10 min): shown and Down as ever, but no alarm and no notice of its own.
    After(11, {"drukarka"});
    EXPECT_EQ(view.pane, (QStringList{EventLine("Alfa", "drukarka", clock.Now()), kSeparator}));
    EXPECT_EQ(mon->slDown(), QStringList{Line("drukarka", clock.Now()) + "Alfa|"});
    EXPECT_FALSE(Alarmed());
    EXPECT_FALSE(InReport("drukarka"));
    // Another device in the same cycle alarms as before, and only it is in the report.
    After(11, {"drukarka", "router"});
    EXPECT_TRUE(Alarmed());
    EXPECT_TRUE(InReport("router"));
    EXPECT_FALSE(InReport("drukarka"));
    // The mute ends by itself at its time.
    After(40, {"drukarka"});
    EXPECT_FALSE(mon->Wyciszone("Alfa", "drukarka"));
    EXPECT_TRUE(mon->Wyciszenia().empty());
    EXPECT_TRUE(Alarmed());
    EXPECT_TRUE(InReport("drukarka"));
}

TEST_F(Reguly, MutesOutliveARestartAndGoWhenRevokedOrTheirServerGoes)
{
    Start();
    mon->WyciszUrzadzenie("Alfa", "drukarka", 0);
    mon->WyciszUrzadzenie("Alfa", "ups", clock.Now() + 4.0 / 24.0);
    const QFile::Permissions perms = QFile(dir.filePath("wyciszenia.json")).permissions();
    EXPECT_FALSE(perms & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther));

    mon = Monitor();
    mon->WczytajDaneSerwerow();
    mon->UstawPlikWyciszen(dir.filePath("wyciszenia.json"));
    const std::vector<TWyciszenieUrzadzenia> w = mon->Wyciszenia();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].Urzadzenie, "drukarka");
    EXPECT_EQ(w[0].Do, 0);
    EXPECT_EQ(w[1].Urzadzenie, "ups");
    EXPECT_NEAR(w[1].Do, clock.Now() + 4.0 / 24.0, 1.0 / 86400.0);
    // After its time, a restart does not bring it back.
    clock.advanceMinutes(5 * 60);
    mon = Monitor();
    mon->WczytajDaneSerwerow();
    mon->UstawPlikWyciszen(dir.filePath("wyciszenia.json"));
    ASSERT_EQ(mon->Wyciszenia().size(), 1u);
    EXPECT_TRUE(mon->OdwolajWyciszenie("Alfa", "drukarka"));
    EXPECT_FALSE(mon->Wyciszone("Alfa", "drukarka"));
    // A server removed takes its mutes along.
    mon->WyciszUrzadzenie("Alfa", "router", 0);
    ini.WriteKey("1", "Nazwa", "");
    mon->WczytajDaneSerwerow();
    EXPECT_TRUE(mon->Wyciszenia().empty());
}

TEST_F(Reguly, ALogThatStopsGrowingIsToldOnceAndItsDevicesDoNotRecoverUntilItGrows)
{
    ini.WriteKey("1", "LogBezZmian", "1");
    Start();
    After(1, {"router", "ups"});  // period 5: silent for 12 minutes would be up again
    ASSERT_EQ(mon->slDown().size(), 2);
    // The agent dies; the web server serves the old log for two hours.
    int told = 0;
    for (int k = 0; k < 12; ++k) {
        clock.advanceMinutes(10);
        Cycle();
        told += int(view.pane.filter("log bez zmian od").size());
        EXPECT_FALSE(view.pane.join('\n').contains("Down -> Up")) << k;
        EXPECT_EQ(mon->slDown().size(), 2) << "still listed at " << k;
        EXPECT_EQ(mon->LogBezZmian(1).Stoi, k >= 5) << k;  // beyond the hour from the 6th cycle on
    }
    EXPECT_EQ(told, 1);
    EXPECT_EQ(mon->LogBezZmian(1).LimitGodzin, 1);
    bool marked = false;
    for (const TRaportSerwera& r : mon->OstatniRaport())
        marked = marked || (r.Slot == 1 && r.LogBezZmian);
    EXPECT_TRUE(marked);
    // It grows again (ups is still down): no longer standing, and router, silent all along, is up.
    After(1, {"ups"});
    EXPECT_FALSE(mon->LogBezZmian(1).Stoi);
    EXPECT_EQ(view.pane.filter("Down -> Up").size(), 1) << view.pane.join('\n').toStdString();
    EXPECT_EQ(mon->slDown(), QStringList{Line("ups", clock.Now()) + "Alfa|"});
    // ups falls silent while the agent goes on writing (a heartbeat): it recovers once the log has
    // grown after its window.
    for (int k = 0; k < 3; ++k)
        After(10, {"heartbeat"}, "Up");
    EXPECT_TRUE(mon->slDown().filter("ups|").isEmpty()) << mon->slDown().join('\n').toStdString();
}

TEST_F(Reguly, ALogStandingStillAtTheFirstDownloadIsDatedByItsNewestLine)
{
    ini.WriteKey("1", "LogBezZmian", "2");
    log << Line("router", clock.Now() - 3.0 / 24.0);
    Start();
    clock.advanceMinutes(1);
    Cycle();
    const TLogBezZmian s = mon->LogBezZmian(1);
    EXPECT_TRUE(s.Stoi);
    EXPECT_NEAR(s.BezZmianOd, clock.Now() - 1 * kMinute - 3.0 / 24.0, 1.0 / 86400.0);
}

}  // namespace
