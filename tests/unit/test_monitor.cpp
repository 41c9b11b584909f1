#include "Error.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;

// A line of the agent's log for device dev at moment t.
QString Line(const QString& dev, TDateTime t, const QString& period = "5", const QString& detail = "X")
{
    const QDateTime dt = FromDayCount(t);
    return dev + "|" + detail + "|E|" + dt.toString("dd.MM.yyyy") + "|" + dt.toString("HH:mm:ss") + "|M|" + period + "|";
}

QString EventLine(const QString& server, const QString& dev, TDateTime t)
{
    return FormatDateTime(t) + "  " + server + " -> " + dev + " X E :M";
}

const QString kSeparator(113, u'-');

class FakeTimer : public TMonitorTimer {
public:
    int interval = 10000;
    bool enabled = false;
    int intervalSets = 0;
    int Interval() const override { return interval; }
    void SetInterval(int ms) override
    {
        interval = ms;
        ++intervalSets;
    }
    bool Enabled() const override { return enabled; }
    void SetEnabled(bool on) override { enabled = on; }
};

class Cycle : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    FakeView view;
    FakeFetcher fetcher;
    TMonitor mon{ini, clock, view, fetcher, [](const QString& s) { return s + "-clear"; }};

    static QString Url(const QString& ip) { return "http://" + ip + "/velkor-monit-log/monit_log.txt"; }

    void Server(int slot, const QString& name, const QString& ip, const QString& ssl = "0")
    {
        const QString s = QString::number(slot);
        ini.WriteKey(s, "Nazwa", name);
        ini.WriteKey(s, "IP", ip);
        ini.WriteKey(s, "Login", "user" + s);
        ini.WriteKey(s, "Haslo", "pw" + s);
        ini.WriteKey(s, "SSL", ssl);
    }

    // One server "S" at 192.0.2.1, loaded, its first cycle done on an empty log.
    void OneServerPastFirstCycle()
    {
        Server(1, "S", "192.0.2.1");
        mon.WczytajDaneSerwerow();
        mon.Monitoruj();
        Clear();
    }

    void Clear()
    {
        view.pane.clear();
        view.calls.clear();
    }

    // Runs a cycle at moment now with these lines on server S.
    void CycleAt(TDateTime now, const QStringList& lines)
    {
        clock.set(now);
        fetcher.SetLines(Url("192.0.2.1"), lines);
        mon.Monitoruj();
    }
};

}  // namespace

TEST_F(Cycle, WalkStopsAtTheFirstLineMoreThanTenSecondsBeforeTheLastTest)
{
    OneServerPastFirstCycle();
    const TDateTime last = clock.Now();  // the first cycle moved OstatniTest here
    ASSERT_EQ(mon.Srv[1].OstatniTest, last);
    // Read from the bottom: 9 s before the last test is in, 11 s stops the walk, and the line above
    // it is never looked at although it is newer.
    CycleAt(last + 5 * kMinute, {Line("above", last + 1 * kMinute), Line("old", last - 11 * kSecond),
                                 Line("edge", last - 9 * kSecond)});
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "edge", last - 9 * kSecond), kSeparator}));
    EXPECT_EQ(mon.slDown(), QStringList{Line("edge", last - 9 * kSecond) + "S|"});
    EXPECT_EQ(mon.Srv[1].OstatniTest, last + 5 * kMinute);
}

