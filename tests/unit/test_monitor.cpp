/*
 * Runs whole monitoring cycles of TMonitor on a fake clock, view and fetcher and checks what each
 * cycle leaves behind: the event pane, status pane and bar, alert calls, the slMem and slDown
 * lists, each server's last test and its failure count. The usual path is to write server keys to
 * the ini, load them with WczytajDaneSerwerow, spend the first cycle on an empty log, clear the
 * view, then set the clock and the log and call Monitoruj. The first cycle must be spent because
 * it reports what it reads as history and not as events. Tests that hold the fetcher stop a cycle
 * halfway, so that ticks, dialogs, exits, sleep or a second cycle can arrive before its answers
 * do. Moments are day counts, so adding 1 to one means a day later.
 */
#include "Error.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "HttpGet.h"
#include "LineSink.h"
#include "INI.h"
#include "Monitor.h"
#include "MonitorFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using namespace monitor_fixture;

// Members are built in the order they are declared, and that order matters here: ini needs dir's
// path, and mon is built from ini, clock, view and fetcher. Moving mon above one of them would
// hand it an object that does not exist yet.
class Cycle : public ::testing::Test {
protected:
    // Holds the ini file, and in one test the acknowledgement file too. The directory is removed
    // together with the fixture, so no test starts on another one's settings.
    QTemporaryDir dir;
    TIni ini{dir.path()};
    // A fixed noon instead of the real time. The tests set or advance it themselves, so each
    // expected stamp can be computed exactly, and no window used here crosses midnight by
    // accident.
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    FakeView view;
    FakeFetcher fetcher;
    // The unscrambling given here only appends "-clear", which makes its use visible: a request
    // with "pw1-clear" went through it, one with "pw1" did not.
    TMonitor mon{ini, clock, view, fetcher, [](const QString& s) { return s + "-clear"; }};

    // The address the monitor builds for a server without SSL and with the default remote folder.
    // The fetcher looks its answers up by this text, so it has to agree with the monitor's address
    // character for character or the answer set for a server is not the one it gets.
    static QString Url(const QString& ip) { return "http://" + ip + "/velkor-monit-log/monit_log.txt"; }

    // Writes one server's keys into the section named after its slot number. Login and password
    // carry the slot as well ("user2", "pw2"), so a request can be traced back to its server. The
    // callers load the keys with WczytajDaneSerwerow afterwards, since writing them does not by
    // itself change the server already loaded.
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
        // The log is empty here only if the caller left it so. Tests that loop over cases set an
        // empty answer first where lines from an earlier case would otherwise be taken up as
        // history.
        mon.Monitoruj();
        Clear();
    }

    // Empties the pane and the list of calls only. The status pane, hint, bar, balloon text and
    // balloon kind keep what the last cycle set, so a check on one of those after a quiet cycle
    // may be reading an older value.
    void Clear()
    {
        view.pane.clear();
        view.calls.clear();
    }

    // Runs a cycle at moment now with these lines on server S.
    void CycleAt(TDateTime now, const QStringList& lines)
    {
        // The clock has to be set before the cycle starts: the cycle takes the server's new last
        // test and the stamps of its error lines from it. The lines replace whatever answer the
        // server had, a failure included.
        clock.set(now);
        fetcher.SetLines(Url("192.0.2.1"), lines);
        mon.Monitoruj();
    }
};

}  // namespace

// The ten seconds give lines that were written around the last download a second chance. With the
// last test at 12:00:00 the limit is 11:59:50, so 11:59:51 is read and 11:59:49 is not.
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
    // The Down list shows that the upper line was not merely kept out of the pane but not
    // processed at all. The last test then moves to the cycle's own moment, 12:05:00, and not to
    // the stamp of the newest line read.
    EXPECT_EQ(mon.slDown(), QStringList{Line("edge", last - 9 * kSecond) + "S|"});
    EXPECT_EQ(mon.Srv[1].OstatniTest, last + 5 * kMinute);
}

// The repeat bound is inclusive. With RepeatTime 10 and a first report at 12:00, a line at 12:09
// is kept back, while those at 12:10 and 12:11 are reported.
TEST_F(Cycle, RepeatComesAfterRepeatTimeMinutes)
{
    struct Case {
        int minute;
        bool reported;
    } cases[] = {{9, false}, {10, true}, {11, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        // Each case gets a monitor, ini and view of its own, because the entry that a case leaves
        // in memory would decide whether the next one's line counts as a repeat.
        QTemporaryDir d;
        TIni i(d.path());
        i.WriteKey("0", "RepeatTime", "10");
        i.WriteKey("1", "Nazwa", "S");
        i.WriteKey("1", "IP", "192.0.2.1");
        FakeView v;
        FakeFetcher f;
        // Half a minute before noon, so that the first cycle's last test lies before the line
        // stamped 12:00:00 and the second cycle reads that line as an event.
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
        // The last test is 12:00:30 by now, so this walk reads the later line and stops at the one
        // from noon, 30 seconds behind. What the later line is measured against is therefore the
        // entry in slMem and not the older line in the log.
        clk.set(later + 30 * kSecond);
        f.SetLines(Url("192.0.2.1"), {Line("D", noon), Line("D", later)});
        m.Monitoruj();
        if (c.reported) {
            EXPECT_EQ(v.pane, (QStringList{EventLine("S", "D", later), kSeparator}));
            EXPECT_EQ(m.slMem(), QStringList{Line("D", later) + "S|"}) << "the memory entry is replaced";
        } else {
            EXPECT_TRUE(v.pane.isEmpty()) << v.pane.join('\n').toStdString();
            // A line that is kept back does not touch the entry. The waiting time runs from the
            // last report and not from the last line seen, otherwise a device that reports every
            // nine minutes would be reported once and then fall silent.
            EXPECT_EQ(m.slMem(), QStringList{Line("D", noon) + "S|"});
        }
    }
}

// With RepeatTime 10 an entry lives for 15 minutes: at 14 it is still there, at 16 it is gone.
TEST_F(Cycle, MemoryEntriesExpireAfterOneAndAHalfRepeatTimes)
{
    ini.WriteKey("0", "RepeatTime", "10");
    struct Case {
        int minutes;
        bool stays;
    } cases[] = {{14, true}, {16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        // Forgets both lists and makes the next cycle a first one again. In the second round that
        // first cycle still meets the first round's log, but a first cycle leaves slMem empty, so
        // the checks below, which look at slMem alone, are not disturbed.
        mon.ResetMemory();
        OneServerPastFirstCycle();
        const TDateTime t0 = clock.Now() + kMinute;
        CycleAt(t0 + 30 * kSecond, {Line("A", t0)});
        ASSERT_EQ(mon.slMem(), QStringList{Line("A", t0) + "S|"});
        // A's own line, not yet due for a repeat, does not keep the entry: it meets it, expires it
        // and, having found it, adds nothing.
        const TDateTime now = t0 + c.minutes * kMinute;
        // Read from the bottom: A at t0 + 5 minutes, then B, and A at t0 ends the walk because it
        // lies 30 seconds before the last test. B is a new device and goes to the front of slMem,
        // which is why it stands before A when A survives.
        CycleAt(now, {Line("A", t0), Line("B", now - kMinute), Line("A", t0 + 5 * kMinute)});
        if (c.stays)
            EXPECT_EQ(mon.slMem(), (QStringList{Line("B", now - kMinute) + "S|", Line("A", t0) + "S|"}));
        else
            EXPECT_EQ(mon.slMem(), QStringList{Line("B", now - kMinute) + "S|"});
    }
}

// Two separate limits are at work. Leaving the Down list depends on the period in the line: with
// period 5 the device is still Down after 11 minutes and gone after 13, whatever RepeatTime is.
// Showing the recovery depends on RepeatTime: the silence must be no longer than 1.2 times its
// value.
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
        // The recovery line carries the moment of the cycle that noticed the silence, not the
        // stamp of the device's last line, and its arrow points the other way from that of an
        // event line.
        const QString recovery = FormatDateTime(now) + "  S <- D X : Down -> Up";
        if (c.shown)
            EXPECT_EQ(view.pane, (QStringList{recovery, kSeparator}));
        else
            EXPECT_TRUE(view.pane.isEmpty()) << view.pane.join('\n').toStdString();
        // A recovery is told in the pane only. It neither raises the balloon nor flashes the
        // window, so a cycle with nothing else to say stays quiet.
        EXPECT_FALSE(view.calls.contains("ShowBalloon"));
        EXPECT_FALSE(view.calls.contains("StartFlash"));
    }
}

// The walk starts at the bottom, so the line at t2 is met first and reported. The line at t1
// belongs to the same device and falls within the default RepeatTime of 10 minutes, so it adds
// neither a report nor an entry, and the older stamp must not replace the newer one.
TEST_F(Cycle, TwoLinesOfOneDeviceGiveOneReportAndTheNewerLineStaysDown)
{
    OneServerPastFirstCycle();
    const TDateTime t1 = clock.Now() + kMinute, t2 = t1 + kMinute;
    CycleAt(t2 + 30 * kSecond, {Line("D", t1), Line("D", t2)});
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", t2), kSeparator}));
    EXPECT_EQ(mon.slMem(), QStringList{Line("D", t2) + "S|"});
    EXPECT_EQ(mon.slDown(), QStringList{Line("D", t2) + "S|"});
    // An entry is the log line followed by the server's name and a bar. The status pane shows it
    // in that raw form, and the number in the hint is the number of Down entries.
    EXPECT_EQ(view.status, QStringList{Line("D", t2) + "S|"});
    EXPECT_EQ(view.hint, "Velkor Monitor (1)");
}

TEST_F(Cycle, FailedDownloadReportsAndStillMovesTheLastTest)
{
    OneServerPastFirstCycle();
    const TDateTime before = clock.Now();
    fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
    clock.set(before + kMinute);
    mon.Monitoruj();
    // A failed download moves the last test on although nothing was read. The price shows below:
    // with the last test at 12:01:00 the next walk stops at 12:00:50, so a line stamped 12:00:30
    // is passed over.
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

// Three servers, with the bad lines in the middle one, show that lines that do not convert cost
// neither the good line of the same server nor the servers before and after it.
TEST_F(Cycle, LinesThatDoNotConvertAreLeftOutWithOneErrorLinePerServer)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    Server(3, "S3", "192.0.2.3");
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    Clear();
    const TDateTime last = clock.Now();
    const TDateTime t = last + kMinute;
    const QString date = FromDayCount(t).toString("dd.MM.yyyy"), time = FromDayCount(t).toString("HH:mm:ss");
    // One line fails on its date, a 30 February, the other on its period, which must be a whole
    // number. Both stand below the good line, so the walk has to get past them to reach it.
    const QString badDate = "B|X|E|30.02.2026|12:00:00|M|5|";
    const QString badPeriod = "C|X|E|" + date + "|" + time + "|M|5.5|";
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t)});
    // The newest bad line is named; the walk goes on past both to the good line above them.
    fetcher.SetLines(Url("192.0.2.2"), {Line("B", t), badDate, badPeriod});
    fetcher.SetLines(Url("192.0.2.3"), {Line("C", t)});
    clock.set(t + kMinute);
    EXPECT_NO_THROW(mon.Monitoruj());
    // The error line counts both lines but quotes only the newest, the one at the bottom of the
    // log, and gives the reason that one failed. The unreadable date further up is covered by the
    // count alone.
    const QString error = FormatDateTime(t + kMinute) + "  Błąd: S2 -> pominięto 2 wiersze dziennika, najnowszy \"" +
                          badPeriod + "\": '5.5' is not a valid integer value";
    EXPECT_EQ(view.pane, (QStringList{EventLine("S3", "C", t), EventLine("S2", "B", t), EventLine("S1", "A", t), error,
                                      kSeparator}));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(mon.Srv[i].OstatniTest, t + kMinute) << i;
    // Servers are walked from slot 1 upwards and each new entry goes to the front, so the lists
    // end up with the last server first: C, B, A.
    EXPECT_EQ(mon.slDown(), (QStringList{Line("C", t) + "S3|", Line("B", t) + "S2|", Line("A", t) + "S1|"}));
    EXPECT_EQ(view.panel[0], "Testów: 2") << "the status bar is refreshed";
    EXPECT_EQ(view.balloonText, "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 3\r\nWykryto błąd");
}

TEST_F(Cycle, WhatDoesNotConvertOfALineIsNamedInItsErrorLine)
{
    // An hour ahead: every case's line is newer than its cycle's last test.
    const TDateTime t = clock.Now() + 60 * kMinute;
    const QString date = FromDayCount(t).toString("dd.MM.yyyy"), time = FromDayCount(t).toString("HH:mm:ss");
    // The error text names the moment as year-month-day, although the log writes the day first.
    // The expected reasons are therefore built from this stamp and not from the text in the line.
    const QString stamp = FromDayCount(t).toString("yyyy-MM-dd HH:mm:ss");
    // Long enough to push the line past the 200 characters that are quoted. The part before the
    // message takes 26 of them: 6 for "D|X|E|", 11 for the date with its bar and 9 for the time
    // with its bar. That leaves 174 characters of message before the dots.
    const QString longMessage(300, u'm');
    struct Case {
        QString line;
        QString shown;  // the line as the error line quotes it
        QString why;
    } cases[] = {
        {"D|X|E|31.04.2026|" + time + "|M|5|", "", "'2026-04-31 " + time + "' is not a valid date and time"},
        {"D|X|E|" + date + "|25:00:00|M|5|", "", "'" + stamp.left(10) + " 25:00:00' is not a valid date and time"},
        {"D|X|E|" + date + "|" + time + "|M|x|", "", "'x' is not a valid integer value"},
        {"D|X|E|" + date + "|" + time + "|M||", "", "'' is not a valid integer value"},
        // Not of the log's form (fewer than seven fields closed), and its own stamp does not convert.
        {"D|X|E|31.02.2026|" + time + "|M", "", "'2026-02-31 " + time + "' is not a valid date and time"},
        // A stamp more than a day ahead: an agent's wrong clock.
        {"D|X|E|" + FromDayCount(t + 2).toString("dd.MM.yyyy") + "|" + time + "|M|5|", "",
         "czas wiersza jest ponad dobę w przyszłości"},
        {"D|X|E|31.12.2099|00:00:00|x|5|", "", "czas wiersza jest ponad dobę w przyszłości"},
        // A long line is quoted with its first 200 characters.
        {"D|X|E|" + date + "|" + time + "|" + longMessage + "|?|",
         "D|X|E|" + date + "|" + time + "|" + longMessage.left(200 - 26) + "...", "'?' is not a valid integer value"},
    };
    OneServerPastFirstCycle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        Clear();
        CycleAt(clock.Now() + kMinute, {c.line});
        const QString shown = c.shown.isEmpty() ? c.line : c.shown;
        EXPECT_EQ(view.pane, (QStringList{FormatDateTime(clock.Now()) + "  Błąd: S -> pominięto wiersz dziennika \"" +
                                              shown + "\": " + c.why,
                                          kSeparator}));
        // A line that was left out must not reach either list. An entry that cannot be converted
        // would otherwise be met again by each later pass over the lists.
        EXPECT_TRUE(mon.slMem().isEmpty());
        EXPECT_TRUE(mon.slDown().isEmpty());
    }
}

// A line that is not of the log's form (a web server's page, a line whose fields were never
// closed) is shown and alerts, but is no device: never remembered, never Down, never recovered.
TEST_F(Cycle, LinesNotOfTheLogsFormAreShownButNeverRemembered)
{
    struct Case {
        const char* what;
        std::function<QString(TDateTime)> line;
        std::function<QString(TDateTime)> shown;  // the cycle's first line
        // With a readable stamp the line falls behind the last test, or is already known, and is
        // shown once. Without one nothing places it in time, so each of the three cycles shows it
        // again.
        bool everyCycle;                            // no stamp: every walk reaches it
    };
    auto date = [](TDateTime t) { return FromDayCount(t).toString("dd.MM.yyyy") + "|" + FromDayCount(t).toString("HH:mm:ss"); };
    const Case cases[] = {
        {"a web page's line", [](TDateTime) { return QString("<html>"); }, [](TDateTime) { return QString("<html>"); },
         true},
        {"no final bar", [&](TDateTime t) { return "D|X|E|" + date(t) + "|M|5"; },
         [](TDateTime t) { return FormatDateTime(t) + "  S -> D X E :M"; }, false},
        // The time never closed by a bar: the stamp is the date alone, tomorrow's midnight here.
        {"fields never closed", [&](TDateTime t) { return "D|X|E|" + date(t + 1); },
         [](TDateTime t) { return FromDayCount(t + 1).toString("yyyy-MM-dd") + "   S -> D X E :"; }, false},
        {"no date of its own", [](TDateTime) { return QString("D|X|E|31.02.2026"); },
         [](TDateTime) { return QString("D|X|E|31.02.2026"); }, true},
    };
    OneServerPastFirstCycle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TDateTime t = clock.Now() + kMinute;
        const QString line = c.line(t);
        for (int k = 0; k < 3; ++k) {
            Clear();
            // Five, ten and fifteen minutes after t. A line stamped t is thus well behind the last
            // test from the second cycle on.
            CycleAt(t + (k + 1) * 5 * kMinute, {line});
            if (k == 0 || c.everyCycle) {
                ASSERT_FALSE(view.pane.isEmpty()) << k;
                EXPECT_EQ(view.pane.first(), c.shown(t)) << k;
                // Either path will do here. Which of them is taken depends on the window's state,
                // and this test only asks that the line is not shown silently.
                EXPECT_TRUE(view.calls.contains("StartFlash") || view.calls.contains("ShowBalloon")) << "it alerts";
            } else {
                EXPECT_TRUE(view.pane.isEmpty()) << k << ": " << view.pane.join('\n').toStdString();
            }
            EXPECT_TRUE(mon.slMem().isEmpty()) << mon.slMem().join('\n').toStdString();
            EXPECT_TRUE(mon.slDown().isEmpty()) << mon.slDown().join('\n').toStdString();
        }
    }
}

