// The Down list across long gaps and unusual orders of events: long intervals, sleep, the network
// gone, a server out of reach, cycles that give way, an exit in the middle of them, servers switched
// off during a cycle, and last lines written in pieces.

#include "Error.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"
#include "MonitorFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace monitor_fixture;

const QString kHistory = "---- historia - 8 h " + QString(92, u'-');

QString Url(const QString& ip)
{
    return "http://" + ip + "/velkor-monit-log/monit_log.txt";
}

// Two servers, S and T, whose devices D and E report Down every five minutes (period 5) while the
// test lets time pass; the logs grow with the clock.
struct World {
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    FakeView view;
    FakeFetcher fetcher;
    TMonitor mon{ini, clock, view, fetcher, [](const QString& s) { return s; }};
    FakeTimer timer;
    QStringList logS, logT;
    TDateTime nextLine = At(2026, 12, 15, 11, 58, 0);
    QStringList pane;  // everything the event pane has shown
    bool failS = false;

    World()
    {
        ini.WriteKey("0", "RepeatTime", "30");  // a recovery is shown: a false one would be seen
        for (int i : {1, 2}) {
            ini.WriteKey(QString::number(i), "Nazwa", i == 1 ? "S" : "T");
            ini.WriteKey(QString::number(i), "IP", "192.0.2." + QString::number(i));
        }
        mon.WczytajDaneSerwerow();
        timer.enabled = true;
    }

    // The agents write their lines up to now.
    void Write()
    {
        for (; nextLine <= clock.Now(); nextLine += 5 * kMinute) {
            logS << Line("D", nextLine);
            logT << Line("E", nextLine + 20 * kSecond);
        }
        if (failS)
            fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
        else
            fetcher.SetLines(Url("192.0.2.1"), logS);
        fetcher.SetLines(Url("192.0.2.2"), logT);
    }

    // Time passes, the agents write, and the timer ticks.
    void TickAt(TDateTime t)
    {
        clock.set(t);
        Write();
        view.pane.clear();
        mon.TimerMonitorujTimer(timer);
        pane << view.pane;
    }

    void Tick(double minutes) { TickAt(clock.Now() + minutes * kMinute); }

    // Answers the oldest held batch and lets the cycle's walk go on (it goes from one server to
    // the next through the event loop).
    void Release(const QString& failed = QString())
    {
        fetcher.Release(failed);
        for (int k = 0; k < 100 && mon.TrwaMonitoring() && fetcher.held.empty(); ++k)
            QCoreApplication::processEvents();
    }

    void ExpectBothDownAndAcknowledged(const std::string& when)
    {
        SCOPED_TRACE(when);
        const QStringList down = mon.slDown();
        EXPECT_EQ(down.filter("D|X|E|").size(), 1) << down.join('\n').toStdString();
        EXPECT_EQ(down.filter("E|X|E|").size(), 1) << down.join('\n').toStdString();
        EXPECT_TRUE(mon.Potwierdzone("S", "D"));
        EXPECT_TRUE(mon.Potwierdzone("T", "E"));
        EXPECT_EQ(pane.filter("Down -> Up").size(), 0) << pane.filter("Down -> Up").join('\n').toStdString();
        EXPECT_EQ(view.hint, "Velkor Monitor (2)");
    }
};

class Gaps : public ::testing::Test, public World {};