TEST_F(Cycle, RepeatComesAfterRepeatTimeMinutes)
{
    struct Case {
        int minute;
        bool reported;
    } cases[] = {{9, false}, {10, true}, {11, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        QTemporaryDir d;
        TIni i(d.path());
        i.WriteKey("0", "RepeatTime", "10");
        i.WriteKey("1", "Nazwa", "S");
        i.WriteKey("1", "IP", "192.0.2.1");
        FakeView v;
        FakeFetcher f;
        FakeClock clk(At(2026, 12, 15, 11, 59, 30));
        TMonitor m(i, clk, v, f, [](const QString& s) { return s; });
        m.WczytajDaneSerwerow();
        m.Monitoruj();  // first cycle, empty log
        const TDateTime noon = At(2026, 12, 15, 12, 0, 0);
        clk.set(noon + 30 * kSecond);
        f.SetLines(Url("192.0.2.1"), {Line("D", noon)});
        m.Monitoruj();
        ASSERT_EQ(m.slMem(), QStringList{Line("D", noon) + "S|"});
        v.pane.clear();
        const TDateTime later = noon + c.minute * kMinute;
        clk.set(later + 30 * kSecond);
        f.SetLines(Url("192.0.2.1"), {Line("D", noon), Line("D", later)});
        m.Monitoruj();
        if (c.reported) {
            EXPECT_EQ(v.pane, (QStringList{EventLine("S", "D", later), kSeparator}));
            EXPECT_EQ(m.slMem(), QStringList{Line("D", later) + "S|"}) << "the memory entry is replaced";
        } else {
            EXPECT_TRUE(v.pane.isEmpty()) << v.pane.join('\n').toStdString();
            EXPECT_EQ(m.slMem(), QStringList{Line("D", noon) + "S|"});
        }
    }
}

TEST_F(Cycle, MemoryEntriesExpireAfterOneAndAHalfRepeatTimes)
{
    ini.WriteKey("0", "RepeatTime", "10");
    struct Case {
        int minutes;
        bool stays;
    } cases[] = {{14, true}, {16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        mon.ResetMemory();
        OneServerPastFirstCycle();
        const TDateTime t0 = clock.Now() + kMinute;
        CycleAt(t0 + 30 * kSecond, {Line("A", t0)});
        ASSERT_EQ(mon.slMem(), QStringList{Line("A", t0) + "S|"});
        // A's own line, not yet due for a repeat, does not keep the entry: it meets it, expires it
        // and, having found it, adds nothing.
        const TDateTime now = t0 + c.minutes * kMinute;
        CycleAt(now, {Line("A", t0), Line("B", now - kMinute), Line("A", t0 + 5 * kMinute)});
        if (c.stays)
            EXPECT_EQ(mon.slMem(), (QStringList{Line("B", now - kMinute) + "S|", Line("A", t0) + "S|"}));
        else
            EXPECT_EQ(mon.slMem(), QStringList{Line("B", now - kMinute) + "S|"});
    }
}

TEST_F(Cycle, RecoveryAfterTheSilenceWindowIsShownOnlyWhileRecent)
{
    struct Case {
        const char* repeat;
        int silentMinutes;  // when the next cycle looks
        bool leaves;
        bool shown;
    } cases[] = {
        {"5", 11, false, false},
        {"5", 13, true, false},   // 1.2 x 5 = 6 minutes: never shown
        {"30", 11, false, false},
        {"30", 13, true, true},   // within 36 minutes
        {"30", 37, true, false},  // first looked at after 36 minutes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.repeat) + " " + std::to_string(c.silentMinutes));
        mon.ResetMemory();
        ini.WriteKey("0", "RepeatTime", c.repeat);
        OneServerPastFirstCycle();
        const TDateTime t0 = clock.Now() + kMinute;
        CycleAt(t0 + 10 * kSecond, {Line("D", t0, "5")});
        ASSERT_EQ(mon.slDown(), QStringList{Line("D", t0, "5") + "S|"});
        Clear();
        const TDateTime now = t0 + c.silentMinutes * kMinute;
        CycleAt(now, {Line("D", t0, "5")});
        EXPECT_EQ(mon.slDown().isEmpty(), c.leaves);
        const QString recovery = FormatDateTime(now) + "  S <- D X : Down -> Up";
        if (c.shown)
            EXPECT_EQ(view.pane, (QStringList{recovery, kSeparator}));
        else
            EXPECT_TRUE(view.pane.isEmpty()) << view.pane.join('\n').toStdString();
        EXPECT_FALSE(view.calls.contains("ShowBalloon"));
        EXPECT_FALSE(view.calls.contains("StartFlash"));
    }
}

TEST_F(Cycle, TwoLinesOfOneDeviceGiveOneReportAndTheOlderLineStaysDown)
{
    OneServerPastFirstCycle();
    const TDateTime t1 = clock.Now() + kMinute, t2 = t1 + kMinute;
    CycleAt(t2 + 30 * kSecond, {Line("D", t1), Line("D", t2)});
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", t2), kSeparator}));
    EXPECT_EQ(mon.slMem(), QStringList{Line("D", t2) + "S|"});
    EXPECT_EQ(mon.slDown(), QStringList{Line("D", t1) + "S|"});
    EXPECT_EQ(view.status, QStringList{Line("D", t1) + "S|"});
    EXPECT_EQ(view.hint, "Velkor Monitor (1)");
}

TEST_F(Cycle, FailedDownloadReportsAndStillMovesTheLastTest)
{
    OneServerPastFirstCycle();
    const TDateTime before = clock.Now();
    fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
    clock.set(before + kMinute);
    mon.Monitoruj();
    EXPECT_EQ(mon.Srv[1].OstatniTest, before + kMinute);
    EXPECT_EQ(view.pane, (QStringList{FormatDateTime(before + kMinute) + "  Błąd: " + Url("192.0.2.1") +
                                          " -> Connection refused",
                                      kSeparator}));
    EXPECT_EQ(view.balloonText, "Wykryto błąd");
    EXPECT_EQ(view.kind, CycleView::BalloonKind::Error);
    // A line written before that download is not read later.
    Clear();
    CycleAt(before + 2 * kMinute, {Line("D", before + 30 * kSecond)});
    EXPECT_TRUE(view.pane.isEmpty());
}

TEST_F(Cycle, StampThatDoesNotConvertEndsTheCycleAfterTheReport)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    Server(3, "S3", "192.0.2.3");
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    Clear();
    const TDateTime last = clock.Now();
    for (int i = 1; i <= 3; ++i)
        mon.Srv[i].OstatniTest = last;
    const TDateTime t = last + kMinute;
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t)});
    fetcher.SetLines(Url("192.0.2.2"), {"B|X|E|30.02.2026|12:00:00|M|5|", Line("B", t)});
    fetcher.SetLines(Url("192.0.2.3"), {Line("C", t)});
    clock.set(t + kMinute);
    for (int k = 0; k < 5; ++k)
        view.panel[k].clear();
    try {
        mon.Monitoruj();
        FAIL() << "no error";
    } catch (const TConvertError& e) {
        EXPECT_EQ(e.message(), "'2026-02-30 12:00:00' is not a valid date and time");
    }
    // Events before the bad stamp are reported, server 3 waits, server 2 keeps its last test.
    EXPECT_EQ(view.pane, (QStringList{EventLine("S2", "B", t), EventLine("S1", "A", t), kSeparator}));
    EXPECT_EQ(mon.Srv[1].OstatniTest, t + kMinute);
    EXPECT_EQ(mon.Srv[2].OstatniTest, last);
    EXPECT_EQ(mon.Srv[3].OstatniTest, last);
    EXPECT_FALSE(mon.TrwaMonitoring);
    EXPECT_TRUE(view.panel[0].isEmpty()) << "the status bar is not refreshed";
    EXPECT_FALSE(view.calls.contains("ProcessMessages"));
    EXPECT_EQ(view.scrolledTo, view.pane.size());
}