// Since such a line cannot be placed in time, the monitor has to remember which ones it has
// already told. Otherwise the same error line, and its alarm, would come back with each cycle.
TEST_F(Cycle, UnreadableLineIsReportedOnceWhileLaterWalksMeetIt)
{
    OneServerPastFirstCycle();
    // A stamp that does not convert cannot be placed in time, so every walk reaches the line while
    // nothing older with a stamp comes after it.
    const QString bad = "D|X|E|31.02.2026|12:00:00|M|5|";
    CycleAt(clock.Now() + kMinute, {bad});
    // Two lines: the error and the separator under it.
    EXPECT_EQ(view.pane.size(), 2);
    for (int k = 0; k < 3; ++k) {
        Clear();
        CycleAt(clock.Now() + kMinute, {bad});
        EXPECT_TRUE(view.pane.isEmpty()) << view.pane.join('\n').toStdString();
        EXPECT_FALSE(view.calls.contains("StartFlash"));
    }
    // A second unreadable line is new: only it is counted.
    Clear();
    const QString bad2 = "E|X|E|31.02.2026|12:00:01|M|5|";
    CycleAt(clock.Now() + kMinute, {bad, bad2});
    // The text speaks of one line left out, in the singular, although the walk met two: the one
    // already told is neither counted nor quoted.
    EXPECT_EQ(view.pane, (QStringList{FormatDateTime(clock.Now()) + "  Błąd: S -> pominięto wiersz dziennika \"" + bad2 +
                                          "\": '2026-02-31 12:00:01' is not a valid date and time",
                                      kSeparator}));
}

// Polish takes one form for 2 to 4 and another for 5 and up, but the last digit alone does not
// decide. 22 goes with 2, while 12 goes with 5, because 12 to 14 are exceptions.
TEST_F(Cycle, UnreadableLinesCountInPolish)
{
    struct Case {
        int n;
        const char* words;
    } cases[] = {{2, "2 wiersze"}, {4, "4 wiersze"}, {5, "5 wierszy"}, {12, "12 wierszy"}, {22, "22 wiersze"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        mon.ResetMemory();
        // The log is emptied before the first cycle. The lines of the case before would otherwise
        // be met there and told as already known, and the count below would come out short.
        fetcher.SetLines(Url("192.0.2.1"), {});
        OneServerPastFirstCycle();
        QStringList lines;
        for (int k = 0; k < c.n; ++k)
            lines << "D" + QString::number(k) + "|X|E|31.02.2026|12:00:00|M|5|";
        CycleAt(clock.Now() + kMinute, lines);
        ASSERT_EQ(view.pane.size(), 2);
        EXPECT_TRUE(view.pane[0].contains(QString(" -> pominięto ") + c.words + " dziennika, najnowszy \"" + lines.last()))
            << view.pane[0].toStdString();
    }
}

// The lists are filled by hand with entries the walk itself would not have put there. They have to
// be dropped rather than end the cycle, and dropped for good, so that the error is not told again.
TEST_F(Cycle, EntriesThatDoNotConvertAreDroppedWithOneErrorLinePerServer)
{
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() - kMinute;
    const QString good = Line("G", t) + "S|";
    // An entry has the server's name as its eighth field, and that name decides whose error line
    // it is counted in. T is not a configured server at all, yet its entry is still told under T.
    const QString badStamp = "A|X|E|31.02.2026|12:00:00|M|5|S|";
    const QString badPeriod = Line("B", t, "five") + "S|";
    const QString otherServer = Line("C", t, "") + "T|";
    // The first list goes to slMem, the second to slDown. S gets one bad entry in each, which
    // shows that its error line sums over both lists.
    mon.UstawListy({badStamp, good}, {good, badPeriod, otherServer});
    clock.advanceMinutes(1);
    EXPECT_NO_THROW(mon.Monitoruj());
    const QString now = FormatDateTime(clock.Now());
    // Each list from its last entry to its first, slMem first; errors show last first.
    EXPECT_EQ(view.pane, (QStringList{now + "  Błąd: T -> usunięto wpis z pamięci \"" + otherServer +
                                          "\": '' is not a valid integer value",
                                      now + "  Błąd: S -> usunięto 2 wpisy z pamięci, pierwszy \"" + badStamp +
                                          "\": '2026-02-31 12:00:00' is not a valid date and time",
                                      kSeparator}));
    EXPECT_EQ(mon.slMem(), QStringList{good});
    EXPECT_EQ(mon.slDown(), QStringList{good});
    // The alerts find them as errors of no slot.
    ASSERT_EQ(mon.OstatniRaport().size(), 1u);
    // Slot 0 marks a part of the report that belongs to no server, since the entries are dropped
    // outside any server's walk.
    EXPECT_EQ(mon.OstatniRaport()[0].Slot, 0);
    EXPECT_EQ(mon.OstatniRaport()[0].Bledy.size(), 2);
    // Gone for good: the next cycle has nothing to say.
    Clear();
    clock.advanceMinutes(1);
    mon.Monitoruj();
    EXPECT_TRUE(view.pane.isEmpty());
}

// A digit and the letter O make the value unreadable. These settings are needed before any server
// is visited, so the cycle ends without a download and passes the error to its caller, but it must
// still run its final report and clear its running state, or no later cycle could start.
TEST_F(Cycle, SettingThatDoesNotConvertEndsTheCycleWithItsError)
{
    // TestTime is not among them. An unreadable TestTime ends the tick and the options command,
    // while a cycle started directly goes on with the lowest download bound.
    const char* keys[] = {"RepeatTime", "ConnectTimeout", "Historia"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        ini.WriteKey("0", key, "1O");
        Server(1, "S", "192.0.2.1");
        mon.WczytajDaneSerwerow();
        fetcher.batches.clear();
        // A value no scroll would leave, used as a mark: if it has changed afterwards, the final
        // report has been through the pane.
        view.scrolledTo = -1;
        try {
            mon.Monitoruj();
            FAIL() << "no error";
        } catch (const TConvertError& e) {
            EXPECT_EQ(e.message(), "'1O' is not a valid integer value");
        }
        EXPECT_TRUE(fetcher.batches.empty());
        EXPECT_FALSE(mon.TrwaMonitoring());
        EXPECT_NE(view.scrolledTo, -1) << "the final report ran";
        // Taken out again so that the next round fails on its own key and not on this one.
        ini.DeleteKey("0", key);
    }
}

// In a first cycle the lines come under a header that names the look-back, eight hours by default,
// and the balloon speaks of archived events. The kind is a warning, since these are not fresh
// alarms.
TEST_F(Cycle, FirstCycleReportsHistory)
{
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    const TDateTime now = clock.Now();
    const QStringList lines = {Line("A", now - 3 * 60 * kMinute), Line("B", now - 2 * 60 * kMinute),
                               Line("C", now - 60 * kMinute)};
    fetcher.SetLines(Url("192.0.2.1"), lines);
    // A mark to show that the first cycle does not write the number of Down devices into the bar:
    // that is left to later cycles, once the walk has news to judge by.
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
    // History is put into the Down list but not into the memory of reports. A device's next line
    // after the start is therefore reported at once and does not have to wait out RepeatTime.
    EXPECT_TRUE(mon.slMem().isEmpty());
    // The walk goes from the newest line to the oldest and puts each entry at the front, so the
    // list ends in the order of the log.
    EXPECT_EQ(mon.slDown(), (QStringList{lines[0] + "S|", lines[1] + "S|", lines[2] + "S|"}));
    EXPECT_EQ(view.statusSets, 1) << "the status pane is set once per cycle";
}

// A slot is visited when it has a name and an address of at least 7 characters, the length of the
// shortest dotted one. Only the exact value "1" for SSL selects https, so "true" gives plain http.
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
    // Replaces the empty value from the table for slot 5. A leading space is enough to make the
    // value something other than "1", so this server is fetched over http as well.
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
        // Requests keep the numbers of their slots, not their places in the batch. The three
        // visited servers are slots 1, 4 and 5, so the second request has to carry "user4".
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
        // The connect timeout and the certificate file come from the common section and are the
        // same in each request, also in those that go over plain http.
        EXPECT_EQ(got[k].TimeoutSrv, 700);
        EXPECT_EQ(got[k].CAFile, "/etc/velkor/ca.pem");
    }
}

// The servers are walked in slot order and each one's lines land above those already there, hence
// S2 over S1. Within a server the walk runs from newest to oldest, and adding on top turns that
// back into the order of the log.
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

// Minimised, the program uses the tray: icon, balloon and, only if Sound is exactly "1", the
// sound. With the window shown it flashes and plays the sound whatever Sound says, unless the pane
// has the focus: then the user is looking at it and nothing is called.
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
        // A new device name in each round. The same one again would fall within RepeatTime, would
        // not be reported and would raise no alarm to compare.
        CycleAt(t + kSecond, {Line("D" + QString::number(n++), t)});
        EXPECT_EQ(view.calls, c.calls);
        EXPECT_EQ(view.pane.last(), kSeparator);
    }
}

// Neither Sound nor a sound path is in the ini here. The tray sound counts as switched on when its
// key is absent, and the file then is the default one set on the monitor.
TEST_F(Cycle, MinimisedAlertWithoutSoundPathPlaysTheDefault)
{
    mon.DomyslnyDzwiek = "/app/balloon.wav";
    view.minimized = true;
    OneServerPastFirstCycle();
    CycleAt(clock.Now() + kMinute, {Line("D", clock.Now() + 30 * kSecond)});
    EXPECT_TRUE(view.calls.contains("PlaySound:/app/balloon.wav"));
}

// The error text and the error kind are already set for the balloon in the first cycle, but
// neither the balloon nor the sound is called. From the second cycle on the same failure does
// alert.
TEST_F(Cycle, ErrorsInTheFirstCycleAlertNothingAndLaterCombineWithEvents)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    mon.WczytajDaneSerwerow();
    fetcher.SetError(Url("192.0.2.2"), "Błąd: x -> y");
    view.minimized = true;
    mon.Monitoruj();
    // With an error and no history there is neither the header nor the closing separator, only the
    // line itself.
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
    // Events and errors share one balloon. The text joins both parts, and a single error is enough
    // to turn its kind from a warning into an error.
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
    // Lets the clock run on during the download, so that the bar has a duration to show: 1.234
    // seconds appear as 1,23, with a decimal comma and two places.
    fetcher.onFetch = [this] { clock.advanceSeconds(1.234); };
    clock.set(t + kMinute);
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t), "raw line", Line("B", t)});
    mon.Monitoruj();
    // Down entries last to first, exactly as stored.
    // The raw line is shown, but it is no device.
    EXPECT_EQ(view.status, (QStringList{Line("B", t) + "S|", Line("A", t) + "S|"}));
    EXPECT_EQ(view.hint, "Velkor Monitor (2)");
    EXPECT_EQ(view.panel[0], "Testów: 2");
    EXPECT_EQ(view.panel[1], "Down: 2");
    EXPECT_EQ(view.panel[2], "t = 1,23 [s]");
    EXPECT_EQ(view.panel[3], "Test: " + FormatDateTime(clock.Now()));
    EXPECT_EQ(view.panel[4], "Powtórzenie komunikatu co: 7 [min]");
    EXPECT_EQ(view.balloonTitle, "Velkor Monitor");

    // Once everything is up again.
    fetcher.onFetch = nullptr;
    // Two cycles are needed. The first after a reset only puts up the text that the next test is
    // awaited, and the second can say that nothing is Down. The lines still in the log are about a
    // minute behind the last test, so neither walk brings A and B back.
    mon.ResetMemory();
    mon.Monitoruj();
    mon.Monitoruj();
    EXPECT_EQ(view.status, QStringList{FormatDateTime(clock.Now()) + "  Brak urządzeń ze statusem \"Down\""});
    EXPECT_EQ(view.hint, "Velkor Monitor - status: OK");
}

// With nothing to visit the status pane keeps its old text, since no log has been read that could
// confirm or change it. The cycle still counts, clears the hint and fills the bar, with a duration
// of zero.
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
}

TEST_F(Cycle, LineThatNeverMatchesItsEntryIsRememberedOnce)
{
    // Without the mend each cycle added one more copy of these entries to both lists.
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    // An entry normally has the server's name as its eighth field. Here the line itself already
    // has eight, so its own text takes that place and the name lands in the ninth, which keeps the
    // entry from being recognised as belonging to S.
    const QString eightFields = "D|X|E|" + FromDayCount(t).toString("dd.MM.yyyy") + "|" +
                                FromDayCount(t).toString("HH:mm:ss") + "|M|5|eighth|";
    for (int k = 0; k < 4; ++k) {
        // The log starts with lines of no stamp, so every walk reaches them again.
        CycleAt(t + (k + 1) * kMinute, {"no bars", eightFields});
    }
    // The line of no bars is no device: never remembered.
    EXPECT_EQ(mon.slMem(), (QStringList{eightFields + "S|"}));
    EXPECT_EQ(mon.slDown(), (QStringList{eightFields + "S|"}));
}

// An answer that is not a log is shown as it came, in its own order and closed by an empty line.
// It counts as a single event in the balloon, however many lines it has.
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

TEST_F(Cycle, LineWithAPeriodThatIsNotAWholeNumberNeverReachesTheDownList)
{
    // In a first cycle, which has no recovery pass to meet it later.
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    const TDateTime t = clock.Now() - kMinute;
    fetcher.SetLines(Url("192.0.2.1"), {Line("D", t, "five"), Line("E", t)});
    mon.Monitoruj();
    EXPECT_EQ(mon.slDown(), QStringList{Line("E", t) + "S|"});
    EXPECT_TRUE(view.pane.contains(FormatDateTime(clock.Now()) + "  Błąd: S -> pominięto wiersz dziennika \"" +
                                   Line("D", t, "five") + "\": 'five' is not a valid integer value"))
        << view.pane.join('\n').toStdString();
    Clear();
    clock.set(t + 2 * kMinute);
    // Nothing thrown here means that the entry with the unreadable period did not get in by way of
    // the history. Judging the Down list needs each entry's period as a number.
    EXPECT_NO_THROW(mon.Monitoruj());
    EXPECT_EQ(mon.Srv[1].OstatniTest, t + 2 * kMinute);
    EXPECT_EQ(mon.slDown(), QStringList{Line("E", t) + "S|"});
}

// The interval is (TestTime + 1) x 1050 ms. The default of 60 gives 64050, and 900 gives 946050.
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
    // Setting an interval restarts a running timer, so writing the same value at each tick would
    // shift the next one. The timer is only touched when the value has changed.
    EXPECT_EQ(timer.intervalSets, 1) << "an unchanged interval is not set again";
    EXPECT_EQ(fetcher.batches.size(), 2u);

    // A tick and a manual check while a cycle awaits its downloads set the interval and start nothing.
    fetcher.hold = true;
    mon.Monitoruj();
    ASSERT_TRUE(mon.TrwaMonitoring());
    ini.WriteKey("0", "TestTime", "900");
    mon.TimerMonitorujTimer(timer);
    mon.TimerMonitorujTimer(timer);
    EXPECT_EQ(fetcher.batches.size(), 3u);
    EXPECT_EQ(timer.interval, 946050);
    fetcher.Release();
    EXPECT_FALSE(mon.TrwaMonitoring());
    fetcher.hold = false;

    ini.WriteKey("0", "TestTime", "sixty");
    // The interval is worked out before the cycle is started, so an unreadable TestTime ends the
    // tick with its error and no further batch goes out.
    EXPECT_THROW(mon.TimerMonitorujTimer(timer), TConvertError);
    EXPECT_EQ(fetcher.batches.size(), 3u);
}