TEST_F(Gaps, DeviceStillReportingStaysDownAndAcknowledgedAcrossEveryGap)
{
    struct Case {
        const char* what;
        std::function<void(World&)> gap;  // ends with the cycle after it
        bool alarms;                     // the gap itself is something to alarm about
    };
    const Case cases[] = {
        {"interval of 15 min (TestTime 900)",
         [](World& g) {
             g.ini.WriteKey("0", "TestTime", "900");
             for (int k = 0; k < 8; ++k)
                 g.Tick(15.75);
         },
         false},
        {"sleep of 60 min",
         [](World& g) {
             g.mon.Usypia();
             g.Tick(0.5);  // a tick just before the machine sleeps starts nothing
             g.clock.advanceMinutes(60);
             g.Write();
             g.mon.Obudzony();
             g.view.pane.clear();
             g.mon.Monitoruj();
             g.pane << g.view.pane;
         },
         false},
        {"sleep of 60 min whose wake is never told",
         [](World& g) {
             g.mon.Usypia();
             g.Tick(60);
         },
         false},
        {"network gone for 60 min",
         [](World& g) {
             g.mon.UstawSiec(false);
             for (int k = 0; k < 60; ++k)
                 g.Tick(1);
             g.mon.UstawSiec(true);
             g.view.pane.clear();
             g.mon.Monitoruj();
             g.pane << g.view.pane;
         },
         false},
        {"server S out of reach for 60 min",
         [](World& g) {
             g.failS = true;
             for (int k = 0; k < 60; ++k)
                 g.Tick(1);
             g.failS = false;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World g;
        g.TickAt(g.clock.Now());  // the first cycle
        for (int k = 0; k < 10; ++k)
            g.Tick(1);
        ASSERT_TRUE(g.mon.Potwierdz("S", "D"));
        ASSERT_TRUE(g.mon.Potwierdz("T", "E"));
        g.ExpectBothDownAndAcknowledged("before the gap");
        g.view.calls.clear();
        c.gap(g);
        g.ExpectBothDownAndAcknowledged("after the gap");
        for (int k = 0; k < 20; ++k)
            g.Tick(1);
        g.ExpectBothDownAndAcknowledged("after the gap and 20 cycles more");
        if (!c.alarms) {
            EXPECT_EQ(g.view.calls.filter("StartFlash").size() + g.view.calls.filter("PlaySound").size(), 0)
                << g.view.calls.join(' ').toStdString();
        }
        // And once the devices fall silent, they do come up again.
        const TDateTime silent = g.clock.Now();
        g.nextLine = silent + 365;
        for (int k = 0; k < 14; ++k)
            g.Tick(1);
        EXPECT_TRUE(g.mon.slDown().isEmpty()) << g.mon.slDown().join('\n').toStdString();
        EXPECT_EQ(g.pane.filter("Down -> Up").size(), 2);
    }
}

// The same device's lines newer than the last test: the entry keeps the newest, whatever order the
// walk meets them in, and its silence counts from it.
TEST_F(Gaps, DownEntryKeepsTheNewestLineOfTheWindow)
{
    TickAt(clock.Now());
    const TDateTime t = clock.Now();
    // A clock that stepped back on the agent: the newest stamp is not the last line.
    logS << Line("D", t + 1 * kMinute) << Line("D", t + 9 * kMinute) << Line("D", t + 4 * kMinute);
    clock.set(t + 10 * kMinute);
    fetcher.SetLines(Url("192.0.2.1"), logS);
    mon.Monitoruj();
    EXPECT_EQ(mon.slDown().filter("D|").join(""), Line("D", t + 9 * kMinute) + "S|");
    // Silent from 12:09: still Down at 12:21 (window 12 min), up at 12:22.
    for (int m : {15, 21}) {
        clock.set(t + m * kMinute);
        mon.Monitoruj();
        EXPECT_EQ(mon.slDown().filter("D|").size(), 1) << m;
    }
    clock.set(t + 21 * kMinute + 10 * kSecond);
    mon.Monitoruj();
    EXPECT_EQ(mon.slDown().filter("D|").size(), 0);
}

// A first cycle that gives way has not happened: the real first one reports the history under its
// header, and cleans up the acknowledgements kept from before.
TEST_F(Gaps, FirstCycleThatGivesWayLeavesTheFirstCycleToTheNextOne)
{
    struct Case {
        const char* what;
        std::function<void(World&)> request;  // makes the held first cycle give way; the cycle after it runs
    };
    const Case cases[] = {
        {"sleep, then the wake's cycle",
         [](World& g) {
             g.mon.Usypia();
             g.mon.Obudzony();
             g.mon.Monitoruj();
         }},
        {"network gone, then its return's cycle",
         [](World& g) {
             g.mon.UstawSiec(false);
             g.mon.UstawSiec(true);
             g.mon.Monitoruj();
         }},
        {"options closed with Anuluj", [](World& g) { g.mon.OptionsCommand(g.timer, [] { return false; }, [] {}); }},
        {"a wake's own cycle", [](World& g) {
             g.mon.Obudzony();
             g.mon.Monitoruj();
         }},
        {"the network's return's own cycle",
         [](World& g) {
             g.mon.UstawSiec(true);
             g.mon.Monitoruj();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World g;
        QFile f(g.dir.filePath("potwierdzenia.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"([{"serwer":"S","urzadzenie":"Z","tekst":"E"},{"serwer":"S","urzadzenie":"D","tekst":"E"}])");
        f.close();
        g.mon.UstawPlikPotwierdzen(f.fileName());
        g.clock.set(At(2026, 12, 15, 12, 30, 0));
        g.Write();  // half an hour of history
        g.view.hint = "before";
        g.view.balloonText = "balloon before";
        g.fetcher.hold = true;
        g.mon.Monitoruj();
        ASSERT_EQ(g.fetcher.held.size(), 1u);
        g.fetcher.hold = false;
        c.request(g);
        EXPECT_TRUE(g.fetcher.held.size() == 1u);
        g.fetcher.hold = false;
        g.Release();  // the cut batch comes back late: dropped
        EXPECT_EQ(g.mon.Licznik, 1);
        EXPECT_EQ(g.view.pane.count(kHistory), 1) << g.view.pane.join('\n').toStdString();
        EXPECT_EQ(g.view.pane.filter(" -> ").size(), 2) << "the history once, under its header: each device's newest line";
        EXPECT_TRUE(g.view.balloonText.startsWith("Wykryto archiwalne zdarzenie")) << g.view.balloonText.toStdString();
        EXPECT_FALSE(g.mon.Potwierdzone("S", "Z")) << "the first cycle's clean-up of acknowledgements";
        EXPECT_TRUE(g.mon.Potwierdzone("S", "D"));
    }
}

TEST_F(Gaps, CycleThatGivesWayLeavesTheTraysTextsAndTheCounter)
{
    TickAt(clock.Now());
    Tick(1);
    const int licznik = mon.Licznik;
    const QString hint = view.hint, title = view.balloonTitle;
    view.balloonText = "the last balloon";
    fetcher.hold = true;
    Tick(1);
    ASSERT_TRUE(mon.TrwaMonitoring());
    mon.Usypia();
    EXPECT_FALSE(mon.TrwaMonitoring());
    EXPECT_EQ(mon.Licznik, licznik);
    EXPECT_EQ(view.hint, hint);
    EXPECT_EQ(view.balloonText, "the last balloon");
    EXPECT_EQ(view.balloonTitle, title);
}

// An exit once confirmed ends the program, whatever makes the cycle give way before the cancelled
// downloads come back.
TEST_F(Gaps, ConfirmedExitEndsWhateverComesBeforeTheCancelledBatch)
{
    struct Case {
        const char* what;
        std::function<void(World&)> request;
    };
    const Case cases[] = {
        {"sleep", [](World& g) { g.mon.Usypia(); }},
        {"network gone", [](World& g) { g.mon.UstawSiec(false); }},
        {"options closed with OK", [](World& g) { g.mon.OptionsCommand(g.timer, [] { return true; }, [] {}); }},
        {"options closed with Anuluj", [](World& g) { g.mon.OptionsCommand(g.timer, [] { return false; }, [] {}); }},
        {"a tick", [](World& g) { g.mon.TimerMonitorujTimer(g.timer); }},
        {"a wake and its cycle",
         [](World& g) {
             g.mon.Obudzony();
             g.mon.Monitoruj();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World g;
        g.TickAt(g.clock.Now());
        g.fetcher.hold = true;
        g.Tick(1);
        ASSERT_EQ(g.fetcher.held.size(), 1u);
        int ended = 0;
        g.mon.Zakoncz([&] { ++ended; });
        EXPECT_EQ(ended, 0);
        c.request(g);
        EXPECT_EQ(g.fetcher.held.size(), 1u) << "no new batch";
        g.Release("Błąd: x -> Interrupted: the program is closing");
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(g.mon.TrwaMonitoring());
        EXPECT_EQ(g.view.pane.filter("Błąd").size(), 0);
    }
}

// Found by the random interleavings: the exit's downloads come, and the options dialog closes
// before the walk of the second server: the walk ends in one go, the program ends, no cycle runs
// with the memory reset under it.
TEST_F(Gaps, ExitWhoseDownloadsCameEndsBeforeAnythingElse)
{
    TickAt(clock.Now());
    fetcher.hold = true;
    Tick(1);
    int ended = 0;
    mon.Zakoncz([&] { ++ended; });
    fetcher.Release();
    EXPECT_EQ(ended, 1) << "the walk of the closing cycle ends in one go";
    mon.OptionsCommand(timer, [] { return true; }, [] {});
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(mon.TrwaMonitoring());
    EXPECT_EQ(fetcher.batches.size(), 2u) << "no cycle after the exit";
}

TEST_F(Gaps, NetworkReturnForgivesFailuresForAWhileAsAWakeDoes)
{
    TickAt(clock.Now());
    mon.UstawSiec(false);
    mon.UstawSiec(true);
    failS = true;
    Tick(0.2);  // the link still coming up
    EXPECT_EQ(view.pane.filter("Błąd").size(), 0);
    EXPECT_TRUE(mon.Dostepnosc(1).Dostepny());
    TickAt(clock.Now() + (TMonitor::kLagodnie + 1) * kSecond);
    EXPECT_EQ(view.pane.filter("Błąd").size(), 1);
    EXPECT_FALSE(mon.Dostepnosc(1).Dostepny());
}

TEST_F(Gaps, SleepWithoutItsWakeHoldsCyclesOnlySoLong)
{
    TickAt(clock.Now());
    const int licznik = mon.Licznik;
    mon.Usypia();
    struct Step {
        double seconds;  // from the sleep told
        bool runs;
    } steps[] = {{-5, false}, {60, false}, {TMonitor::kSenBezObudzenia - 1, false}, {TMonitor::kSenBezObudzenia + 1, true}};
    const TDateTime told = clock.Now();
    int cycles = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seconds);
        TickAt(told + s.seconds * kSecond);
        cycles += s.runs;
        EXPECT_EQ(mon.Licznik, licznik + cycles);
    }
    // Woken: a failure just after is forgiven as after a told wake.
    failS = true;
    Tick(0.1);
    EXPECT_EQ(view.pane.filter("Błąd").size(), 0);
}

// A server switched off in the tray while a cycle runs is off for the rest of that cycle: not walked,
// its devices not judged while it is off, judged again once its log has been walked.
TEST_F(Gaps, ServerSwitchedOffDuringACycleIsOffForTheRestOfIt)
{
    TickAt(clock.Now());
    Tick(1);
    ASSERT_TRUE(mon.Potwierdz("S", "D"));
    ASSERT_TRUE(mon.Potwierdz("T", "E"));
    const TDateTime lastTest = mon.Srv[1].OstatniTest;
    fetcher.hold = true;
    Tick(1);
    ASSERT_EQ(fetcher.held.size(), 1u);
    ini.WriteKey("1", "Aktywny", "0");
    mon.WczytajDaneSerwerow();
    fetcher.hold = false;
    Release();
    EXPECT_FALSE(mon.TrwaMonitoring());
    EXPECT_EQ(mon.Srv[1].OstatniTest, lastTest) << "not walked";
    // Off for an hour while D goes on: no "Down -> Up", still acknowledged, no alarm.
    view.calls.clear();
    for (int k = 0; k < 60; ++k)
        Tick(1);
    EXPECT_EQ(pane.filter("Down -> Up").size(), 0);
    EXPECT_TRUE(mon.Potwierdzone("S", "D"));
    EXPECT_EQ(mon.slDown().filter("D|").size(), 1);
    ini.WriteKey("1", "Aktywny", "1");
    mon.WczytajDaneSerwerow();
    Tick(1);
    EXPECT_EQ(pane.filter("Down -> Up").size(), 0);
    EXPECT_TRUE(mon.Potwierdzone("S", "D"));
    EXPECT_EQ(mon.slDown().filter("D|").join(""), logS.last() + "S|") << "its newest line";
    EXPECT_EQ(view.calls.filter("PlaySound").size(), 0);
}

// A last line written in pieces, by agents that write the break after each line and by those that
// write it before.
TEST_F(Gaps, LastLinesWrittenInPiecesAreEachReportedOnce)
{
    TickAt(clock.Now());  // the first cycle, on the logs so far
    const TDateTime t = clock.Now();
    const QString held = Line("H", t + 30 * kSecond), fresh = Line("N", t + 70 * kSecond);
    // A held line (its fields open) ...
    clock.set(t + 1 * kMinute);
    fetcher.SetAnswer(Url("192.0.2.1"), logS, held.left(12));
    fetcher.SetLines(Url("192.0.2.2"), logT);
    view.pane.clear();
    mon.Monitoruj();
    EXPECT_TRUE(view.pane.isEmpty()) << view.pane.join('\n').toStdString();
    // ... comes back whole in the download that also brings a new closed last line without a break.
    clock.set(t + 2 * kMinute);
    fetcher.SetAnswer(Url("192.0.2.1"), QStringList(logS) << held, fresh);
    mon.Monitoruj();
    EXPECT_EQ(view.pane.filter(" -> H X").size(), 1) << view.pane.join('\n').toStdString();
    EXPECT_EQ(view.pane.filter(" -> N X").size(), 1) << view.pane.join('\n').toStdString();
    // Later downloads meet both as any other lines: nothing again.
    for (int k = 3; k < 6; ++k) {
        view.pane.clear();
        clock.set(t + k * kMinute);
        mon.Monitoruj();
        EXPECT_TRUE(view.pane.isEmpty()) << k << view.pane.join('\n').toStdString();
    }
}

TEST_F(Gaps, AgentWritingTheBreakBeforeEachLine)
{
    ini.WriteKey("2", "Nazwa", "");
    mon.WczytajDaneSerwerow();
    // A log of one line: "\n" + the line. Its only complete line is empty.
    const TDateTime t = clock.Now();
    const QString only = Line("D", t - 1 * kMinute);
    fetcher.SetAnswer(Url("192.0.2.1"), {QString("")}, only);
    mon.Monitoruj();
    EXPECT_EQ(view.pane.filter(" -> D X").size(), 1) << view.pane.join('\n').toStdString();
    for (int k = 1; k <= 3; ++k) {
        view.pane.clear();
        clock.set(t + k * kMinute);
        mon.Monitoruj();
        EXPECT_TRUE(view.pane.isEmpty()) << k << ": " << view.pane.join('\n').toStdString();
    }
    // The next line comes: it is reported, once.
    const QString next = Line("D", t + 4 * kMinute, "5", "X", "F");
    view.pane.clear();
    clock.set(t + 5 * kMinute);
    fetcher.SetAnswer(Url("192.0.2.1"), {QString(""), only}, next);
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", t + 4 * kMinute, "F"), kSeparator}));
    view.pane.clear();
    clock.set(t + 6 * kMinute);
    mon.Monitoruj();
    EXPECT_TRUE(view.pane.isEmpty()) << view.pane.join('\n').toStdString();
}

}  // namespace

namespace {

// Found by the random interleavings: a line stamped within 10 s before a download is met again by
// the next walk's look-back; after a long sleep its memory entry had expired (in the walk of the
// server before), and it was reported a second time.
TEST_F(Gaps, LineMetAgainByTheLookBackAfterALongSleepIsNotReportedTwice)
{
    TickAt(clock.Now());
    const TDateTime t = clock.Now() + 3 * kMinute;
    clock.set(t);
    logT << Line("N", t);  // written as the download starts
    fetcher.SetLines(Url("192.0.2.2"), logT);
    view.pane.clear();
    mon.Monitoruj();
    ASSERT_EQ(view.pane.filter(" -> N X").size(), 1);
    mon.Usypia();
    clock.advanceMinutes(139);
    Write();  // the agents went on meanwhile
    mon.Obudzony();
    view.pane.clear();
    mon.Monitoruj();
    EXPECT_EQ(view.pane.filter(" -> N X").size(), 0) << view.pane.join('\n').toStdString();
    EXPECT_EQ(view.pane.filter(" -> E X").size(), 1) << "the walk went on past it";
}

// Found by the random interleavings: the exit's cycle walks its second server from the event loop;
// the machine slept two hours before that, and the first server's steady device was judged against
// the time of the walk instead of its download.
TEST_F(Gaps, WalkLongAfterItsDownloadJudgesAsOfTheDownload)
{
    TickAt(clock.Now());
    Tick(1);
    fetcher.hold = true;
    Tick(5);
    ASSERT_EQ(fetcher.held.size(), 1u);
    int ended = 0;
    mon.Zakoncz([&] { ++ended; });
    fetcher.Release();  // S is walked at once, T from the event loop
    mon.Usypia();
    clock.advanceMinutes(140);
    for (int k = 0; k < 100 && mon.TrwaMonitoring(); ++k)
        QCoreApplication::processEvents();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(mon.slDown().filter("D|X|E|").size(), 1) << mon.slDown().join('\n').toStdString();
    EXPECT_EQ(mon.slDown().filter("E|X|E|").size(), 1) << mon.slDown().join('\n').toStdString();
}

}  // namespace