TEST_F(Cycle, SettingThatDoesNotConvertEndsTheCycleWithItsError)
{
    const char* keys[] = {"RepeatTime", "ConnectTimeout", "Historia"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        ini.WriteKey("0", key, "1O");
        Server(1, "S", "192.0.2.1");
        mon.WczytajDaneSerwerow();
        fetcher.batches.clear();
        view.scrolledTo = -1;
        try {
            mon.Monitoruj();
            FAIL() << "no error";
        } catch (const TConvertError& e) {
            EXPECT_EQ(e.message(), "'1O' is not a valid integer value");
        }
        EXPECT_TRUE(fetcher.batches.empty());
        EXPECT_FALSE(mon.TrwaMonitoring);
        EXPECT_NE(view.scrolledTo, -1) << "the final report ran";
        ini.DeleteKey("0", key);
    }
}

TEST_F(Cycle, FirstCycleReportsHistory)
{
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    const TDateTime now = clock.Now();
    const QStringList lines = {Line("A", now - 3 * 60 * kMinute), Line("B", now - 2 * 60 * kMinute),
                               Line("C", now - 60 * kMinute)};
    fetcher.SetLines(Url("192.0.2.1"), lines);
    view.panel[1] = "untouched";
    view.minimized = true;
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{"---- historia - 8 h " + QString(92, u'-'), EventLine("S", "A", now - 3 * 60 * kMinute),
                                      EventLine("S", "B", now - 2 * 60 * kMinute),
                                      EventLine("S", "C", now - 60 * kMinute), kSeparator}));
    EXPECT_EQ(view.balloonText, "Wykryto archiwalne zdarzenie monitoringu \r\nIlość zdarzeń: 3");
    EXPECT_EQ(view.kind, CycleView::BalloonKind::Warning);
    EXPECT_EQ(view.status, QStringList{FormatDateTime(now) + " Czekam na zakończenie najbliższego testu przez Velkora....."});
    EXPECT_EQ(view.hint, "Velkor Monitor - są archiwalen zdarzenia (3)");
    EXPECT_EQ(view.panel[0], "Testów: 1");
    EXPECT_EQ(view.panel[1], "untouched");
    EXPECT_TRUE(mon.slMem().isEmpty());
    EXPECT_EQ(mon.slDown(), (QStringList{lines[0] + "S|", lines[1] + "S|", lines[2] + "S|"}));
    EXPECT_EQ(view.statusUpdates, 0);
}