TEST_F(Cycle, OptionsCommandRunsACycleAfterItsDialogAndRestartsTheCountdown)
{
    FakeTimer timer;
    timer.enabled = true;
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    CycleAt(t + kSecond, {Line("D", t)});
    // The first cycle and the one just run. The counter tells below whether a cycle was a later
    // one, where it goes up, or a first one again, where it starts over at 1.
    ASSERT_EQ(mon.Licznik, 2);
    ASSERT_FALSE(mon.slDown().isEmpty());

    // Cancel: nothing reset, yet the cycle runs. Monitoring goes on while the dialog is open.
    bool timerOnInDialog = false;
    int restarts = 0;
    // Counts the changes from off to on and not the calls, since only such a change starts the
    // countdown afresh.
    struct CountingTimer : FakeTimer {
        int* restarts = nullptr;
        void SetEnabled(bool on) override
        {
            if (on && !enabled)
                ++*restarts;
            FakeTimer::SetEnabled(on);
        }
    } counting;
    counting.restarts = &restarts;
    counting.enabled = true;
    // The dialog is the first function and returns whether it was closed with OK, and the second
    // applies the styles. Cancelling skips the reset and the styles, but a cycle still follows, so
    // the counter goes from 2 to 3.
    mon.OptionsCommand(counting, [&] { timerOnInDialog = counting.enabled; return false; }, [] {});
    EXPECT_TRUE(timerOnInDialog);
    EXPECT_EQ(restarts, 1) << "the countdown starts afresh after the dialog";
    EXPECT_EQ(mon.Licznik, 3);
    EXPECT_TRUE(counting.enabled);
    EXPECT_EQ(counting.interval, 64050);

    // OK: a first cycle with the settings just saved.
    Clear();
    int styles = 0;
    ini.WriteKey("0", "RepeatTime", "20");
    mon.OptionsCommand(timer, [] { return true; }, [&] { ++styles; });
    EXPECT_EQ(styles, 1);
    // After OK the memory is reset before the cycle, so the counter is back at 1 and the bar
    // already shows the new RepeatTime.
    EXPECT_EQ(mon.Licznik, 1);
    EXPECT_EQ(view.panel[4], "Powtórzenie komunikatu co: 20 [min]");
    EXPECT_FALSE(mon.TrwaMonitoring());
    EXPECT_TRUE(timer.enabled);

    // A failing cycle still restarts the timer and passes its error on.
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

// What the program may ask of the cycle while it waits: for its password, or for its downloads.
TEST_F(Cycle, WhatACycleThatWaitsDoesWithEachRequest)
{
    // A cycle can wait at two points: for a server's password, before any request exists, and for
    // its batch of downloads. What a request from outside has to undo differs between them, so
    // each row names both.
    enum class Waits { Password, Downloads };
    enum class Request { Tick, ManualCheck, OptionsOk, Exit, TerminationSignal, LatePassword, LateBatch };
    struct Case {
        const char* what;
        Waits waits;
        Request request;
        // Counted from the moment the cycle under test starts. A cycle that awaits a password has
        // no batch yet, so giving way to a new one makes 1 there, but 2 when the downloads were
        // already running.
        int batchesAfter;      // batches started once the request is handled (the held one included)
        bool runsAfter;        // a cycle still runs
        QStringList pane;      // what the event pane shows in the end (after the held answers came)
        bool endCalled;        // the exit's continuation ran
    };
    const QString event = EventLine("S", "N", At(2026, 12, 15, 12, 1, 50));
    const QString history = "---- historia - 8 h " + QString(92, u'-');
    const Case cases[] = {
        {"tick while the downloads run", Waits::Downloads, Request::Tick, 1, true, {event, kSeparator}, false},
        {"manual check while the downloads run", Waits::Downloads, Request::ManualCheck, 1, true, {event, kSeparator}, false},
        {"options while the downloads run: it gives way", Waits::Downloads, Request::OptionsOk, 2, false,
         {history, event, kSeparator}, false},
        {"exit while the downloads run: cancelled, reported without error lines", Waits::Downloads, Request::Exit, 1,
         false, {}, true},
        {"signal while the downloads run", Waits::Downloads, Request::TerminationSignal, 1, false, {}, true},
        {"its batch ends after it gave way", Waits::Downloads, Request::LateBatch, 2, false, {history, event, kSeparator},
         false},
        {"tick while a password is awaited", Waits::Password, Request::Tick, 0, true, {event, kSeparator}, false},
        {"options while a password is awaited", Waits::Password, Request::OptionsOk, 1, false,
         {history, event, kSeparator}, false},
        {"exit while a password is awaited: nothing downloaded", Waits::Password, Request::Exit, 0, false, {}, true},
        {"a password that comes after its cycle gave way", Waits::Password, Request::LatePassword, 1, false,
         {history, event, kSeparator}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeView v;
        FakeFetcher f;
        FakeClock clk{At(2026, 12, 15, 12, 0, 0)};
        TMonitor m(ini, clk, v, f, [](const QString& s) { return s; });
        FakeTimer timer;
        timer.enabled = true;
        Server(1, "S", "192.0.2.1");
        m.WczytajDaneSerwerow();
        m.Monitoruj();  // the first cycle, on an empty log
        // Ten seconds after the event line and two minutes after the first cycle, so whichever
        // cycle gets through reads the event once. A cycle after the options dialog is a first one
        // again and puts the history header above it.
        clk.set(At(2026, 12, 15, 12, 2, 0));
        f.SetLines(Url("192.0.2.1"), {Line("N", At(2026, 12, 15, 12, 1, 50))});
        std::vector<TMonitor::PasswordDone> awaited;
        if (c.waits == Waits::Password)
            m.UstawHasla([&] {
                // Keeps the function that hands the password back instead of calling it, which
                // leaves the cycle waiting for as long as the test needs. The captured list has to
                // outlive the cycle for that.
                return [&](int, const QString&, TMonitor::PasswordDone gotowe) { awaited.push_back(std::move(gotowe)); };
            });
        f.hold = true;
        f.batches.clear();
        v.pane.clear();
        m.Monitoruj();
        ASSERT_TRUE(m.TrwaMonitoring());
        ASSERT_EQ(f.batches.size(), c.waits == Waits::Downloads ? 1u : 0u);
        if (c.waits == Waits::Password)
            m.UstawHasla(nullptr);  // the next cycle's passwords come at once
        bool ended = false;
        switch (c.request) {
        case Request::Tick:
            m.TimerMonitorujTimer(timer);
            break;
        // A manual check takes the same path as a tick, so two in a row stand for a tick followed
        // by the user's own request: neither may start a second cycle.
        case Request::ManualCheck:
            m.TimerMonitorujTimer(timer);
            m.TimerMonitorujTimer(timer);
            break;
        case Request::OptionsOk:
        case Request::LateBatch:
        case Request::LatePassword:
            // The answers are released only for the new cycle. The old batch stays held and comes
            // at the end, which is what lets these three requests check that a late answer changes
            // nothing.
            f.hold = false;
            m.OptionsCommand(timer, [] { return true; }, [] {});
            break;
        case Request::Exit:
        case Request::TerminationSignal:
            // With a password awaited the exit's continuation runs at once, as nothing has to be
            // stopped. With downloads running it has to wait until the cancelled batch has come
            // back and the report has been made.
            m.Zakoncz([&] { ended = true; });
            break;
        }
        EXPECT_EQ(f.batches.size(), size_t(c.batchesAfter));
        if (c.request == Request::Exit || c.request == Request::TerminationSignal) {
            if (c.waits == Waits::Downloads) {
                EXPECT_EQ(f.cancels, 1) << "the batch is cancelled";
                EXPECT_FALSE(ended) << "the report comes first";
                // The batch comes back with an error text because it was cancelled. The empty pane
                // expected for this row shows that such a text is not passed on as a failure of
                // the server.
                f.Release("Błąd: x -> Interrupted: the program is closing");
            }
            EXPECT_TRUE(ended);
            m.Monitoruj();
            EXPECT_EQ(f.batches.size(), size_t(c.batchesAfter)) << "no cycle starts after the exit";
        }
        EXPECT_EQ(m.TrwaMonitoring(), c.runsAfter);
        // Whatever the cycle still awaited comes now: to a cycle that has given way, it changes nothing.
        f.hold = false;
        // Stands for a keyring that answers after all. Its cycle may have given way by then, and
        // the answer must not start a download for it.
        for (auto& gotowe : awaited)
            gotowe("late", QString(), false);
        while (!f.held.empty())
            f.Release();
        EXPECT_EQ(v.pane, c.pane);
        EXPECT_FALSE(m.TrwaMonitoring());
        EXPECT_EQ(m.Dostepnosc(1).Bledy, 0) << "no failure counted for what was cut short";
    }
}

TEST_F(Cycle, TornLastLineIsReportedOnceAtTheCycleAfterItBecomesWhole)
{
    // A line of the log's full form: seven fields, each closed by a bar. The date and the time
    // have a fixed width, so the places where one such line is cut fit any other.
    auto full = [](TDateTime t) {
        const QDateTime dt = FromDayCount(t);
        return "Dev|detail|event|" + dt.toString("dd.MM.yyyy") + "|" + dt.toString("HH:mm:ss") + "|message|15|";
    };
    // Where the first download ends: inside each of the seven fields, and just before the last bar.
    const QString probe = full(clock.Now());
    const QStringList fields = probe.split('|');
    struct Cut {
        QString where;
        qsizetype keep;
    };
    std::vector<Cut> cuts;
    const char* names[] = {"device", "detail", "event text", "date", "time", "message", "period"};
    qsizetype start = 0;
    for (int f = 0; f < 7; ++f) {
        // Half of the field, but at least one character. For "Dev" that keeps 1 character, and for
        // "detail", which starts at 4, it keeps 7 and leaves "Dev|det".
        cuts.push_back({names[f], start + std::max<qsizetype>(1, fields[f].size() / 2)});
        start += fields[f].size() + 1;
    }
    cuts.push_back({"before the last bar", probe.size() - 1});
    // The line's own time: just before the download that tears it, or a minute before it (a slow
    // writer, or a clock behind ours): older than the next cycle's window.
    const int lagSeconds[] = {1, 60};
    for (const Cut& c : cuts) {
        for (int lag : lagSeconds) {
            SCOPED_TRACE(c.where.toStdString() + ", written " + std::to_string(lag) + " s before the download");
            mon.ResetMemory();
            // A new round starts on an empty log and an empty memory. The line torn in the last
            // round would otherwise still be known and would not be reported a second time.
            fetcher.SetLines(Url("192.0.2.1"), {});
            OneServerPastFirstCycle();
            const TDateTime t0 = clock.Now();
            const QString before = Line("P", t0 + 10 * kSecond);
            const TDateTime n1 = t0 + 2 * kMinute;
            const QString torn = full(n1 - lag * kSecond);
            clock.set(n1);
            // The second argument holds the lines that ended with a break, the third the rest
            // after the last break. That rest is what the monitor has to hold back until it knows
            // whether the writer has finished.
            fetcher.SetAnswer(Url("192.0.2.1"), {before}, torn.left(c.keep));
            mon.Monitoruj();
            EXPECT_EQ(view.pane, (QStringList{EventLine("S", "P", t0 + 10 * kSecond), kSeparator}))
                << "the torn line waits";
            EXPECT_FALSE(mon.slDown().join("").contains("Dev")) << "and is in no list";

            // Whole now, with a line after it.
            Clear();
            // The last test is n1 now, so the walk would stop at n1 - 10 seconds. With a lag of 60
            // the finished line is older than that, and it is read only because the monitor
            // remembers having seen it begin.
            const TDateTime n2 = n1 + 2 * kMinute;
            const QString after = Line("A", n2 - 30 * kSecond);
            clock.set(n2);
            fetcher.SetAnswer(Url("192.0.2.1"), {before, torn, after}, QString());
            mon.Monitoruj();
            // The finished line is reported with its own stamp and in its place in the log, before
            // the line that was written after it.
            EXPECT_EQ(view.pane, (QStringList{FormatDateTime(n1 - lag * kSecond) + "  S -> Dev detail event :message",
                                              EventLine("S", "A", n2 - 30 * kSecond), kSeparator}));
            EXPECT_TRUE(mon.slMem().contains(torn + "S|"));
            EXPECT_TRUE(mon.slDown().contains(torn + "S|"));

            Clear();
            clock.set(n2 + 2 * kMinute);
            mon.Monitoruj();
            EXPECT_TRUE(view.pane.isEmpty()) << "reported once";
        }
    }
}

// A failure in between moves the last test on to two minutes after n1, well past the line's stamp
// of n1 - 30 seconds. What is remembered about the torn line has to survive that, or the line
// would be lost.
TEST_F(Cycle, TornLineBehindAFailedDownloadStillComesOnce)
{
    OneServerPastFirstCycle();
    const TDateTime n1 = clock.Now() + 2 * kMinute;
    const QString line = Line("D", n1 - 30 * kSecond);
    clock.set(n1);
    fetcher.SetAnswer(Url("192.0.2.1"), {}, line.left(20));
    mon.Monitoruj();
    EXPECT_TRUE(view.pane.isEmpty());
    clock.advanceMinutes(2);
    fetcher.SetError(Url("192.0.2.1"), "Błąd: x -> y");
    mon.Monitoruj();
    Clear();
    clock.advanceMinutes(2);
    fetcher.SetAnswer(Url("192.0.2.1"), {line}, QString());
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", n1 - 30 * kSecond), kSeparator}));
}

TEST_F(Cycle, LastLineWithoutABreakIsWalkedWhenItsFieldsAreClosedAndHeldOtherwise)
{
    // A last line that never gets its line break. Downloads come every `gap` minutes; the writer
    // never goes on. `shownAt`: the download (1-based) at which the line first counts, 0: never
    // within the downloads run.
    struct Case {
        const char* what;
        int cut;         // characters cut off the end of the whole line
        int gap;         // minutes between downloads
        int downloads;
        // Two conditions show in the numbers. Two minutes apart, the sixth download is the first
        // that comes ten minutes after the first one. Ten minutes apart, the second download comes
        // after ten minutes as well, but the line counts only at the third. A dozen downloads
        // within seconds are not enough either.
        int shownAt;
        bool asEvent;    // reported as an event line (else as an unfinished line)
    };
    const Case cases[] = {
        {"whole but without a break", 0, 2, 3, 1, true},
        {"cut in its message, downloads 2 min apart", 3, 2, 8, 6, false},
        {"cut in its message, downloads 10 min apart", 3, 10, 4, 3, false},
        {"cut in its message, one download a second", 3, 0, 12, 0, false},
    };
    OneServerPastFirstCycle();
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TDateTime n1 = clock.Now() + 2 * kMinute;
        const QString dev = "D" + QString::number(run++);
        const QString whole = Line(dev, n1 - 5 * kSecond);
        // Cutting 3 characters takes away "|5|", so the message is left without the bar that would
        // close it. With nothing cut, only the line break is missing and the fields are complete.
        const QString tail = whole.left(whole.size() - c.cut);
        clock.set(n1);
        fetcher.SetAnswer(Url("192.0.2.1"), {}, tail);
        QStringList shown;
        int shownAt = 0;
        for (int d = 1; d <= c.downloads; ++d) {
            Clear();
            mon.Monitoruj();
            if (!view.pane.isEmpty()) {
                EXPECT_EQ(shownAt, 0) << "reported once, at download " << d;
                shownAt = d;
                shown = view.pane;
            }
            // A gap of 0 still moves the clock by a second, so the downloads are distinct moments
            // without the line getting noticeably older.
            clock.set(c.gap > 0 ? clock.Now() + c.gap * kMinute : clock.Now() + kSecond);
        }
        EXPECT_EQ(shownAt, c.shownAt);
        if (c.shownAt > 0 && c.asEvent) {
            EXPECT_EQ(shown, (QStringList{EventLine("S", dev, n1 - 5 * kSecond), kSeparator}));
        } else if (c.shownAt > 0) {
            // As it stands: its message was never closed by a bar.
            EXPECT_EQ(shown, (QStringList{FormatDateTime(n1 - 5 * kSecond) + "  S -> " + dev + " X E :", kSeparator}));
        }
        if (!c.asEvent) {
            // Such a line has no period to judge the silence by, so it must not become a Down
            // entry.
            EXPECT_FALSE(mon.slDown().join("").contains(dev + "|")) << "an unfinished line enters no list";
        }
        // Its writer goes on after all: a line still held is read now, as of its first sighting.
        Clear();
        fetcher.SetAnswer(Url("192.0.2.1"), {whole}, QString());
        mon.Monitoruj();
        if (c.shownAt == 0)
            EXPECT_EQ(view.pane, (QStringList{EventLine("S", dev, n1 - 5 * kSecond), kSeparator}));
        else
            EXPECT_TRUE(view.pane.isEmpty()) << "not twice";
        // Half an hour and an empty answer part the cases, so that no line held from this one
        // reaches the next.
        clock.advanceMinutes(30);
        fetcher.SetAnswer(Url("192.0.2.1"), {}, QString());
        mon.Monitoruj();
    }
}

// Found by fuzzing: a writer that died mid-line, its stamp more than a day ahead. The line is told
// as unfinished, which is what went wrong, not as a wrong clock.
TEST_F(Cycle, UnfinishedLineOfAStoppedWriterIsToldAsUnfinishedWhateverItsStamp)
{
    OneServerPastFirstCycle();
    // Two days ahead, past the one day that is tolerated. On a finished line this stamp would be
    // the reason given, so the test shows which of the two reasons comes first.
    const TDateTime ahead = clock.Now() + 2;
    const QString tail = "D|X|E|" + FromDayCount(ahead).toString("dd.MM.yyyy") + "|" +
                         FromDayCount(ahead).toString("HH:mm:ss") + "|";
    fetcher.SetAnswer(Url("192.0.2.1"), {}, tail);
    QStringList shown;
    // Four downloads, five minutes apart, are the most it may take. The loop leaves the clock at
    // the moment of the cycle that spoke up, which the expected stamp below relies on.
    for (int d = 0; d < 4 && shown.isEmpty(); ++d) {
        clock.advanceMinutes(5);
        Clear();
        mon.Monitoruj();
        shown = view.pane;
    }
    // The five closed fields are device, detail, event, date and time. Message and period are the
    // two that are missing.
    EXPECT_EQ(shown, (QStringList{FormatDateTime(clock.Now()) + "  Błąd: S -> pominięto wiersz dziennika \"" + tail +
                                      "\": wiersz nie został dokończony (zamknięte pola: 5 z 7)",
                                  kSeparator}));
    EXPECT_TRUE(mon.slMem().isEmpty());
    EXPECT_TRUE(mon.slDown().isEmpty());
}

TEST_F(Cycle, HeldLineThatGrowsIsNotTakenForAStoppedWriter)
{
    OneServerPastFirstCycle();
    const TDateTime n1 = clock.Now() + 2 * kMinute;
    const QString whole = Line("G", n1 - 5 * kSecond);
    clock.set(n1);
    // A slow writer: a few more characters at every download, 5 minutes apart, for 40 minutes.
    for (qsizetype keep = 10; keep < whole.size() - 1; keep += 3) {
        Clear();
        // The piece stays at least two characters short of the whole, so the bar after the period
        // is still missing and the line cannot count as finished. Each download finds it three
        // characters longer, and that growth is what keeps the wait for a stopped writer from
        // running out.
        fetcher.SetAnswer(Url("192.0.2.1"), {}, whole.left(std::min(keep, whole.size() - 2)));
        mon.Monitoruj();
        EXPECT_TRUE(view.pane.isEmpty()) << "held at " << keep;
        clock.advanceMinutes(5);
    }
    Clear();
    fetcher.SetAnswer(Url("192.0.2.1"), {whole}, QString());
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "G", n1 - 5 * kSecond), kSeparator}));
}

TEST_F(Cycle, TornLineInTheFirstCycleBringsNoHistoryBack)
{
    // A quiet log: its newest whole line an hour old, then a line being written.
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    const TDateTime now = clock.Now();
    const QString old = Line("H", now - 60 * kMinute);
    const QString line = Line("D", now - kSecond);
    // Only ten characters have arrived, not even a full date, so the monitor cannot know the
    // line's own time. What it keeps must bring back this line next time without reaching as far
    // as the one an hour older.
    fetcher.SetAnswer(Url("192.0.2.1"), {old}, line.left(10));
    mon.Monitoruj();
    Clear();
    clock.advanceMinutes(1);
    fetcher.SetAnswer(Url("192.0.2.1"), {old, line}, QString());
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", now - kSecond), kSeparator}));
    // A single event, told as a fresh one: the line that was already shown as history is not
    // counted again.
    EXPECT_EQ(view.balloonText, "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1");
}

TEST_F(Cycle, WholeAnswerShowsItsFirst64KiBAndSaysWhatWasLeftOut)
{
    OneServerPastFirstCycle();
    // 100-character lines: at most 200 are shown.
    QStringList page;
    for (int k = 0; k < 2000; ++k)
        page << QString::number(k).rightJustified(100, u'x');
    // The last argument is the size of the body as it was downloaded. It is far larger than the
    // lines handed over, as it is when the download itself has cut something.
    fetcher.SetAnswer(Url("192.0.2.1"), page, QString(), 50000000);
    clock.advanceMinutes(1);
    mon.Monitoruj();
    ASSERT_EQ(view.pane.size(), 203);
    EXPECT_EQ(view.pane.mid(0, 200), page.mid(0, 200));
    // 200 lines of 100 characters with CR LF stand for 20 400 bytes, and 50 000 000 less 20 400 is
    // 49 979 600. The pane holds those 200 lines, this closing line, an empty one and the
    // separator: 203.
    EXPECT_EQ(view.pane[200], "[... pominięto 49 979 600 z 50 000 000 bajtów odpowiedzi]");
    EXPECT_EQ(view.pane[201], "");
    EXPECT_EQ(view.pane[202], kSeparator);

    // Without the body's size the text itself is the measure: 2000 x 102 characters.
    Clear();
    fetcher.SetAnswer(Url("192.0.2.1"), page, QString());
    clock.advanceMinutes(1);
    mon.Monitoruj();
    ASSERT_EQ(view.pane.size(), 203);
    // 2000 lines of 102 make 204 000, less the 20 400 that are shown.
    EXPECT_EQ(view.pane[200], "[... pominięto 183 600 z 204 000 bajtów odpowiedzi]");

    // 1000-character lines: 64 KiB hold 65 of them with their CR LF.
    QStringList wide;
    for (int k = 0; k < 100; ++k)
        wide << QString::number(k).rightJustified(1000, u'w');
    Clear();
    fetcher.SetAnswer(Url("192.0.2.1"), wide, QString(), 100 * 1002);
    clock.advanceMinutes(1);
    mon.Monitoruj();
    ASSERT_EQ(view.pane.size(), 65 + 3);
    // Here the size ends the answer before the number of lines does: 65 lines of 1002 bytes are 65
    // 130, and a 66th would go past 65 536. What is left of 100 200 is 35 070.
    EXPECT_EQ(view.pane[65], "[... pominięto 35 070 z 100 200 bajtów odpowiedzi]");

    // An answer within both bounds is shown whole, with no closing line.
    Clear();
    fetcher.SetAnswer(Url("192.0.2.1"), page.mid(0, 200), QString(), 200 * 102);
    clock.advanceMinutes(1);
    mon.Monitoruj();
    EXPECT_EQ(view.pane.size(), 200 + 2);
    EXPECT_FALSE(view.pane.join("").contains("pominięto"));

    // One 50 MB line reaches the cycle already cut to its first kMaxLineChars characters: what
    // the download left out is said too.
    Clear();
    fetcher.SetAnswer(Url("192.0.2.1"), {QString(kMaxLineChars, u'x')}, QString(), 50000000);
    clock.advanceMinutes(1);
    mon.Monitoruj();
    ASSERT_EQ(view.pane.size(), 4) << view.pane.join('\n').left(200).toStdString();
    EXPECT_EQ(view.pane[0], QString(kMaxLineChars, u'x'));
    // The one line shown stands for 4096 characters and its CR LF, so 4098 of the 50 000 000 bytes
    // are accounted for.
    EXPECT_EQ(view.pane[1], "[... pominięto 49 995 902 z 50 000 000 bajtów odpowiedzi]");
}

TEST_F(Cycle, LinesTheCycleBuildsAreCutAtTheLineLimit)
{
    ini.WriteKey("0", "RepeatTime", "30");
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    // Chosen so that the line is one character short of the limit: the other fields with their
    // bars take 29, and 4066 + 29 = 4095. One character is then left for what an entry adds to it.
    const QString longDetail(4066, u'd');
    const QString fetched = Line("D", t, "0", longDetail);
    ASSERT_EQ(fetched.size(), kMaxLineChars - 1);
    CycleAt(t + kSecond, {fetched});
    ASSERT_EQ(view.pane.size(), 2);
    EXPECT_EQ(view.pane[0].size(), kMaxLineChars);
    EXPECT_TRUE(view.pane[0].startsWith(FormatDateTime(t) + "  S -> D " + longDetail.left(100)));
    // The entry keeps the whole line and what fits of the name and its bar.
    EXPECT_EQ(mon.slDown(), QStringList{fetched + "S"});
    EXPECT_EQ(mon.slMem(), QStringList{fetched + "S"});

    // Its recovery line, two minutes on (the entry lost the server's name with its bar).
    Clear();
    clock.set(t + 3 * kMinute);
    fetcher.SetLines(Url("192.0.2.1"), {});
    mon.Monitoruj();
    ASSERT_EQ(view.pane.size(), 2);
    EXPECT_EQ(view.pane[0].size(), kMaxLineChars);
    EXPECT_TRUE(view.pane[0].startsWith(FormatDateTime(clock.Now()) + "   <- D " + longDetail.left(100)))
        << view.pane[0].left(120).toStdString();

    // A fetch error text, too.
    Clear();
    // The text of a failure can be long as well, as it repeats an address. It goes through the
    // same cut, so no line in the pane is longer than the limit, its stamp included.
    fetcher.SetError(Url("192.0.2.1"), "Błąd: " + QString(5000, u'u') + " -> refused");
    clock.advanceMinutes(1);
    mon.Monitoruj();
    EXPECT_EQ(view.pane[0].size(), kMaxLineChars);
}

TEST_F(Cycle, CycleRunDuringTheDownloadsLeavesThemToItself)
{
    FakeTimer timer;
    timer.enabled = true;
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    clock.set(t + 30 * kSecond);
    // B comes after the outer cycle's download time and before the inner one's.
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t), Line("B", t + 28 * kSecond)});
    // The options dialog, opened while the downloads wait, closes with OK: a first cycle of its
    // own over the same logs, at once.
    int inner = 0;
    fetcher.onFetch = [&] {
        // Only the first batch starts the inner cycle. The inner cycle fetches too, and without
        // this check it would start another one from within itself.
        if (inner++ > 0)
            return;
        clock.advanceSeconds(5);
        mon.OptionsCommand(timer, [] { return true; }, [] {});
    };
    mon.Monitoruj();
    // History header, both lines once, separator: the inner cycle's report; nothing from the outer.
    EXPECT_EQ(view.pane, (QStringList{"---- historia - 8 h " + QString(92, u'-'), EventLine("S", "A", t),
                                      EventLine("S", "B", t + 28 * kSecond), kSeparator}));
    EXPECT_EQ(mon.Srv[1].OstatniTest, t + 35 * kSecond) << "the inner cycle's download time stays";
    EXPECT_EQ(mon.slDown(), (QStringList{Line("A", t) + "S|", Line("B", t + 28 * kSecond) + "S|"}));
    // The empty first cycle, the outer one and the inner one. The outer cycle did start its
    // downloads, but once it has given way it neither reports nor counts, so the bar shows the
    // inner one as test 1.
    EXPECT_EQ(fetcher.batches.size(), 3u);
    EXPECT_EQ(view.panel[0], "Testów: 1");
    EXPECT_FALSE(mon.TrwaMonitoring());
}

// The time allowed for a whole batch is the timer's interval, (TestTime + 1) x 1050 ms, but at
// least 30 seconds: 28 gives 30450, while 27 would give 29400 and is raised to 30000. At the top,
// TestTime counts as 86400, which makes 90721050.
TEST_F(Cycle, DownloadBoundAndKey)
{
    Server(2, "S2", "192.0.2.2");
    Server(4, "S4", "192.0.2.4");
    mon.WczytajDaneSerwerow();
    struct Case {
        const char* testTime;  // nullptr: absent
        int totalMs;
    } cases[] = {
        {nullptr, 64050}, {"60", 64050}, {"28", 30450}, {"27", 30000}, {"10", 30000},
        {"900", 946050},  {"-5", 30000}, {"sixty", 30000}, {"2147483647", 90721050},  // a day at most
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.testTime ? c.testTime : "absent");
        if (c.testTime)
            ini.WriteKey("0", "TestTime", c.testTime);
        fetcher.batches.clear();
        mon.Monitoruj();
        ASSERT_EQ(fetcher.batches.size(), 1u);
        ASSERT_EQ(fetcher.batches[0].size(), 2u);
        // The key is the slot number as text, so an answer can be led back to its server even
        // where free slots lie between the visited ones.
        EXPECT_EQ(fetcher.batches[0][0].Key, "2");
        EXPECT_EQ(fetcher.batches[0][1].Key, "4");
        for (const TFetchRequest& r : fetcher.batches[0])
            EXPECT_EQ(r.TotalMs, c.totalMs);
    }
}

// Guards against reading the clock inside the walk. Besides the cost, a clock that moves on
// between two lines would judge them by different moments within one cycle.
TEST_F(Cycle, ClockIsReadOncePerWalkNotPerLine)
{
    OneServerPastFirstCycle();
    auto readsFor = [&](int lines) {
        // Every line a new device, so that every memory pass meets entries due to expire.
        QStringList log;
        const TDateTime t = clock.Now() + kMinute;
        for (int k = 0; k < lines; ++k)
            log << Line("D" + QString::number(k), t);
        // A month later, so the entry Z put in by hand is long due to expire and each pass over
        // the memory has something to judge.
        clock.set(t + 30 * 24 * 60 * kMinute);
        mon.UstawListy({Line("Z", t) + "S|"}, {});
        fetcher.SetLines(Url("192.0.2.1"), log);
        // Puts the limit just before the log's lines, so that the walk really goes through all of
        // them. If it stopped early, the equal counts below would prove nothing.
        mon.Srv[1].OstatniTest = t - kMinute;
        clock.reads = 0;
        mon.Monitoruj();
        return clock.reads;
    };
    const int few = readsFor(2);
    const int many = readsFor(200);
    EXPECT_EQ(few, many);
    EXPECT_LT(few, 20);
}

namespace {

// What the report's alerting branch did.
QStringList AlertCalls(const FakeView& v)
{
    return v.calls;
}

}  // namespace

// Only "0" and "false" switch a server off. Without the key it is on, and so it is with " 0",
// where the leading space makes the value a different one.
TEST_F(Cycle, InactiveServerIsSkippedLikeAFreeSlot)
{
    struct Case {
        const char* aktywny;  // nullptr: no key
        bool visited;
    } cases[] = {{"1", true}, {nullptr, true}, {"0", false}, {"false", true}, {" 0", true}, {"0", false}};
    Server(1, "S", "192.0.2.1");
    fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aktywny ? c.aktywny : "absent");
        ini.DeleteKey("1", "Aktywny");
        if (c.aktywny)
            ini.WriteKey("1", "Aktywny", c.aktywny);
        mon.WczytajDaneSerwerow();
        const TDateTime last = mon.Srv[1].OstatniTest;
        Clear();
        fetcher.batches.clear();
        view.status = QStringList{"old"};
        clock.advanceMinutes(1);
        mon.Monitoruj();
        // The expected counts run 1, 2, 0, 0, 1, 0: a cycle that skips the server does not just
        // pause the count but clears it, and the next failure starts again from one.
        failures = c.visited ? failures + 1 : 0;
        EXPECT_EQ(mon.Dostepnosc(1).Bledy, failures);
        if (c.visited) {
            ASSERT_EQ(fetcher.batches.size(), 1u);
            EXPECT_EQ(fetcher.batches[0][0].Url, Url("192.0.2.1"));
            ASSERT_FALSE(view.pane.isEmpty());
            EXPECT_TRUE(view.pane[0].endsWith(" -> Connection refused"));
            EXPECT_EQ(mon.Srv[1].OstatniTest, clock.Now());
            EXPECT_NE(view.status, QStringList{"old"});
        } else {
            EXPECT_TRUE(fetcher.batches.empty());
            EXPECT_TRUE(view.pane.isEmpty());
            EXPECT_EQ(view.status, QStringList{"old"});
            EXPECT_EQ(view.hint, "");
            // The last test stays where it was while the server is off, so its log can be read on
            // from there later.
            EXPECT_EQ(mon.Srv[1].OstatniTest, last);
            EXPECT_EQ(view.panel[0], "Testów: " + QString::number(mon.Licznik)) << "the status bar is still filled";
        }
    }
}