TEST_F(Cycle, VisitConditionAndUrl)
{
    ini.WriteKey("0", "Sciezka", "/logs/");
    ini.WriteKey("0", "ConnectTimeout", "700");
    ini.WriteKey("0", "CAFile", "/etc/velkor/ca.pem");
    struct Case {
        const char* name;
        const char* ip;
        const char* ssl;
        const char* url;  // nullptr: not visited
    } cases[] = {
        {"A", "1.2.3.4", "1", "https://1.2.3.4/logs/monit_log.txt"},  // 7 characters
        {"B", "1.2.3.", "1", nullptr},                                // 6 characters
        {"", "10.0.0.1", "0", nullptr},                               // no name
        {"D", "10.0.0.4", "true", "http://10.0.0.4/logs/monit_log.txt"},
        {"E", "10.0.0.5", "", "http://10.0.0.5/logs/monit_log.txt"},
    };
    for (int i = 0; i < 5; ++i)
        Server(i + 1, cases[i].name, cases[i].ip, cases[i].ssl);
    ini.WriteKey("1", "SSL", "1");
    ini.WriteKey("4", "SSL", "true");
    ini.WriteKey("5", "SSL", " 1");
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    ASSERT_EQ(fetcher.batches.size(), 1u);
    std::vector<TFetchRequest> expected;
    for (int i = 0; i < 5; ++i) {
        if (!cases[i].url)
            continue;
        TFetchRequest r;
        r.Url = cases[i].url;
        r.User = "user" + QString::number(i + 1);
        r.Pass = "pw" + QString::number(i + 1) + "-clear";
        expected.push_back(r);
    }
    const auto& got = fetcher.batches[0];
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].Url, expected[k].Url);
        EXPECT_EQ(got[k].User, expected[k].User);
        EXPECT_EQ(got[k].Pass, expected[k].Pass);
        EXPECT_EQ(got[k].TimeoutSrv, 700);
        EXPECT_EQ(got[k].CAFile, "/etc/velkor/ca.pem");
    }
}