// Bledy counts the failed cycles in a row and BrakOd holds the moment the row began. One good
// download clears both, and the failure after it opens a new row with a new moment.
TEST_F(Cycle, ReachabilityCountsFailedCyclesFromTheFirstFailure)
{
    OneServerPastFirstCycle();
    EXPECT_TRUE(mon.Dostepnosc(1).Dostepny());
    // Each download takes two seconds: a failure dates from the moment before its download.
    fetcher.onFetch = [this] { clock.advanceSeconds(2); };
    struct Step {
        bool fails;
        int bledy;
        int since;  // the step whose download start BrakOd holds; -1: 0
    } steps[] = {{true, 1, 0}, {true, 2, 0}, {true, 3, 0}, {false, 0, -1}, {true, 1, 4}, {true, 2, 4}};
    std::vector<TDateTime> starts;
    for (size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        const Step& s = steps[k];
        clock.advanceMinutes(1);
        starts.push_back(clock.Now());
        if (s.fails)
            fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
        else
            fetcher.SetLines(Url("192.0.2.1"), {});
        mon.Monitoruj();
        const TDostepnosc d = mon.Dostepnosc(1);
        EXPECT_EQ(d.Bledy, s.bledy);
        // For the first three steps this is the start of step 0, after the good download it is 0,
        // and for the last two it is the start of step 4.
        EXPECT_EQ(d.BrakOd, s.since < 0 ? 0.0 : starts[size_t(s.since)]);
        EXPECT_EQ(d.Dostepny(), !s.fails);
    }
    // A slot the next cycle does not visit starts afresh.
    mon.Srv[1].Aktywny = false;
    mon.Monitoruj();
    EXPECT_TRUE(mon.Dostepnosc(1).Dostepny());
    EXPECT_EQ(mon.Dostepnosc(1).BrakOd, 0.0);
    // Slots outside the valid range are answered as reachable. A caller may ask for one without
    // checking its number first.
    EXPECT_TRUE(mon.Dostepnosc(0).Dostepny());
    EXPECT_TRUE(mon.Dostepnosc(MaxSerwerow + 1).Dostepny());
}

// What makes a server the same one is its name and its address. A change of login, password or SSL
// keeps the count, since the machine that does not answer is still the same.
TEST_F(Cycle, ReachabilityStartsAfreshForAnotherServerInTheSlot)
{
    struct Case {
        const char* key;
        const char* value;
        int afterReload;  // failed cycles in a row after the reload
        int afterCycle;   // ... and after the next cycle, whose download of 192.0.2.1 fails
    } cases[] = {
        {"Nazwa", "S2", 0, 1},          // another server: its own count from its first failure
        {"IP", "192.0.2.9", 0, 0},      // another address, which answers
        {"Aktywny", "0", 0, 0},         // not visited
        {"Login", "someone", 2, 3},     // the same server
        {"Haslo", "pw-new", 2, 3},
        {"SSL", "0", 2, 3},
    };
    const QString error = "Błąd: " + Url("192.0.2.1") + " -> Connection refused";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ini.DeleteSrv("1");
        Server(1, "S", "192.0.2.1");
        mon.WczytajDaneSerwerow();
        // The good download clears what the case before left behind. After a changed login, for
        // example, the slot still holds three failures, and loading the same server again does not
        // take them away.
        fetcher.SetLines(Url("192.0.2.1"), {});
        clock.advanceMinutes(1);
        mon.Monitoruj();
        ASSERT_TRUE(mon.Dostepnosc(1).Dostepny());
        fetcher.SetError(Url("192.0.2.1"), error);
        clock.advanceMinutes(1);
        const TDateTime firstFailure = clock.Now();
        mon.Monitoruj();
        clock.advanceMinutes(1);
        mon.Monitoruj();
        ASSERT_EQ(mon.Dostepnosc(1).Bledy, 2);

        ini.WriteKey("1", c.key, c.value);
        mon.WczytajDaneSerwerow();
        EXPECT_EQ(mon.Dostepnosc(1).Bledy, c.afterReload);
        EXPECT_EQ(mon.Dostepnosc(1).BrakOd, c.afterReload ? firstFailure : 0.0);
        clock.advanceMinutes(1);
        mon.Monitoruj();
        EXPECT_EQ(mon.Dostepnosc(1).Bledy, c.afterCycle);
        if (c.afterCycle == 1) {
            // With another name the count starts over, and the moment is that of the new server's
            // own first failure, not of the one that had the slot before.
            EXPECT_EQ(mon.Dostepnosc(1).BrakOd, clock.Now());
        }
    }
}

TEST_F(Cycle, DownloadsDroppedForACycleRunMeanwhileLeaveReachabilityAlone)
{
    OneServerPastFirstCycle();
    fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
    clock.advanceMinutes(1);
    const TDateTime first = clock.Now();
    mon.Monitoruj();
    ASSERT_EQ(mon.Dostepnosc(1).Bledy, 1);
    // While the downloads wait another cycle runs and fails too; the server answers just after it.
    int fetches = 0;
    fetcher.onFetch = [&] {
        if (fetches++ > 0)
            return;
        clock.advanceSeconds(5);
        mon.Monitoruj();
        // Set only after the inner cycle is done, so the inner one meets the failure and the outer
        // one gets a good answer. If the outer answer counted, the row of failures would be
        // cleared.
        fetcher.SetLines(Url("192.0.2.1"), {});
    };
    clock.advanceMinutes(1);
    mon.Monitoruj();
    EXPECT_EQ(fetches, 2);
    // One failure from the cycle before and one from the inner cycle. The outer one adds nothing
    // and clears nothing, so the row still dates from the first.
    EXPECT_EQ(mon.Dostepnosc(1).Bledy, 2) << "the good download came to a cycle that dropped it";
    EXPECT_EQ(mon.Dostepnosc(1).BrakOd, first);
}

// A password can fail to come in two ways, by the unscrambling or by a provider, and both raise an
// error right away. The cycle has to catch it per server, so that the servers before and after are
// still fetched.
TEST_F(Cycle, PasswordThatCannotBeHadFailsThatServerAlone)
{
    const QString keyError = "Brak pliku klucza instalacji „/opt/velkor/velkor.key”: nie można odczytać haseł serwerów";
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    Server(3, "S3", "192.0.2.3");
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant == 0 ? "unscrambling" : "password provider");
        FakeView v;
        FakeFetcher f;
        v.minimized = true;
        TMonitor m(ini, clock, v, f, [&](const QString& s) {
            if (variant == 0 && s == "pw2")
                throw TError(keyError);
            return s + "-clear";
        });
        if (variant == 1)
            m.UstawHasla([&] {
                return [&](int slot, const QString& haslo, TMonitor::PasswordDone gotowe) {
                    if (slot == 2)
                        throw TError(keyError);
                    gotowe(haslo + "-clear", QString(), false);
                };
            });
        m.WczytajDaneSerwerow();
        f.SetLines(Url("192.0.2.2"), {Line("never", clock.Now())});
        m.Monitoruj();
        // The first cycle has already failed for S2, so its row of failures begins there and the
        // count is 2 after the second one.
        const TDateTime firstFailure = clock.Now();
        v.pane.clear();
        v.calls.clear();
        f.batches.clear();
        const TDateTime t = clock.Now() + kMinute;
        f.SetLines(Url("192.0.2.1"), {Line("A", t)});
        f.SetLines(Url("192.0.2.3"), {Line("C", t)});
        clock.set(t + kMinute);
        m.Monitoruj();

        ASSERT_EQ(f.batches.size(), 1u);
        ASSERT_EQ(f.batches[0].size(), 2u) << "no download for the server without its password";
        EXPECT_EQ(f.batches[0][0].Url, Url("192.0.2.1"));
        EXPECT_EQ(f.batches[0][0].Pass, "pw1-clear");
        EXPECT_EQ(f.batches[0][1].Url, Url("192.0.2.3"));
        EXPECT_EQ(f.batches[0][1].Pass, "pw3-clear");
        // The error line has the form of a failed download, with the server's address in front of
        // the reason, although no request was sent.
        EXPECT_EQ(v.pane, (QStringList{EventLine("S3", "C", t), EventLine("S1", "A", t),
                                       FormatDateTime(clock.Now()) + "  Błąd: " + Url("192.0.2.2") + " -> " + keyError,
                                       kSeparator}));
        EXPECT_EQ(v.balloonText, "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 2\r\nWykryto błąd");
        EXPECT_TRUE(v.calls.contains("ShowBalloon"));
        // As after a failed download: the last test moves on and the server counts as unreachable.
        EXPECT_EQ(m.Srv[2].OstatniTest, clock.Now());
        EXPECT_EQ(m.Dostepnosc(2).Bledy, 2);
        EXPECT_EQ(m.Dostepnosc(2).BrakOd, firstFailure);
        EXPECT_TRUE(m.Dostepnosc(1).Dostepny());
        EXPECT_TRUE(m.Dostepnosc(3).Dostepny());
        EXPECT_EQ(m.slDown(), (QStringList{Line("C", t) + "S3|", Line("A", t) + "S1|"}));
        EXPECT_FALSE(m.TrwaMonitoring());
    }
}

TEST_F(Cycle, EachCycleTakesItsPasswordsFromAProviderOfItsOwn)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    Server(3, "S3", "192.0.2.3");
    ini.WriteKey("2", "Aktywny", "0");
    int providers = 0;
    QStringList asked;
    // What is handed over is a function that makes a provider, called once per cycle. A provider
    // can therefore keep something for the length of its cycle, such as an open keyring, and the
    // next cycle begins with a new one.
    mon.UstawHasla([&] {
        const int n = ++providers;
        return [&asked, n](int slot, const QString& haslo, TMonitor::PasswordDone gotowe) {
            asked << QString("%1:%2:%3").arg(n).arg(slot).arg(haslo);
            gotowe("p" + QString::number(n) + "-" + haslo, QString(), false);
        };
    });
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    mon.Monitoruj();
    EXPECT_EQ(providers, 2);
    // Each entry reads provider, slot, stored password. Slot 2 is missing because it is switched
    // off, and a server that is not visited must not cause a question for its password.
    EXPECT_EQ(asked, (QStringList{"1:1:pw1", "1:3:pw3", "2:1:pw1", "2:3:pw3"}));
    ASSERT_EQ(fetcher.batches.size(), 2u);
    EXPECT_EQ(fetcher.batches[1][1].Pass, "p2-pw3");

    // A cycle that visits no server asks for no provider.
    for (const char* s : {"1", "3"})
        ini.DeleteSrv(s);
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    // The provider is made only once there is a server to ask for. A cycle with nothing to do thus
    // does not bother the keyring at all.
    EXPECT_EQ(providers, 2);

    // Without one, the unscrambling given at construction again.
    mon.UstawHasla(nullptr);
    Server(1, "S1", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    EXPECT_EQ(fetcher.batches.back()[0].Pass, "pw1-clear");
}

TEST_F(Cycle, CycleRunWhileAPasswordIsAwaitedLeavesEverythingToItself)
{
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    clock.set(t + 30 * kSecond);
    const QString error = "Błąd: " + Url("192.0.2.1") + " -> Connection refused";
    fetcher.SetError(Url("192.0.2.1"), error);
    // The first password comes from a keyring whose wait lets the options command run a cycle.
    int waits = 0;
    mon.UstawHasla([&] {
        return [&](int, const QString& haslo, TMonitor::PasswordDone gotowe) {
            // Runs the inner cycle from within the wait of the outer one. The outer password is
            // handed over afterwards, when its cycle has already given way, and must lead to no
            // request.
            if (waits++ == 0) {
                clock.advanceSeconds(5);
                mon.Monitoruj();
            }
            gotowe(haslo, QString(), false);
        };
    });
    fetcher.batches.clear();
    const int before = mon.Licznik;
    mon.Monitoruj();
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(mon.Licznik, before + 1) << "the cycle that gave way does not count";
    EXPECT_EQ(fetcher.batches.size(), 1u) << "only the inner cycle downloads";
    EXPECT_EQ(view.pane, (QStringList{FormatDateTime(t + 35 * kSecond) + "  " + error, kSeparator}));
    // The moment of the inner cycle, five seconds after the outer one began. Had the outer one
    // gone on, the failure would have been counted twice.
    EXPECT_EQ(mon.Srv[1].OstatniTest, t + 35 * kSecond);
    EXPECT_EQ(mon.Dostepnosc(1).Bledy, 1);
    EXPECT_EQ(mon.Dostepnosc(1).BrakOd, t + 35 * kSecond);
    EXPECT_FALSE(mon.TrwaMonitoring());
}

// An acknowledgement holds for one device and one event text. Repeats with that text are still
// shown and counted but raise no alarm. Another text ends it, even when that line comes too early
// to be reported, as with F after two minutes. A new device or a failed download in the same cycle
// alerts on its own account.
TEST_F(Cycle, AcknowledgedDeviceAlertsOnlyForWhatItWasNotAcknowledgedFor)
{
    struct Ln {
        const char* dev;
        int minute;  // after the acknowledged line
        const char* event;
    };
    struct Case {
        const char* what;
        std::vector<Ln> lines;  // in the log after the acknowledged line, oldest first
        bool otherServerFails;
        std::vector<Ln> shown;  // event lines in the pane, in pane order
        const char* balloon;
        bool alerts;
        bool stillAcknowledged;
    } cases[] = {
        {"repeat with the same text", {{"D", 11, "E"}}, false, {{"D", 11, "E"}},
         "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1", false, true},
        {"repeat with another text", {{"D", 11, "F"}}, false, {{"D", 11, "F"}},
         "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1", true, false},
        {"another text, no repeat due yet", {{"D", 2, "F"}}, false, {}, "", false, false},
        {"another text before a repeat with the same", {{"D", 5, "F"}, {"D", 11, "E"}}, false, {{"D", 11, "E"}},
         "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1", true, false},
        {"repeat and a new device", {{"D", 11, "E"}, {"N", 11, "E"}}, false, {{"D", 11, "E"}, {"N", 11, "E"}},
         "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 2", true, true},
        {"repeat and a failed download", {{"D", 11, "E"}}, true, {{"D", 11, "E"}},
         "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1\r\nWykryto błąd", true, true},
    };
    Server(1, "S", "192.0.2.1");
    Server(2, "T", "192.0.2.2");
    mon.WczytajDaneSerwerow();
    const QString tError = "Błąd: " + Url("192.0.2.2") + " -> Connection refused";
    for (const bool minimized : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (minimized ? ", in the tray" : ", window shown"));
            view.minimized = minimized;
            mon.ResetMemory();
            fetcher.SetLines(Url("192.0.2.1"), {});
            fetcher.SetLines(Url("192.0.2.2"), {});
            // An hour on, so that what the round before left in the log and in the memory is out
            // of reach of the new one.
            clock.advanceMinutes(60);
            mon.Monitoruj();
            const TDateTime t0 = clock.Now() + kMinute;
            CycleAt(t0 + 30 * kSecond, {Line("D", t0)});
            ASSERT_TRUE(AlertCalls(view).contains(minimized ? "ShowBalloon" : "StartFlash"));
            ASSERT_TRUE(mon.Potwierdz("S", "D"));
            ASSERT_TRUE(mon.Potwierdzone("S", "D"));

            Clear();
            // The acknowledged line stays at the top of the log, as it would in a real one. It is
            // 30 seconds behind the last test, so the walk ends there and does not count it again.
            QStringList log{Line("D", t0)};
            for (const Ln& l : c.lines)
                log << Line(l.dev, t0 + l.minute * kMinute, "5", "X", l.event);
            if (c.otherServerFails)
                fetcher.SetError(Url("192.0.2.2"), tError);
            CycleAt(t0 + 12 * kMinute, log);
            QStringList pane;
            for (const Ln& l : c.shown)
                pane << EventLine("S", l.dev, t0 + l.minute * kMinute, l.event);
            if (c.otherServerFails)
                pane << FormatDateTime(clock.Now()) + "  " + tError;
            if (!pane.isEmpty())
                pane << kSeparator;
            EXPECT_EQ(view.pane, pane);
            EXPECT_EQ(view.balloonText, c.balloon);
            if (c.alerts) {
                EXPECT_TRUE(AlertCalls(view).contains(minimized ? "ShowBalloon" : "StartFlash"))
                    << AlertCalls(view).join(",").toStdString();
            } else {
                EXPECT_EQ(AlertCalls(view), QStringList());
            }
            // In the case with F after five minutes nothing of F is seen, yet the acknowledgement
            // is gone by the time E repeats after eleven. That is why that repeat alerts although
            // its text is the acknowledged one.
            EXPECT_EQ(mon.Potwierdzone("S", "D"), c.stillAcknowledged);
            EXPECT_TRUE(mon.slDown().join("").contains("D|X|")) << "the device stays Down";

            // The next repeat with the acknowledged text alerts only when the acknowledgement ended.
            Clear();
            // The other server answers again. Its failure would raise an alarm by itself and hide
            // whether the repeat did.
            fetcher.SetLines(Url("192.0.2.2"), {});
            // Twelve minutes after the line at eleven, so a repeat is due again in the cases that
            // reported one, and it is due as well where the first report is the last one.
            CycleAt(t0 + 24 * kMinute, log + QStringList{Line("D", t0 + 23 * kMinute)});
            EXPECT_TRUE(view.pane.contains(EventLine("S", "D", t0 + 23 * kMinute)));
            if (c.stillAcknowledged) {
                EXPECT_EQ(AlertCalls(view), QStringList());
            } else {
                EXPECT_TRUE(AlertCalls(view).contains(minimized ? "ShowBalloon" : "StartFlash"));
            }
        }
    }
}

TEST_F(Cycle, AcknowledgementEndsWhenTheDeviceIsUpAgain)
{
    ini.WriteKey("0", "RepeatTime", "30");
    view.minimized = true;
    OneServerPastFirstCycle();
    const TDateTime t0 = clock.Now() + kMinute;
    CycleAt(t0 + 30 * kSecond, {Line("D", t0)});
    ASSERT_TRUE(mon.Potwierdz("S", "D"));
    Clear();
    CycleAt(t0 + 13 * kMinute, {Line("D", t0)});
    EXPECT_EQ(view.pane, (QStringList{FormatDateTime(clock.Now()) + "  S <- D X : Down -> Up", kSeparator}));
    // The acknowledgement goes together with the Down entry. If it stayed, the next failure with
    // the same text would pass without an alarm.
    EXPECT_FALSE(mon.Potwierdzone("S", "D"));
    // Down again, with the same text: a new event that alerts (its memory entry long expired).
    Clear();
    // With RepeatTime 30 the memory entry lives for 45 minutes, so after 59 the line counts as new
    // and not as a repeat.
    CycleAt(t0 + 60 * kMinute, {Line("D", t0), Line("D", t0 + 59 * kMinute)});
    EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", t0 + 59 * kMinute), kSeparator}));
    EXPECT_TRUE(AlertCalls(view).contains("ShowBalloon"));
}

TEST_F(Cycle, StatusPaneMarksAcknowledgedDownEntries)
{
    OneServerPastFirstCycle();
    const TDateTime t = clock.Now() + kMinute;
    const QString a = Line("A", t) + "S|", b = Line("B", t) + "S|";
    CycleAt(t + 30 * kSecond, {Line("A", t), Line("B", t)});
    ASSERT_EQ(view.status, (QStringList{b, a}));
    const QString marker = " [potwierdzone]";
    EXPECT_EQ(TMonitor::ZnacznikPotwierdzenia(), marker);

    EXPECT_FALSE(mon.Potwierdz("S", "C")) << "not Down";
    EXPECT_FALSE(mon.Potwierdz("T", "A")) << "another server";
    EXPECT_FALSE(mon.PotwierdzonyWpis(a));
    // Takes a row as the status pane shows it, which is what a user can point at, and finds server
    // and device in it.
    EXPECT_TRUE(mon.PotwierdzWpis(view.status[1]));
    EXPECT_TRUE(mon.Potwierdzone("S", "A"));
    EXPECT_FALSE(mon.Potwierdzone("S", "B"));
    clock.advanceMinutes(1);
    mon.Monitoruj();
    // The mark appears only with the next cycle, since the pane is written by the cycle. It is
    // added to the shown text alone: in the list it would become part of the entry and break the
    // reading of its fields.
    EXPECT_EQ(view.status, (QStringList{b, a + marker}));
    EXPECT_EQ(mon.slDown(), (QStringList{a, b})) << "the lists keep their entries as they are";
    EXPECT_TRUE(mon.PotwierdzonyWpis(view.status[1]));
    EXPECT_TRUE(mon.PotwierdzonyWpis(a));
    EXPECT_FALSE(mon.PotwierdzonyWpis(view.status[0]));

    // Returns 2 although A was acknowledged before: the result counts the devices that are Down
    // and not the ones newly acknowledged.
    EXPECT_EQ(mon.PotwierdzWszystkie(), 2);
    clock.advanceMinutes(1);
    mon.Monitoruj();
    EXPECT_EQ(view.status, (QStringList{b + marker, a + marker}));
    EXPECT_EQ(view.hint, "Velkor Monitor (2)");

    // A list set anew keeps the acknowledgements of the devices still in it.
    mon.UstawListy({}, {b});
    EXPECT_FALSE(mon.Potwierdzone("S", "A"));
    EXPECT_TRUE(mon.Potwierdzone("S", "B"));
    // The options dialog's OK forgets them all.
    mon.UstawListy({}, {a, b});
    mon.PotwierdzWszystkie();
    mon.ResetMemory();
    EXPECT_FALSE(mon.Potwierdzone("S", "A"));
    EXPECT_FALSE(mon.Potwierdzone("S", "B"));
}

TEST_F(Cycle, SwitchedOffServerIsNotJudgedWhileOffAndIsJudgedAgainWhenOn)
{
    struct Case {
        const char* what;
        bool linesWhileOff;  // the device went on reporting while its server was off
        bool failsFirst;     // the first download after it is on again fails
    };
    for (const Case c : {Case{"its device went on reporting", true, false}, Case{"its device fell silent", false, false},
                         Case{"its first download after fails", false, true}}) {
        SCOPED_TRACE(c.what);
        mon.ResetMemory();
        fetcher.SetLines(Url("192.0.2.1"), {});
        ini.WriteKey("1", "Aktywny", "1");
        // A cycle that visits no server leaves everything as it is. With T still watched, the
        // cycles go through their full work while S is off, so D staying in the list is due to S
        // being off and not to an idle cycle.
        Server(2, "T", "192.0.2.2");  // watched all along
        OneServerPastFirstCycle();
        const TDateTime t0 = clock.Now() + kMinute;
        CycleAt(t0 + 30 * kSecond, {Line("D", t0)});
        ASSERT_EQ(mon.slDown().size(), 1);

        // Off for half an hour: no download, no "Down -> Up" though D's window (12 min) has passed.
        ini.WriteKey("1", "Aktywny", "0");
        mon.WczytajDaneSerwerow();
        Clear();
        fetcher.batches.clear();
        clock.set(t0 + 30 * kMinute);
        mon.Monitoruj();
        ASSERT_EQ(fetcher.batches.size(), 1u);
        EXPECT_EQ(fetcher.batches[0].size(), 1u) << "the other server only";
        EXPECT_TRUE(view.pane.isEmpty());
        EXPECT_EQ(mon.slDown().size(), 1) << "its entries stay";

        // On again: its log is read from where it was left, then its devices are judged.
        ini.WriteKey("1", "Aktywny", "1");
        mon.WczytajDaneSerwerow();
        Clear();
        if (c.failsFirst) {
            // Not walked yet: still not judged.
            fetcher.SetError(Url("192.0.2.1"), "Błąd: " + Url("192.0.2.1") + " -> Connection refused");
            clock.set(t0 + 30 * kMinute + 30 * kSecond);
            mon.Monitoruj();
            EXPECT_FALSE(view.pane.join('\n').contains("Down -> Up"));
            EXPECT_EQ(mon.slDown().size(), 1) << "judged before its log was walked";
            Clear();
        }
        QStringList log{Line("D", t0)};
        if (c.linesWhileOff)
            log << Line("D", t0 + 25 * kMinute, "5", "X", "F");
        CycleAt(t0 + 31 * kMinute, log);
        if (c.linesWhileOff) {
            // The line written while the server was off is read now, because its last test had
            // stayed where it was. D has spoken within its window, so it remains Down.
            EXPECT_EQ(view.pane, (QStringList{EventLine("S", "D", t0 + 25 * kMinute, "F"), kSeparator}));
            EXPECT_EQ(mon.slDown().size(), 1);
        } else if (c.failsFirst) {
            // The failed download moved the last test past lines never read: D may have written
            // some. Its silence counts from there.
            EXPECT_EQ(mon.slDown().size(), 1) << "judged over lines never read";
            // The silence counts from the failed download at 30.5 minutes. At 42 that makes 11.5
            // minutes, still within D's window of 12, and at 43 it makes 12.5, so D leaves the
            // list.
            CycleAt(t0 + 42 * kMinute, log);
            EXPECT_EQ(mon.slDown().size(), 1);
            CycleAt(t0 + 43 * kMinute, log);
            EXPECT_TRUE(mon.slDown().isEmpty());
        } else {
            // D leaves the list without a word: after 31 minutes the silence is far beyond the 12
            // minutes, 1.2 times the default RepeatTime, within which a recovery is still shown.
            EXPECT_FALSE(view.pane.join('\n').contains("Down -> Up")) << "long silent: no longer recent";
            EXPECT_TRUE(mon.slDown().isEmpty());
        }
    }
}

TEST_F(Cycle, KeyringTroubleIsItsOwnStateNotTheServers)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    Server(3, "S3", "192.0.2.3");
    bool keyringUp = false;
    mon.UstawHasla([&] {
        return [&](int slot, const QString& haslo, TMonitor::PasswordDone gotowe) {
            // The third argument says that the keyring itself could not answer. This is treated
            // otherwise than an error raised for one password, which counts as a failed download
            // of that server.
            if (slot == 1 || keyringUp)
                gotowe(haslo, QString(), false);
            else
                gotowe(QString(), QString("Pęk kluczy systemu niedostępny: hasło serwera „S%1”.").arg(slot), true);
        };
    });
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    const TDateTime t = clock.Now() + kMinute;
    const TDateTime lastTest2 = mon.Srv[2].OstatniTest;
    fetcher.SetLines(Url("192.0.2.2"), {Line("B", t)});
    Clear();
    fetcher.batches.clear();
    clock.set(t + kMinute);
    mon.Monitoruj();
    ASSERT_EQ(fetcher.batches.size(), 1u);
    ASSERT_EQ(fetcher.batches[0].size(), 1u) << "only the server whose password came";
    // Both servers wait on the same keyring, so they share one line: it quotes the text for the
    // first of them and gives the number of the others.
    EXPECT_EQ(view.pane, (QStringList{FormatDateTime(clock.Now()) +
                                          "  Błąd: Pęk kluczy systemu niedostępny: hasło serwera „S2”. (także 1 inny serwer)",
                                      kSeparator}))
        << "one line for the keyring";
    for (int slot : {2, 3}) {
        EXPECT_EQ(mon.Dostepnosc(slot).Bledy, 0) << "the server is not taken for unreachable";
        EXPECT_EQ(mon.BladPeku(slot), QString("Pęk kluczy systemu niedostępny: hasło serwera „S%1”.").arg(slot));
    }
    // Unlike after a failed download, the last test does not move. The log was not asked for, and
    // the line B, written meanwhile, is still to be read when the keyring is back.
    EXPECT_EQ(mon.Srv[2].OstatniTest, lastTest2) << "its last test stays: nothing it logs is lost";
    EXPECT_TRUE(mon.BladPeku(1).isEmpty());

    // The keyring is back: the line logged meanwhile comes.
    keyringUp = true;
    Clear();
    clock.advanceMinutes(5);
    mon.Monitoruj();
    EXPECT_EQ(view.pane, (QStringList{EventLine("S2", "B", t), kSeparator}));
    EXPECT_TRUE(mon.BladPeku(2).isEmpty());
}

TEST_F(Cycle, TheLastReportTellsEachServersEventsAndErrors)
{
    Server(1, "S1", "192.0.2.1");
    Server(2, "S2", "192.0.2.2");
    mon.WczytajDaneSerwerow();
    mon.Monitoruj();
    const TDateTime t = clock.Now() + kMinute;
    // B has no detail, which is allowed: the field is empty but closed. The two event texts
    // differ, so that a mix-up of the devices would show in the report.
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t, "5", "X", "E1"), Line("B", t + kSecond, "5", "", "E2")});
    fetcher.SetError(Url("192.0.2.2"), "Błąd: x -> refused");
    clock.set(t + kMinute);
    mon.Monitoruj();
    ASSERT_TRUE(mon.Potwierdz("S1", "B"));
    // The acknowledged device's repeat is told too, but not as Down.
    fetcher.SetLines(Url("192.0.2.1"), {Line("A", t, "5", "X", "E1"), Line("B", t + kSecond, "5", "", "E2"),
                                        Line("B", t + 11 * kMinute, "5", "", "E2"), Line("C", t + 11 * kMinute)});
    clock.set(t + 12 * kMinute);
    // A's only line is behind the last test and gives no event. B repeats after 11 minutes, past
    // the default of 10, and C is new, so S1 has two events, in the order of the log.
    mon.Monitoruj();
    const std::vector<TRaportSerwera>& r = mon.OstatniRaport();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Nazwa, "S1");
    ASSERT_EQ(r[0].Zdarzenia.size(), 2);
    EXPECT_EQ(r[0].Zdarzenia[0].Urzadzenie, "B");
    EXPECT_EQ(r[0].Zdarzenia[0].Tekst, "E2");
    EXPECT_FALSE(r[0].Zdarzenia[0].Down) << "acknowledged";
    EXPECT_EQ(r[0].Zdarzenia[1].Urzadzenie, "C");
    EXPECT_EQ(r[0].Zdarzenia[1].Szczegol, "X");
    EXPECT_EQ(r[0].Zdarzenia[1].Komunikat, "M");
    EXPECT_TRUE(r[0].Zdarzenia[1].Down);
    EXPECT_TRUE(r[0].Bledy.isEmpty());
    // The report keeps the servers in slot order and their events oldest first, unlike the pane,
    // where the last server comes on top.
    EXPECT_EQ(r[1].Nazwa, "S2");
    EXPECT_TRUE(r[1].Zdarzenia.isEmpty());
    EXPECT_EQ(r[1].Bledy, QStringList{FormatDateTime(clock.Now()) + "  Błąd: x -> refused"});
}