TEST_F(Cycle, EventPaneShowsServersLastFirstAndEachServersLinesOldestFirst)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    Clear();
    const TDateTime t = clock.Now();
    fetcher.SetLines(Url("192.0.2.1"), {Line("a", t + kMinute), Line("b", t + 2 * kMinute)});
    fetcher.SetLines(Url("192.0.2.2"), {Line("c", t + kMinute), Line("d", t + 2 * kMinute)});
    clock.set(t + 3 * kMinute);
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{EventLine("S2", "c", t + kMinute), EventLine("S2", "d", t + 2 * kMinute),
                                      EventLine("S1", "a", t + kMinute), EventLine("S1", "b", t + 2 * kMinute),
                                      kSeparator}));
    EXPECT_EQ(view.balloonText, "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 4");
}

TEST_F(Cycle, AlertPathsAndTheirSoundRules)
{
    ini.WriteKey("0", "SciezkaDzwiek", "/snd/alert.wav");
    struct Case {
        bool minimized;
        bool focused;
        const char* sound;
        QStringList calls;
    } cases[] = {
        {true, false, "1",
         {"Animation:0", "Icon:-1", "Icon:1", "ShowBalloon", "AnimationDelay", "PlaySound:/snd/alert.wav"}},
        {true, true, "0", {"Animation:0", "Icon:-1", "Icon:1", "ShowBalloon", "AnimationDelay"}},
        {true, false, "yes", {"Animation:0", "Icon:-1", "Icon:1", "ShowBalloon", "AnimationDelay"}},
        {false, false, "0", {"StartFlash", "PlaySound:/snd/alert.wav"}},  // Sound governs the tray only
        {false, true, "1", {}},
    };
    OneServerPastFirstCycle();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        ini.WriteKey("0", "Sound", c.sound);
        view.minimized = c.minimized;
        view.paneFocused = c.focused;
        Clear();
        const TDateTime t = clock.Now() + kMinute;
        CycleAt(t + kSecond, {Line("D" + QString::number(n++), t)});
        view.calls.removeAll("ProcessMessages");
        EXPECT_EQ(view.calls, c.calls);
        EXPECT_EQ(view.pane.last(), kSeparator);
    }
}

TEST_F(Cycle, MinimisedAlertWithoutSoundPathPlaysTheDefault)
{
    mon.DomyslnyDzwiek = "/app/balloon.wav";
    view.minimized = true;
    OneServerPastFirstCycle();
    CycleAt(clock.Now() + kMinute, {Line("D", clock.Now() + 30 * kSecond)});
    EXPECT_TRUE(view.calls.contains("PlaySound:/app/balloon.wav"));
}

TEST_F(Cycle, ErrorsInTheFirstCycleAlertNothingAndLaterCombineWithEvents)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    mon.WczytajDaneSerwerow();
    fetcher.SetError(Url("192.0.2.2"), "Błąd: x -> y");
    view.minimized = true;
    mon.Monitoruj();
    EXPECT_EQ(view.pane, QStringList{FormatDateTime(clock.Now()) + "  Błąd: x -> y"});
    EXPECT_EQ(view.balloonText, "Wykryto błąd");
    EXPECT_EQ(view.kind, CycleView::BalloonKind::Error);
    EXPECT_FALSE(view.calls.contains("ShowBalloon"));
    EXPECT_FALSE(std::any_of(view.calls.begin(), view.calls.end(), [](const QString& c) { return c.startsWith("PlaySound"); }));

    Clear();
    const TDateTime t = clock.Now() + kMinute;
    clock.set(t + kMinute);
    fetcher.SetLines(Url("192.0.2.1"), {Line("D", t)});
    mon.Monitoruj();
    EXPECT_EQ(view.balloonText, "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1\r\nWykryto błąd");
    EXPECT_EQ(view.kind, CycleView::BalloonKind::Error);
    EXPECT_EQ(view.pane, (QStringList{EventLine("S1", "D", t), FormatDateTime(t + kMinute) + "  Błąd: x -> y", kSeparator}));
    EXPECT_TRUE(view.calls.contains("ShowBalloon"));
}