TEST_F(Cycle, AcknowledgementsOutliveTheProgram)
{
    const QString file = dir.filePath("potwierdzenia.json");
    ini.WriteKey("0", "RepeatTime", "5");
    view.minimized = true;
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    // Set after the servers are loaded. Acknowledgements of servers that are not configured are
    // dropped when the file is taken up, which needs the list of servers to be there already.
    mon.UstawPlikPotwierdzen(file);
    // The period of 60 gives D a window of about two hours. The line is half an hour old at the
    // start, so D stays Down through all the cycles below and its acknowledgement cannot end by a
    // recovery.
    const TDateTime t0 = clock.Now() - 30 * kMinute;
    CycleAt(clock.Now(), {Line("D", t0, "60")});  // history: D is Down (a 2-hour window)
    Clear();
    CycleAt(clock.Now() + kMinute, {Line("D", t0, "60")});
    ASSERT_TRUE(mon.Potwierdz("S", "D"));
    ASSERT_TRUE(QFile::exists(file));
    // The file names servers and their devices, so nobody but its owner may read it.
    EXPECT_EQ(QFile(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

    // A new start: its first cycle's history has D Down again; D's next repeat raises no alarm.
    FakeView v2;
    v2.minimized = true;
    {
        TMonitor m2(ini, clock, v2, fetcher, [](const QString& s) { return s; });
        m2.WczytajDaneSerwerow();
        m2.UstawPlikPotwierdzen(file);
        m2.Monitoruj();
        EXPECT_TRUE(m2.Potwierdzone("S", "D"));
        v2.calls.clear();
        // Ten minutes on is past the RepeatTime of 5, so the line is due to be reported. That the
        // balloon stays away is then the work of the acknowledgement and not of the repeat limit.
        fetcher.SetLines(Url("192.0.2.1"), {Line("D", t0, "60"), Line("D", clock.Now() + 10 * kMinute, "60")});
        clock.advanceMinutes(11);
        m2.Monitoruj();
        EXPECT_FALSE(v2.calls.contains("ShowBalloon")) << v2.calls.join(',').toStdString();
    }
    // The server is removed: its acknowledgements go, from the file too.
    ini.DeleteSrv("1");
    {
        TMonitor m3(ini, clock, v2, fetcher, [](const QString& s) { return s; });
        m3.WczytajDaneSerwerow();
        m3.UstawPlikPotwierdzen(file);
        EXPECT_FALSE(m3.Potwierdzone("S", "D"));
    }
    // The running monitor comes to the same result by reloading its servers, and it writes the
    // file anew at that point, which the check of the contents relies on.
    mon.WczytajDaneSerwerow();
    EXPECT_FALSE(mon.Potwierdzone("S", "D"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("\"D\""));
}

TEST_F(Cycle, WholeAnswerCountsWhatItLeftOutInTheAnswersOwnBytes)
{
    struct Case {
        const char* what;
        QByteArray brk;
        int lines;         // lines of 100 characters
        bool longLine;     // and first one of 4,098 characters, which the download cuts to 4,096
        qint64 shownLines; // lines of 100 characters the pane shows
        QByteArray brk2 = QByteArray();  // every other line's break, when they differ
        int held = 0;      // a last line still being written (no break, its fields open) of this length
    };
    const Case cases[] = {
        {"LF, a cut line", "\n", 3, true, 3},
        {"CR LF, a cut line", "\r\n", 3, true, 3},
        {"CR, a cut line", "\r", 3, true, 3},
        {"LF, over the bound", "\n", 700, false, 200},
        {"CR LF, over the bound", "\r\n", 700, false, 200},
        {"CR, over the bound", "\r", 700, false, 200},
        {"LF, all shown", "\n", 3, false, 3},
        // Each shown line stands for its own break, not the answer's average one.
        {"CR LF and LF mixed, over the bound", "\r\n", 700, false, 200, "\n"},
        {"CR LF and LF mixed, a cut line", "\n", 3, true, 3, "\r\n"},
        // A line still being written is no part of what is shown, however long: nothing is left out.
        {"a held line of 5,000 characters", "\n", 3, false, 3, QByteArray(), 5000},
        {"a held line of 100 characters", "\r\n", 3, false, 3, QByteArray(), 100},
    };
    OneServerPastFirstCycle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray body;
        qint64 shown = 0;  // what the pane shows stands for these bytes of the answer
        if (c.longLine) {
            // The line is cut from 4098 to 4096 characters but its break still counts as shown.
            // With LF the body has 4099 + 3 x 101 = 4402 bytes and the pane stands for 4400, so
            // exactly 2 are left out.
            body += QByteArray(4098, 'y') + c.brk;
            shown += 4096 + c.brk.size();
        }
        for (int k = 0; k < c.lines; ++k) {
            // Odd lines take the second break. For 700 lines with CR LF and LF in turn the body
            // has 71 050 bytes and the first 200 lines stand for 20 300, which leaves 50 750. With
            // one break assumed for all of them the sum would be off.
            const QByteArray& brk = k % 2 && !c.brk2.isEmpty() ? c.brk2 : c.brk;
            body += QByteArray::number(k).rightJustified(100, 'x') + brk;
            if (k < c.shownLines)
                shown += 100 + brk.size();
        }
        // Measured before the unfinished piece is added. That piece is held back for a later
        // cycle, so it is neither shown nor counted as left out.
        const qint64 walked = body.size();
        body += QByteArray(c.held, 'h');
        TFetchResult r = DecodeBody(body.constData(), body.size(), THttpBatch::kMaxBody);
        fetcher.answers[Url("192.0.2.1")] = r;
        Clear();
        clock.advanceMinutes(1);
        mon.Monitoruj();
        const qint64 left = walked - shown;
        // Sets a space before each group of three digits from the right, so 50750 reads "50 750",
        // as the closing line writes its numbers.
        auto grouped = [](qint64 v) {
            QString digits = QString::number(v);
            for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
                digits.insert(at, u' ');
            return digits;
        };
        const QString closing = "[... pominięto " + grouped(left) + " z " + grouped(walked) + " bajtów odpowiedzi]";
        // The first line ends in "xxx0". Without finding it the answer was not shown at all, and
        // the check that nothing is reported as left out would pass for the wrong reason.
        ASSERT_FALSE(view.pane.filter("xxx0").isEmpty()) << "the whole answer is shown";
        if (left == 0)
            EXPECT_FALSE(view.pane.join('\n').contains("pominięto")) << view.pane.filter("pominięto").join('\n').toStdString();
        else
            EXPECT_TRUE(view.pane.contains(closing)) << closing.toStdString() << "\n"
                                                     << view.pane.filter("pominięto").join('\n').toStdString();
    }
}

// When the answers come inside Monitoruj, the cycle is finished on return. Here they come later,
// and the walk pauses between servers so that the window stays usable. From the first server on
// its last test has moved, so giving way would lose its events: the cycle has to finish, whatever
// arrives.
TEST_F(Cycle, AWalkThatHasBegunEndsWithItsReportWhateverComes)
{
    enum class Then { EventLoop, Tick, Options, Exit };
    struct Case {
        const char* what;
        Then then;
    };
    const Case cases[] = {{"the event loop goes on", Then::EventLoop},
                          {"a tick comes between two servers", Then::Tick},
                          {"the options dialog closes between two servers", Then::Options},
                          {"the exit comes between two servers", Then::Exit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeView v;
        FakeFetcher f;
        FakeClock clk{At(2026, 12, 15, 12, 0, 0)};
        TMonitor m(ini, clk, v, f, [](const QString& s) { return s; });
        FakeTimer timer;
        Server(1, "S1", "192.0.2.1");
        Server(2, "S2", "192.0.2.2");
        m.WczytajDaneSerwerow();
        m.Monitoruj();
        const TDateTime t = At(2026, 12, 15, 12, 1, 0);
        f.SetLines(Url("192.0.2.1"), {Line("A", t)});
        f.SetLines(Url("192.0.2.2"), {Line("B", t)});
        clk.set(t + kMinute);
        f.hold = true;
        m.Monitoruj();
        // The batch ends from the event loop: the first server is walked, the window's thread is
        // then free before the second.
        f.Release();
        ASSERT_TRUE(m.TrwaMonitoring());
        EXPECT_EQ(m.Srv[1].OstatniTest, t + kMinute);
        EXPECT_NE(m.Srv[2].OstatniTest, t + kMinute);
        // Nothing is shown halfway. The report is made once, after the last server, which is what
        // keeps the order of the servers in the pane.
        EXPECT_TRUE(v.pane.isEmpty());
        f.hold = false;
        bool ended = false;
        switch (c.then) {
        case Then::EventLoop:
            QCoreApplication::processEvents();
            break;
        case Then::Tick:
            m.TimerMonitorujTimer(timer);
            EXPECT_TRUE(m.TrwaMonitoring()) << "refused";
            QCoreApplication::processEvents();
            break;
        case Then::Options:
            // The dialog's own cycle must not push aside one that has begun to walk. The walk is
            // finished first, with its report, and the new cycle then finds nothing more to tell.
            m.OptionsCommand(timer, [] { return false; }, [] {});
            break;
        case Then::Exit:
            m.Zakoncz([&] { ended = true; });
            // No waiting for the event loop here: the rest of the walk is done at once, since the
            // loop may not run again after the exit.
            EXPECT_TRUE(ended);
            break;
        }
        EXPECT_FALSE(m.TrwaMonitoring());
        // Both servers' events, once, whatever came in between.
        EXPECT_EQ(v.pane, (QStringList{EventLine("S2", "B", t), EventLine("S1", "A", t), kSeparator}));
        EXPECT_EQ(m.Srv[2].OstatniTest, c.then == Then::Options ? clk.Now() : t + kMinute);
        // Lets whatever is still queued run while the monitor and its fakes exist. They are gone
        // at the end of this round.
        QCoreApplication::processEvents();
    }
}

TEST_F(Cycle, SleepAndWakeGiveTheNetworkAGracePeriod)
{
    FakeTimer timer;
    OneServerPastFirstCycle();
    // Going to sleep while the downloads run: the cycle gives way quietly, and no tick starts one.
    fetcher.hold = true;
    mon.Monitoruj();
    mon.Usypia();
    EXPECT_FALSE(mon.TrwaMonitoring());
    EXPECT_EQ(fetcher.cancels, 1);
    fetcher.hold = false;
    fetcher.Release("Błąd: x -> Could not resolve host");
    mon.TimerMonitorujTimer(timer);
    // The first cycle's batch and the one that was given up. The tick has added none.
    EXPECT_EQ(fetcher.batches.size(), 2u) << "no cycle while asleep";
    EXPECT_TRUE(view.pane.isEmpty());

    // Woken: for 30 s a failed download is no failure of the server; after that it is again.
    const TDateTime lastTest = mon.Srv[1].OstatniTest;
    clock.advanceMinutes(60);
    // The grace period counts from this call. The cycles right away and after 20 seconds fall
    // within its 30 seconds, the one after 40 does not.
    mon.Obudzony(30);
    fetcher.SetError(Url("192.0.2.1"), "Błąd: x -> Could not resolve host");
    mon.Monitoruj();
    clock.advanceSeconds(20);
    mon.Monitoruj();
    EXPECT_TRUE(view.pane.isEmpty());
    EXPECT_EQ(mon.Dostepnosc(1).Bledy, 0);
    // As long as the failures are excused the last test stays, so lines written just before the
    // sleep are not skipped once the network answers.
    EXPECT_EQ(mon.Srv[1].OstatniTest, lastTest) << "tried again from where it was";
    clock.advanceSeconds(20);
    mon.Monitoruj();
    EXPECT_EQ(view.pane.size(), 2) << "past the grace period: its error line";
    EXPECT_EQ(mon.Dostepnosc(1).Bledy, 1);
}

TEST_F(Cycle, WhileTheNetworkIsGoneNoCycleRunsAndOneLineSaysSo)
{
    FakeTimer timer;
    OneServerPastFirstCycle();
    fetcher.batches.clear();
    fetcher.hold = true;
    mon.Monitoruj();
    mon.UstawSiec(false);
    EXPECT_FALSE(mon.TrwaMonitoring()) << "the running cycle gives way";
    EXPECT_EQ(view.pane, QStringList{FormatDateTime(clock.Now()) + "  Brak połączenia z siecią"});
    fetcher.hold = false;
    fetcher.Release("Błąd: x -> Network is unreachable");
    for (int k = 0; k < 3; ++k) {
        clock.advanceMinutes(1);
        mon.TimerMonitorujTimer(timer);
    }
    // The state is the same as before, and only a change is worth a line. Systems may well report
    // the same state several times over.
    mon.UstawSiec(false);
    // The one batch is the held one from before the network went. The three ticks started none,
    // and for that reason the server has no failures counted either.
    EXPECT_EQ(fetcher.batches.size(), 1u) << "no downloads while offline";
    EXPECT_EQ(view.pane.size(), 1) << "one line per change, none per server and cycle";
    EXPECT_EQ(mon.Dostepnosc(1).Bledy, 0);
    mon.UstawSiec(true);
    mon.Monitoruj();
    EXPECT_EQ(fetcher.batches.size(), 2u);
}

// ---- Secrets, addresses and number settings from hand-written files

namespace {

// A fetcher that answers a batch with no result at all.
class NoAnswerFetcher : public TLogFetcher {
public:
    std::vector<std::vector<TFetchRequest>> batches;
    // An empty result for a batch that is not empty. The cycle must not look for answers that are
    // not there: it takes each server without one as failed, with the text "No answer".
    std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) override
    {
        batches.push_back(requests);
        return {};
    }
};

const QString kSecret = "Tajne-Haslo-77";

// Every text a cycle has shown or left for the window: the event pane (what lastlog.txt keeps), the
// status pane and bar, the tray's hint and balloon, the last report (what the notices tell), the
// keyring's words and the lists.
QString EverythingShown(const FakeView& v, const TMonitor& m)
{
    QStringList all = v.pane + v.status;
    for (const QString& p : v.panel)
        all << p;
    all << v.hint << v.balloonTitle << v.balloonText;
    for (const TRaportSerwera& r : m.OstatniRaport()) {
        all << r.Nazwa << r.Bledy;
        for (const TZdarzenieSerwera& z : r.Zdarzenia)
            all << z.Urzadzenie << z.Szczegol << z.Tekst << z.Komunikat;
    }
    // Also the slots that are not configured, so a text left in one of them would be found too.
    for (int i = 1; i <= MaxSerwerow; ++i)
        all << m.BladPeku(i);
    all << m.slMem() << m.slDown();
    return all.join('\n');
}

}  // namespace

// A password typed into the address (user:password@host, also through the remote folder) or kept
// as the server's password: no path of the cycle shows it, in the event pane (and so lastlog.txt),
// the status pane and bar, the tray's texts or the last report the notices are made of.
TEST_F(Cycle, NoPathOfTheCycleShowsAPassword)
{
    const QString userInfo = "jan:" + kSecret + "@";
    const QString url = Url("192.0.2.1");
    struct Row {
        const char* path;
        QString ip;
        QString sciezka;  // empty: none written
        QString testTime;
        bool noAnswer;
        int passwords;  // 0: unscrambled, 1: cannot be had, 2: the keyring cannot give it
        std::function<void(FakeFetcher&, TDateTime)> answer;
        QString shows;  // what the pane shows of the path
    };
    // For the paths in which the fetcher has nothing special to answer.
    auto none = [](FakeFetcher&, TDateTime) {};
    const Row rows[] = {
        {"user:password@ in the address", userInfo + "192.0.2.1", "", "", false, 0, none,
         QString::fromUtf8("Błąd: http://***@192.0.2.1/velkor-monit-log/monit_log.txt -> Adres IP serwera nie może "
                           "zawierać znaku „@”: login i hasło wpisz w polach „Login” i „Hasło”. Serwera nie sprawdzono.")},
        {"user:password@ and a line break in the address", userInfo + "192.0.2.1\r\nforged", "", "", false, 0, none,
         "http://***@192.0.2.1%0D%0Aforged/velkor-monit-log/monit_log.txt -> "},
        {"user:password@ through the remote folder", "192.0.2.1", "@" + userInfo + "192.0.2.9/", "", false, 0, none,
         QString::fromUtf8("Błąd: http://***@192.0.2.9/monit_log.txt -> Ścieżka zdalna musi zaczynać się od znaku „/”.")},
        {"a password that cannot be had", "192.0.2.1", "", "", false, 1, none,
         QString::fromUtf8("Błąd: ") + url + " -> Brak pliku klucza"},
        {"the keyring", "192.0.2.1", "", "", false, 2, none, QString::fromUtf8("Błąd: Pęk kluczy systemu niedostępny")},
        {"no answer", "192.0.2.1", "", "", true, 0, none, QString::fromUtf8("Błąd: ") + url + " -> No answer"},
        {"a failed download", "192.0.2.1", "", "", false, 0,
         [url](FakeFetcher& f, TDateTime) { f.SetError(url, QString::fromUtf8("Błąd: ") + url + " -> Connection refused"); },
         QString::fromUtf8("Błąd: ") + url + " -> Connection refused"},
        {"the whole answer", "192.0.2.1", "", "", false, 0,
         [url](FakeFetcher& f, TDateTime) { f.SetLines(url, {"<html>401 Authorization Required</html>"}); },
         "<html>401 Authorization Required</html>"},
        {"an unreadable line", "192.0.2.1", "", "", false, 0,
         [url](FakeFetcher& f, TDateTime t) { f.SetLines(url, {Line("D", t, "x")}); }, "'x' is not a valid integer value"},
        {"a number out of its range", "192.0.2.1", "", "-5", false, 0, none, "config.ini -> TestTime = -5 poza zakresem"},
        {"events", "192.0.2.1", "", "", false, 0,
         [url](FakeFetcher& f, TDateTime t) { f.SetLines(url, {Line("D", t)}); }, " S -> D X E :M"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // Begins each row with an empty ini, so no address or folder from the row before is still
        // set.
        QFile::remove(ini.path());
        ini.WriteKey("1", "Nazwa", "S");
        ini.WriteKey("1", "IP", row.ip);
        ini.WriteKey("1", "Login", "jan");
        ini.WriteKey("1", "Haslo", "zaszyfrowane");
        if (!row.sciezka.isEmpty())
            ini.WriteKey("0", "Sciezka", row.sciezka);
        if (!row.testTime.isEmpty())
            ini.WriteKey("0", "TestTime", row.testTime);
        FakeView v;
        v.minimized = true;
        FakeFetcher f;
        NoAnswerFetcher silent;
        TMonitor m(ini, clock, v, row.noAnswer ? static_cast<TLogFetcher&>(silent) : f,
                   [](const QString&) { return kSecret; });
        if (row.passwords == 1)
            m.UstawHasla([] {
                return [](int, const QString&, TMonitor::PasswordDone) -> void {
                    throw TError("Brak pliku klucza instalacji");
                };
            });
        if (row.passwords == 2)
            m.UstawHasla([] {
                return [](int, const QString&, TMonitor::PasswordDone gotowe) {
                    gotowe(QString(), QString::fromUtf8("Pęk kluczy systemu niedostępny: hasło serwera „S”."), true);
                };
            });
        m.WczytajDaneSerwerow();
        // A first cycle, then one that alerts.
        for (int k = 0; k < 2; ++k) {
            clock.advanceMinutes(1);
            row.answer(f, clock.Now() - 30 * kSecond);
            m.Monitoruj();
            const QString shown = EverythingShown(v, m);
            EXPECT_FALSE(shown.contains(kSecret)) << k << ":\n" << shown.toStdString();
            // Looks for the beginning of the secret as well, so that a text that was cut in the
            // middle of it would be noticed too.
            EXPECT_FALSE(shown.contains("Tajne")) << k << ":\n" << shown.toStdString();
            for (const QString& line : v.pane)
                EXPECT_FALSE(line.contains(u'\r') || line.contains(u'\n')) << "one line: " << line.toStdString();
        }
        // Shows that the row really took the path it is named after. Finding no secret would mean
        // little if the path had not been reached.
        EXPECT_TRUE(v.pane.join('\n').contains(row.shows)) << v.pane.join('\n').toStdString();
        // The password goes on the wire only, to the address as configured.
        for (const auto& batch : f.batches)
            for (const TFetchRequest& r : batch) {
                EXPECT_EQ(r.Url, url);
                EXPECT_EQ(r.Pass, kSecret);
            }
        ini.DeleteKey("0", "Sciezka");
        ini.DeleteKey("0", "TestTime");
    }
}

// An IP or a remote folder that would take the download (and the server's password) to another
// host or path, or forge lines in the pane: one error line for that server in each cycle, no
// password asked, no request; not the server's fault, so its reachability and last test stay, and
// once the address is put right nothing it logged meanwhile is lost.
TEST_F(Cycle, AnAddressThatWouldTakeTheDownloadElsewhereIsOneErrorLineAndNoRequest)
{
    const QString ipAt = QString::fromUtf8("Adres IP serwera nie może zawierać znaku „@”: login i hasło wpisz w polach "
                                           "„Login” i „Hasło”.");
    struct Row {
        const char* what;
        QString ip;
        QString sciezka;  // empty: the default
        QString shown;    // the address as its error line shows it
        QString fault;
    };
    const Row rows[] = {
        {"@ in the IP", "192.0.2.1@evil.example", "", "http://***@evil.example/velkor-monit-log/monit_log.txt", ipAt},
        {"# in the IP", "192.0.2.1#x", "", "http://192.0.2.1#x/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Adres IP serwera nie może zawierać znaku „#”.")},
        {"? in the IP", "192.0.2.1?x", "", "http://192.0.2.1?x/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Adres IP serwera nie może zawierać znaku „?”.")},
        {"a space in the IP", "192.0.2.1 evil", "", "http://192.0.2.1 evil/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Adres IP serwera nie może zawierać spacji.")},
        {"CR LF in the IP", "192.0.2.1\r\n2026-01-01 00:00:00  forged", "",
         "http://192.0.2.1%0D%0A2026-01-01 00:00:00  forged/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"LF in the IP", "192.0.2.1\nforged", "", "http://192.0.2.1%0Aforged/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"# in the remote folder", "192.0.2.1", "/logi#/", "http://192.0.2.1/logi#/monit_log.txt",
         QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „#” (wpisz go jako %23).")},
        {"? in the remote folder", "192.0.2.1", "/logi?x/", "http://192.0.2.1/logi?x/monit_log.txt",
         QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „?” (wpisz go jako %3F).")},
        {"a space in the remote folder", "192.0.2.1", "/lo gi/", "http://192.0.2.1/lo gi/monit_log.txt",
         QString::fromUtf8("Ścieżka zdalna nie może zawierać spacji (wpisz ją jako %20).")},
        {"@ in the remote folder", "192.0.2.1", "/@evil.example/", "http://192.0.2.1/@evil.example/monit_log.txt",
         QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „@” (wpisz go jako %40).")},
        {"a remote folder that joins the host", "192.0.2.1", ".evil.example/", "http://192.0.2.1.evil.example/monit_log.txt",
         QString::fromUtf8("Ścieżka zdalna musi zaczynać się od znaku „/”.")},
        {"CR LF in the remote folder", "192.0.2.1", "/logi/\r\nforged/", "http://192.0.2.1/logi/%0D%0Aforged/monit_log.txt",
         QString::fromUtf8("Ścieżka zdalna nie może zawierać końca wiersza.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(ini.path());
        // The remote folder is common to all servers, so a bad one stops both and no batch goes
        // out. A bad address concerns S1 alone, and S2 must still be fetched as usual.
        const bool folder = !row.sciezka.isEmpty();
        if (folder)
            ini.WriteKey("0", "Sciezka", row.sciezka);
        Server(1, "S1", row.ip);
        Server(2, "S2", "192.0.2.2");
        FakeView v;
        v.minimized = true;
        FakeFetcher f;
        TMonitor m(ini, clock, v, f, [](const QString& s) { return s + "-clear"; });
        QList<int> asked;
        m.UstawHasla([&asked] {
            return [&asked](int slot, const QString& haslo, TMonitor::PasswordDone gotowe) {
                asked << slot;
                gotowe(haslo + "-clear", QString(), false);
            };
        });
        m.WczytajDaneSerwerow();
        TDateTime lastTest = 0;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            v.pane.clear();
            asked.clear();
            f.batches.clear();
            // The same check three times over: the line comes back in each cycle for as long as
            // the address stays as it is, and does so without a count of failures building up.
            clock.advanceMinutes(1);
            m.Monitoruj();
            const QString line = FormatDateTime(clock.Now()) + "  " + QString::fromUtf8("Błąd: ") + row.shown + " -> " +
                                 row.fault + " Serwera nie sprawdzono.";
            EXPECT_EQ(v.pane.count(line), 1) << v.pane.join('\n').toStdString();
            const QString all = v.pane.join('\n');
            EXPECT_EQ(all.count(QString::fromUtf8("Błąd: ")), folder ? 2 : 1) << "one line for each server it keeps from its log";
            // Any part after a line break would begin a line of its own and could pass for a
            // genuine event with a stamp. No line of the pane may contain a break or begin with
            // such a part.
            for (const QString& l : v.pane)
                EXPECT_FALSE(l.contains(u'\r') || l.contains(u'\n') || l.startsWith("forged") || l.startsWith("2026-01-01"));
            if (folder) {
                EXPECT_TRUE(f.batches.empty()) << "no request";
                EXPECT_TRUE(asked.isEmpty()) << "no password asked";
            } else {
                ASSERT_EQ(f.batches.size(), 1u);
                ASSERT_EQ(f.batches[0].size(), 1u) << "no request for it";
                EXPECT_EQ(f.batches[0][0].Url, Url("192.0.2.2"));
                EXPECT_EQ(asked, QList<int>{2}) << "no password asked for it";
                EXPECT_TRUE(m.Dostepnosc(2).Dostepny());
            }
            EXPECT_TRUE(m.Dostepnosc(1).Dostepny()) << "not the server's fault";
            ASSERT_FALSE(m.OstatniRaport().empty());
            EXPECT_EQ(m.OstatniRaport()[0].Nazwa, "S1");
            EXPECT_EQ(m.OstatniRaport()[0].Bledy, QStringList{line});
            if (k == 0)
                lastTest = m.Srv[1].OstatniTest;  // a first cycle skips its history
            // The first cycle sets the last test once, and from then on it stays, although two
            // more cycles have run.
            EXPECT_EQ(m.Srv[1].OstatniTest, lastTest) << "its last test stays";
        }
        // Put right: what it logged since its last test comes.
        const TDateTime t = clock.Now() - 30 * kSecond;
        ini.WriteKey("1", "IP", "192.0.2.1");
        ini.WriteKey("0", "Sciezka", "/velkor-monit-log/");
        f.SetLines(Url("192.0.2.1"), {Line("D", t)});
        m.WczytajDaneSerwerow();
        v.pane.clear();
        clock.advanceMinutes(1);
        m.Monitoruj();
        EXPECT_TRUE(v.pane.contains(EventLine("S1", "D", t))) << v.pane.join('\n').toStdString();
    }
}

// A number setting out of its range (hand-written) is taken at the nearer end: the cycle runs as it
// would on that value, and one error line says so.
TEST_F(Cycle, NumberSettingsOutOfTheirRangesRunAsTheNearerEnd)
{
    struct Row {
        const char* key;
        const char* value;
        const char* same;  // within the range: what the value is taken as
        const char* line;  // what the pane says; empty: nothing
    };
    const Row rows[] = {
        {"TestTime", "-1", "0", "config.ini -> TestTime = -1 poza zakresem 0–86400 s: przyjęto 0 s"},
        {"TestTime", "-2147483648", "0", "config.ini -> TestTime = -2147483648 poza zakresem 0–86400 s: przyjęto 0 s"},
        {"TestTime", "999999999", "86400", "config.ini -> TestTime = 999999999 poza zakresem 0–86400 s: przyjęto 86400 s"},
        {"TestTime", "0", "0", ""},
        {"TestTime", "2", "2", ""},
        {"TestTime", "4", "4", ""},
        {"RepeatTime", "-5", "0", "config.ini -> RepeatTime = -5 poza zakresem 0–1440 min: przyjęto 0 min"},
        {"RepeatTime", "999999999", "1440",
         "config.ini -> RepeatTime = 999999999 poza zakresem 0–1440 min: przyjęto 1440 min"},
        {"RepeatTime", "0", "0", ""},
        {"RepeatTime", "1", "1", ""},
        {"RepeatTime", "30", "30", ""},
        {"ConnectTimeout", "0", "100", "config.ini -> ConnectTimeout = 0 poza zakresem 100–60000 ms: przyjęto 100 ms"},
        {"ConnectTimeout", "-1", "100", "config.ini -> ConnectTimeout = -1 poza zakresem 100–60000 ms: przyjęto 100 ms"},
        {"ConnectTimeout", "999999999", "60000",
         "config.ini -> ConnectTimeout = 999999999 poza zakresem 100–60000 ms: przyjęto 60000 ms"},
        {"ConnectTimeout", "5000", "5000", ""},
        {"Historia", "-3", "0", "config.ini -> Historia = -3 poza zakresem 0–8760 h: przyjęto 0 h"},
        {"Historia", "999999999", "8760", "config.ini -> Historia = 999999999 poza zakresem 0–8760 h: przyjęto 8760 h"},
        {"Historia", "48", "48", ""},
    };
    const TDateTime start = clock.Now();
    struct Run {
        QList<int> intervals;
        std::vector<std::pair<int, int>> requests;  // TimeoutSrv, TotalMs
        QStringList pane;
        QString repeat;  // the status bar's RepeatTime
        QStringList mem, down;
        TDateTime lastTest = 0;
    };
    // One full run of four ticks from the same start on the same log. It is done once with the
    // value under test and once with the value it should be taken as, so any difference left
    // between the results comes from the setting.
    auto run = [&](const char* key, const char* value) {
        QFile::remove(ini.path());
        ini.WriteKey("0", key, value);
        Server(1, "S", "192.0.2.1");
        // Both runs have to begin at the same moment, since the clock belongs to the fixture and
        // the first run has moved it on.
        clock.set(start);
        FakeView v;
        FakeFetcher f;
        FakeTimer timer;
        TMonitor m(ini, clock, v, f, [](const QString& s) { return s + "-clear"; });
        m.WczytajDaneSerwerow();
        Run r;
        const TDateTime t0 = clock.Now();
        // History; then a device that reports again within a minute, and one that comes back after hours.
        f.SetLines(Url("192.0.2.1"), {Line("A", t0 - 3 * 60 * kMinute), Line("B", t0 - 10 * kMinute)});
        for (int k = 0; k < 4; ++k) {
            if (k > 0) {
                clock.advanceMinutes(1);
                f.SetLines(Url("192.0.2.1"), {Line("A", t0 - 3 * 60 * kMinute), Line("B", t0 - 10 * kMinute),
                                              Line("A", clock.Now() - 20 * kSecond), Line("B", clock.Now() - 10 * kSecond)});
            }
            m.TimerMonitorujTimer(timer);
            r.intervals << timer.interval;
        }
        for (const auto& batch : f.batches)
            for (const TFetchRequest& q : batch)
                r.requests.push_back({q.TimeoutSrv, q.TotalMs});
        r.pane = v.pane;
        r.repeat = v.panel[4];
        r.mem = m.slMem();
        r.down = m.slDown();
        r.lastTest = m.Srv[1].OstatniTest;
        return r;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        Run got = run(row.key, row.value);
        const Run same = run(row.key, row.same);
        const QString line = QString::fromUtf8(row.line);
        QStringList told;
        for (const QString& l : got.pane)
            if (l.contains(QString::fromUtf8("Błąd: ")))
                told << l;
        if (line.isEmpty()) {
            EXPECT_TRUE(told.isEmpty()) << told.join('\n').toStdString();
        } else {
            // Four ticks have run, but the value is told only once.
            ASSERT_EQ(told.size(), 1) << "once, not in every cycle: " << got.pane.join('\n').toStdString();
            EXPECT_EQ(told[0], FormatDateTime(start) + "  " + QString::fromUtf8("Błąd: ") + line);
            // With the error line taken out, the panes of both runs have to agree line for line.
            got.pane.removeOne(told[0]);
            // A first cycle with nothing else to say prints the line alone; the rest as on the value taken.
        }
        EXPECT_EQ(got.intervals, same.intervals);
        // The lowest TestTime is 0, and (0 + 1) x 1050 ms is still a full second. A timer at 0 ms
        // would start one cycle after the other without a pause.
        EXPECT_GE(got.intervals.first(), 1050) << "never a 0 ms timer";
        EXPECT_EQ(got.requests, same.requests);
        EXPECT_EQ(got.pane, same.pane);
        EXPECT_EQ(got.repeat, same.repeat);
        EXPECT_EQ(got.mem, same.mem);
        EXPECT_EQ(got.down, same.down);
        EXPECT_EQ(got.lastTest, same.lastTest);
    }
}

// The line comes the first time a value out of range is met, again only once the value changes (or
// comes back after being within its range); a cycle that gives way has told nothing.
TEST_F(Cycle, AValueOutOfRangeIsToldOnceAndAgainOnlyWhenItChanges)
{
    FakeTimer timer;
    Server(1, "S", "192.0.2.1");
    mon.WczytajDaneSerwerow();
    auto told = [&]() {
        QStringList out;
        for (const QString& l : view.pane)
            if (l.contains("config.ini -> "))
                out << l.mid(21);  // without the moment
        return out;
    };
    // Writes the value, lets a minute pass, ticks once and returns only the lines about settings
    // that this tick has added.
    auto tick = [&](const char* testTime) {
        ini.WriteKey("0", "TestTime", testTime);
        Clear();
        clock.advanceMinutes(1);
        mon.TimerMonitorujTimer(timer);
        return told();
    };
    const QString minus1 = QString::fromUtf8("Błąd: config.ini -> TestTime = -1 poza zakresem 0–86400 s: przyjęto 0 s");
    const QString minus2 = QString::fromUtf8("Błąd: config.ini -> TestTime = -2 poza zakresem 0–86400 s: przyjęto 0 s");
    EXPECT_EQ(tick("-1"), QStringList{minus1});
    EXPECT_EQ(timer.interval, 1050);
    EXPECT_EQ(mon.OstatniRaport().size(), 1u);
    EXPECT_EQ(mon.OstatniRaport()[0].Slot, 0) << "an error line of no server";
    EXPECT_EQ(tick("-1"), QStringList());
    EXPECT_EQ(tick("-1"), QStringList());
    EXPECT_EQ(tick("-2"), QStringList{minus2});
    EXPECT_EQ(tick("-2"), QStringList());
    EXPECT_EQ(tick("60"), QStringList());
    EXPECT_EQ(timer.interval, 64050);
    // The value within the range has cleared what was told, so the same value out of range counts
    // as new again.
    EXPECT_EQ(tick("-2"), QStringList{minus2}) << "back after a value within the range";

    // A cycle that gives way has told nothing: the next one tells it.
    ini.WriteKey("0", "TestTime", "-1");
    fetcher.hold = true;
    mon.Monitoruj();
    // Makes the held cycle give way before it has reported. The value may count as told only with
    // the report itself, otherwise this line would be lost.
    mon.Ustap();
    fetcher.hold = false;
    EXPECT_EQ(tick("-1"), QStringList{minus1});

    // Several at once, each in its own line; each settled one says nothing more.
    ini.WriteKey("0", "RepeatTime", "-5");
    ini.WriteKey("0", "Historia", "-3");
    // Two and not three: TestTime still has the value that was told in the tick before, so only
    // the two new settings get their lines.
    EXPECT_EQ(tick("-1").size(), 2);
    EXPECT_EQ(tick("-1").size(), 0);
    EXPECT_EQ(view.panel[4], QString::fromUtf8("Powtórzenie komunikatu co: 0 [min]"));
}