TEST_F(Cycle, StatusPaneAndBarInLaterCycles)
{
    ini.WriteKey("0", "RepeatTime", "7");
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    fetcher.onFetch = [this] { clock.advanceSeconds(1.234); };
    clock.set(t + kMinute);
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t), "raw line", Line("B", t)});
    mon.Monitoruj();
    // Down entries last to first, exactly as stored.
    EXPECT_EQ(view.status, (QStringList{Line("B", t) + "S|", "raw lineS|", Line("A", t) + "S|"}));
    EXPECT_EQ(view.hint, "Velkor Monitor (3)");
    EXPECT_EQ(view.panel[0], "Testów: 2");
    EXPECT_EQ(view.panel[1], "Down: 3");
    EXPECT_EQ(view.panel[2], "t = 1,23 [s]");
    EXPECT_EQ(view.panel[3], "Test: " + FormatDateTime(clock.Now()));
    EXPECT_EQ(view.panel[4], "Powtórzenie komunikatu co: 7 [min]");
    EXPECT_EQ(view.balloonTitle, "Velkor Monitor");

    // Once everything is up again.
    fetcher.onFetch = nullptr;
    mon.ResetMemory();
    mon.Monitoruj();
    mon.Monitoruj();
    EXPECT_EQ(view.status, QStringList{FormatDateTime(clock.Now()) + "  Brak urządzeń ze statusem \"Down\""});
    EXPECT_EQ(view.hint, "Velkor Monitor - status: OK");
}

TEST_F(Cycle, NoServerVisitedLeavesThePanesButFillsTheBar)
{
    view.status = QStringList{"old"};
    view.hint = "old hint";
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    EXPECT_TRUE(fetcher.batches.empty());
    EXPECT_EQ(view.status, QStringList{"old"});
    EXPECT_EQ(view.hint, "");
    EXPECT_EQ(view.panel[0], "Testów: 1");
    EXPECT_EQ(view.panel[2], "t = 0,00 [s]");
    EXPECT_EQ(view.panel[4], "Powtórzenie komunikatu co: 10 [min]");
    EXPECT_TRUE(view.calls.contains("ProcessMessages"));
}

TEST_F(Cycle, LineThatNeverMatchesItsEntryIsRememberedOnce)
{
    // Without the mend each cycle added one more copy of these entries to both lists.
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    const QString eightFields = "D|X|E|" + FromDayCount(t).toString("dd.MM.yyyy") + "|" +
                                FromDayCount(t).toString("HH:mm:ss") + "|M|5|eighth|";
    for (int k = 0; k < 4; ++k) {
        // The log starts with lines of no stamp, so every walk reaches them again.
        CycleAt(t + (k + 1) * kMinute, {"no bars", eightFields});
    }
    EXPECT_EQ(mon.slMem(), (QStringList{"no barsS|", eightFields + "S|"}));
    EXPECT_EQ(mon.slDown(), (QStringList{"no barsS|", eightFields + "S|"}));
}

TEST_F(Cycle, WholeAnswerIsShownOncePerServerAndCycle)
{
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    const QStringList page = {"<html>", "<body>Service unavailable</body>", "</html>"};
    fetcher.SetLines(Url("192.0.2.1"), page);
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{"---- historia - 8 h " + QString(92, u'-'), "<html>",
                                      "<body>Service unavailable</body>", "</html>", "", kSeparator}));
    Clear();
    clock.advanceMinutes(1);
    mon.Monitoruj();
    EXPECT_EQ(view.pane.count("<body>Service unavailable</body>"), 1);
    EXPECT_EQ(view.balloonText, "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1");
}

TEST_F(Cycle, RecoveryPassErrorComesAfterTheLastTestMoved)
{
    // Taken in by the first cycle, which has no recovery pass.
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    const TDateTime t = clock.Now() - kMinute;
    fetcher.SetLines(Url("192.0.2.1"), {Line("D", t, "five")});
    mon.Monitoruj();
    ASSERT_EQ(mon.slDown(), QStringList{Line("D", t, "five") + "S|"});
    clock.set(t + 2 * kMinute);
    try {
        mon.Monitoruj();
        FAIL() << "no error";
    } catch (const TConvertError& e) {
        EXPECT_EQ(e.message(), "'five' is not a valid integer value");
    }
    EXPECT_EQ(mon.Srv[1].OstatniTest, t + 2 * kMinute);
    EXPECT_EQ(mon.slDown(), QStringList{Line("D", t, "five") + "S|"});
}

TEST_F(Cycle, TickSetsTheIntervalAndSkipsWhileACycleRuns)
{
    FakeTimer timer;
    timer.interval = 1000;
    timer.enabled = true;
    mon.WczytajDaneSerwerow();
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    mon.TimerMonitorujTimer(timer);
    EXPECT_EQ(timer.interval, 64050);
    EXPECT_EQ(fetcher.batches.size(), 1u);
    mon.TimerMonitorujTimer(timer);
    EXPECT_EQ(timer.intervalSets, 1) << "an unchanged interval is not set again";
    EXPECT_EQ(fetcher.batches.size(), 2u);

    // A tick and a manual check handled in the cycle's message pump start nothing.
    ini.WriteKey("0", "TestTime", "900");
    int nested = 0;
    view.onProcessMessages = [&] {
        if (nested++ == 0) {
            mon.TimerMonitorujTimer(timer);
            mon.TimerMonitorujTimer(timer);
        }
    };
    mon.Monitoruj();
    EXPECT_EQ(fetcher.batches.size(), 3u);
    EXPECT_EQ(timer.interval, 946050);
    EXPECT_FALSE(mon.TrwaMonitoring);

    ini.WriteKey("0", "TestTime", "sixty");
    EXPECT_THROW(mon.TimerMonitorujTimer(timer), TConvertError);
    EXPECT_EQ(fetcher.batches.size(), 3u);
}

TEST_F(Cycle, OptionsCommandRunsACycleRegardlessAndReenablesTheTimer)
{
    FakeTimer timer;
    timer.enabled = true;
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    CycleAt(t + kSecond, {Line("D", t)});
    ASSERT_EQ(mon.Licznik, 2);
    ASSERT_FALSE(mon.slDown().isEmpty());

    // Cancel: nothing reset, yet the cycle runs.
    bool timerWasOff = false;
    mon.OptionsCommand(timer, [&] { timerWasOff = !timer.enabled; return false; }, [] {});
    EXPECT_TRUE(timerWasOff);
    EXPECT_EQ(mon.Licznik, 3);
    EXPECT_TRUE(timer.enabled);
    EXPECT_EQ(timer.interval, 64050);

    // OK inside a running cycle's message pump: a full first cycle of its own, then the outer
    // report goes on with the lists the inner one left.
    Clear();
    int styles = 0;
    bool inner = false;
    view.onProcessMessages = [&] {
        if (std::exchange(inner, true))
            return;
        mon.OptionsCommand(timer, [] { return true; }, [&] { ++styles; });
    };
    clock.advanceMinutes(1);
    fetcher.SetLines(Url("192.0.2.1"), {Line("D", t), Line("E", clock.Now() - kSecond)});
    mon.Monitoruj();
    EXPECT_EQ(styles, 1);
    EXPECT_EQ(mon.Licznik, 1);
    EXPECT_TRUE(mon.slMem().isEmpty());
    EXPECT_FALSE(mon.TrwaMonitoring);
    EXPECT_TRUE(timer.enabled);

    // A failing cycle still re-enables the timer and passes its error on.
    ini.WriteKey("0", "RepeatTime", "x");
    EXPECT_THROW(mon.OptionsCommand(timer, [] { return true; }, [] {}), TConvertError);
    EXPECT_TRUE(timer.enabled);

    // So does a setting that fails before the cycle: monitoring never stops for good.
    ini.WriteKey("0", "RepeatTime", "10");
    ini.WriteKey("0", "TestTime", "x");
    int cyclesBefore = mon.Licznik;
    EXPECT_THROW(mon.OptionsCommand(timer, [] { return false; }, [] {}), TConvertError);
    EXPECT_TRUE(timer.enabled);
    EXPECT_EQ(mon.Licznik, cyclesBefore) << "no cycle after the failed setting";
}
