// Hostile servers and awkward logs, a table of them: after every poll the fetcher that keeps
// logs and asks by range gives the lines of a whole download of the same file state, and a
// monitoring cycle driven by it reports exactly the event lines that a cycle downloading whole
// logs reports, each once. Also the cycle's rows for a writer that stalls in the middle of a
// line.

#include "FakeClock.h"
#include "FakeView.h"
#include "FaultServer.h"
#include "FetchExpect.h"
#include "HttpGet.h"
#include "INI.h"
#include "LineSink.h"
#include "Monitor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>

namespace {

// Failures so far in this test: a row stops at its first failing poll, and the next row runs.
int Failures()
{
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i)
        n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

constexpr qsizetype kOverlap = 256;
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;
constexpr double kPollSeconds = 61;  // between two polls
// The first poll's moment (a function: the conversion's own statics must be ready).
TDateTime StartTime()
{
    static const TDateTime start = At(2026, 12, 15, 12, 0, 0);
    return start;
}

TDateTime PollTime(int poll)
{
    return StartTime() + poll * kPollSeconds * kSecond;
}

// One line of the agent's log for a device at moment t, without its line break.
QByteArray AgentLine(const QByteArray& device, TDateTime t, const QByteArray& event = "Brak odpowiedzi")
{
    const QDateTime dt = FromDayCount(t);
    return device + "|Serwerownia|" + event + '|' + dt.toString(QStringLiteral("dd.MM.yyyy")).toLatin1() + '|'
           + dt.toString(QStringLiteral("HH:mm:ss")).toLatin1() + "|ping|5|";
}

// Writes a log's lines, each device once.
class Agent {
public:
    QByteArray Line(TDateTime t) { return AgentLine(NextDevice(), t) + "\r\n"; }
    QByteArray Lines(int count, TDateTime t)
    {
        QByteArray b;
        for (int i = 0; i < count; ++i)
            b += Line(t);
        return b;
    }
    QByteArray NextDevice() { return "URZ" + QByteArray::number(next_++).rightJustified(5, '0'); }

private:
    int next_ = 1;
};

// The file as it stands at each poll.
using Script = std::function<std::vector<QByteArray>()>;

// History, then appends of every size: none, one line, many (more than a capped or cut answer
// holds, and once far more), and a line torn at one poll and completed at the next.
std::vector<QByteArray> Appends()
{
    Agent agent;
    QByteArray log;
    for (int i = 0; i < 60; ++i)
        log += agent.Line(StartTime() - (60 - i) * kMinute);
    std::vector<QByteArray> states{log};
    const int counts[] = {3, 20, 0, 1, 150, 5, 2};
    const QByteArray torn = AgentLine("TORN1", PollTime(2) - 10 * kSecond) + "\r\n";
    for (int poll = 1; poll <= 7; ++poll) {
        log += agent.Lines(counts[poll - 1], PollTime(poll) - 20 * kSecond);
        if (poll == 2)
            log += torn.left(15);
        if (poll == 3)
            log += torn.mid(15) + agent.Line(PollTime(poll) - 5 * kSecond);
        states.push_back(log);
    }
    return states;
}

// A preallocated log: its text, then NUL padding to a fixed size. The writer fills the padding
// in place; at last it closes the log, which cuts it to its text.
std::vector<QByteArray> Padded(qsizetype kSize)
{
    Agent agent;
    QByteArray text;
    for (int i = 0; i < 40; ++i)
        text += agent.Line(StartTime() - (40 - i) * kMinute);
    auto padded = [&] { return text + QByteArray(kSize - text.size(), '\0'); };
    std::vector<QByteArray> states{padded()};
    const QByteArray torn = AgentLine("TORN1", PollTime(4) - 10 * kSecond) + "\r\n";
    const int counts[] = {2, 0, 5, 1, 0, 3};
    for (int poll = 1; poll <= 6; ++poll) {
        text += agent.Lines(counts[poll - 1], PollTime(poll) - 20 * kSecond);
        if (poll == 4)
            text += torn.left(30);
        if (poll == 5)
            text += torn.mid(30);
        states.push_back(padded());
    }
    states.push_back(text);
    return states;
}

// copytruncate under a writer that does not append: the log is copied and emptied, and the
// writer goes on at its offset, so the log starts with NULs as long as it was.
std::vector<QByteArray> Copytruncate()
{
    Agent agent;
    QByteArray log;
    for (int i = 0; i < 50; ++i)
        log += agent.Line(StartTime() - (50 - i) * kMinute);
    std::vector<QByteArray> states{log};
    log += agent.Lines(3, PollTime(1) - 20 * kSecond);
    states.push_back(log);
    log = QByteArray(log.size(), '\0') + agent.Lines(2, PollTime(2) - 20 * kSecond);
    states.push_back(log);
    log += agent.Lines(3, PollTime(3) - 20 * kSecond);
    states.push_back(log);
    const QByteArray torn = AgentLine("TORN1", PollTime(4) - 10 * kSecond) + "\r\n";
    log += torn.left(20);
    states.push_back(log);
    log += torn.mid(20) + agent.Lines(1, PollTime(5) - 20 * kSecond);
    states.push_back(log);
    return states;
}

// A log rewritten in place to the same size: the devices of recent lines renamed. With
// `lastBytesToo` the rename reaches the last bytes; without, the last lines (more than the
// overlap) stay as they were, and only the validators can tell.
std::vector<QByteArray> Rewrite(bool lastBytesToo)
{
    Agent agent;
    QByteArray log;
    for (int i = 0; i < 40; ++i)
        log += agent.Line(StartTime() - (40 - i) * kMinute);
    std::vector<QByteArray> states{log};
    for (int i = 1; i <= 3; ++i)
        log += AgentLine("DX0" + QByteArray::number(i), PollTime(1) - 5 * kSecond) + "\r\n";
    for (int i = 1; i <= 6; ++i)
        log += AgentLine("DY0" + QByteArray::number(i), PollTime(1) - 4 * kSecond) + "\r\n";
    states.push_back(log);
    log.replace("DX0", "DZ0");
    if (lastBytesToo)
        log.replace("DY0", "DW0");
    states.push_back(log);
    states.push_back(log);
    log += agent.Lines(2, PollTime(4) - 20 * kSecond);
    states.push_back(log);
    return states;
}

// About 300 kB of old lines, a few recent ones, then two lines at every poll.
std::vector<QByteArray> LargeLog()
{
    Agent agent;
    QByteArray log;
    const TDateTime old = StartTime() - 2;
    for (int i = 0; log.size() < 300000; ++i)
        log += agent.Line(old + i * kSecond);
    for (int i = 0; i < 10; ++i)
        log += agent.Line(StartTime() - (30 - i) * kMinute);
    std::vector<QByteArray> states{log};
    for (int poll = 1; poll <= 7; ++poll) {
        log += agent.Lines(2, PollTime(poll) - 20 * kSecond);
        states.push_back(log);
    }
    return states;
}

struct Row {
    QString name;
    FaultServer::Fault fault;
    bool validators;
    Script script;
    int bytesPerSecond = 0;
    int totalMs = 30000;  // the fetcher's bound
};

using Fault = FaultServer::Fault;

std::vector<Row> Rows()
{
    return {
        {"a 206 cut short, with its Content-Length", Fault::ShortWithLength, true, Appends},
        {"a 206 cut short, without a Content-Length", Fault::ShortWithoutLength, false, Appends},
        {"a server that caps its ranges", Fault::CapRanges, true, Appends},
        {"a 206 longer than its Content-Range", Fault::Overlong, false, Appends},
        {"a 206 from another byte", Fault::ElsewhereStart, false, Appends},
        {"a Content-Range total below the body's end", Fault::TotalBelowEnd, false, Appends},
        {"a Content-Range total beyond the file", Fault::TotalBeyondFile, false, Appends},
        {"a 200 page answering a range", Fault::PageForRange, false, Appends},
        {"preallocated NUL padding filled in over several polls", Fault::None, true, [] { return Padded(16384); }},
        {"1 MB of preallocated NUL padding", Fault::None, false, [] { return Padded(1 << 20); }},
        {"NULs at the start after a copytruncate", Fault::None, false, Copytruncate},
        {"a rewrite in place, with validators", Fault::None, true, [] { return Rewrite(false); }},
        {"a rewrite in place, without validators", Fault::None, false, [] { return Rewrite(true); }},
        {"a large log over a throttled link", Fault::None, false, LargeLog, 50000, 2000},
    };
}

// A fault server and a clean one that serve the same log.
struct Servers {
    explicit Servers(const Row& row)
        : faulty(log, {row.fault, row.validators, row.bytesPerSecond}), clean(log, {Fault::None, row.validators, 0})
    {
    }
    ServedLog log;
    FaultServer faulty;
    FaultServer clean;
};

TFetchRequest Request(const QString& url, const QString& key, int totalMs)
{
    TFetchRequest r;
    r.Url = url;
    r.TimeoutSrv = 2000;
    r.TotalMs = totalMs;
    r.Key = key;
    return r;
}

TEST(FaultTable, TheFetcherGivesTheLinesOfAWholeDownloadAfterEveryPoll)
{
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name.toStdString());
        Servers servers(row);
        THttpBatch keeping(THttpBatch::kMaxBody, kOverlap);
        THttpBatch whole(THttpBatch::kMaxBody, kOverlap);
        const TFetchRequest kept = Request(servers.faulty.Url(), QStringLiteral("1"), row.totalMs);
        const TFetchRequest plain = Request(servers.clean.Url(), {}, 30000);
        const std::vector<QByteArray> states = row.script();
        const int failures = Failures();
        bool caughtUp = row.bytesPerSecond == 0;
        int catchingUp = 0;
        for (size_t poll = 0; poll < states.size(); ++poll) {
            SCOPED_TRACE(poll);
            servers.log.Set(states[poll]);
            const TFetchResult got = keeping.FetchAll({kept}).front();
            const TFetchResult expected = whole.FetchAll({plain}).front();
            ExpectSame(expected, DecodeBody(states[poll].constData(), states[poll].size(), THttpBatch::kMaxBody));
            if (!caughtUp && got.Error.isEmpty())
                caughtUp = true;
            if (caughtUp) {
                ExpectSame(got, expected);
            } else {
                // Still coming in: how far it got, and no lines yet.
                ++catchingUp;
                EXPECT_TRUE(got.CatchingUp);
                EXPECT_TRUE(got.Error.startsWith(QStringLiteral("Błąd: ") + kept.Url + QStringLiteral(" -> pobrano ")))
                    << got.Error.toStdString();
                EXPECT_TRUE(got.Error.endsWith(QStringLiteral(" kB"))) << got.Error.toStdString();
                EXPECT_TRUE(got.Plik.isEmpty());
                EXPECT_TRUE(got.Torn.isNull());
            }
            if (Failures() > failures)
                break;
        }
        EXPECT_TRUE(caughtUp);
        if (row.bytesPerSecond > 0) {
            EXPECT_GE(catchingUp, 1);  // 300 kB at 50 kB/s do not fit in 2 s
        }
        // Asked by range, and the faults were met.
        EXPECT_GE(servers.faulty.RangeRequests(), 1);
        if (row.fault == Fault::PageForRange) {
            EXPECT_EQ(servers.faulty.RangeRequests(), 1);  // then whole logs only
        }
    }
}

// The cycle's fetcher: a batch whose FetchAll runs to its end before it returns. The control
// keeps no log (every download is whole).
class SyncFetcher : public TLogFetcher {
public:
    SyncFetcher(bool keepLogs, int totalMs) : keepLogs_(keepLogs), totalMs_(totalMs) {}

    std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) override
    {
        std::vector<TFetchRequest> asked = requests;
        for (TFetchRequest& r : asked) {
            if (!keepLogs_)
                r.Key.clear();
            r.TotalMs = totalMs_;
        }
        return batch_.FetchAll(asked);
    }
    void Cancel() override { batch_.Cancel(); }

private:
    bool keepLogs_;
    int totalMs_;
    THttpBatch batch_{THttpBatch::kMaxBody, kOverlap};
};

// A monitor of one server "S" with a fake window.
class Watcher {
public:
    Watcher(const TClock& clock, int port, bool keepLogs, int totalMs)
        : fetcher_(keepLogs, totalMs), monitor_(ini_, clock, view_, fetcher_, [](const QString& s) { return s; })
    {
        ini_.WriteKey("0", "ConnectTimeout", "1000");
        ini_.WriteKey("1", "Nazwa", "S");
        ini_.WriteKey("1", "IP", QStringLiteral("127.0.0.1:%1").arg(port));
        ini_.WriteKey("1", "Login", "jan");
        ini_.WriteKey("1", "Haslo", "x");
        monitor_.WczytajDaneSerwerow();
    }

    // One cycle; what it printed.
    QStringList Cycle()
    {
        const qsizetype before = view_.pane.size();
        monitor_.Monitoruj();
        return view_.pane.mid(before);
    }

    TMonitor& Monitor() { return monitor_; }

private:
    QTemporaryDir dir_;
    TIni ini_{dir_.path()};
    FakeView view_;
    SyncFetcher fetcher_;
    TMonitor monitor_;
};

QStringList EventLines(const QStringList& printed)
{
    QStringList events;
    for (const QString& line : printed)
        if (line.contains(QStringLiteral("  S -> ")))
            events << line;
    return events;
}

// Lines that come more than once.
QStringList Repeated(QStringList lines)
{
    lines.sort();
    QStringList twice;
    for (qsizetype i = 1; i < lines.size(); ++i)
        if (lines[i] == lines[i - 1])
            twice << lines[i];
    return twice;
}

TEST(FaultTable, TheCycleReportsTheEventsOfWholeDownloadsEachOnce)
{
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name.toStdString());
        Servers servers(row);
        FakeClock clock(StartTime());
        Watcher keeping(clock, servers.faulty.Port(), true, row.totalMs);
        Watcher control(clock, servers.clean.Port(), false, 30000);
        const std::vector<QByteArray> states = row.script();
        const int failures = Failures();
        QStringList keptEvents;
        QStringList controlEvents;
        bool toldProgress = false;
        for (size_t poll = 0; poll < states.size(); ++poll) {
            SCOPED_TRACE(poll);
            clock.set(PollTime(int(poll)));
            servers.log.Set(states[poll]);
            const QStringList printed = keeping.Cycle();
            const QStringList kept = EventLines(printed);
            const QStringList expected = EventLines(control.Cycle());
            if (row.bytesPerSecond == 0) {
                EXPECT_EQ(kept, expected);  // the same lines in the same cycle
            }
            for (const QString& line : printed)
                toldProgress = toldProgress || line.contains(QStringLiteral(" -> pobrano "));
            // A log still coming in is no unreachable server.
            EXPECT_TRUE(keeping.Monitor().Dostepnosc(1).Dostepny());
            keptEvents << kept;
            controlEvents << expected;
            if (Failures() > failures)
                break;
        }
        EXPECT_FALSE(controlEvents.isEmpty());
        EXPECT_EQ(Repeated(keptEvents), QStringList());
        QStringList a = keptEvents;
        QStringList b = controlEvents;
        a.sort();
        b.sort();
        EXPECT_EQ(a, b);
        if (row.bytesPerSecond > 0) {
            EXPECT_TRUE(toldProgress);
        }
    }
}

// A writer that stops in the middle of a line: the line is cut in each of its seven fields and
// held over 1, 2 and 10 polls before it is completed; or it has all seven fields closed and
// only its line break is missing. A line with all its fields closed counts as written at once;
// one with fewer is not reported while it is held, unless it has been held for 10 polls (or
// 10 minutes), and either way is reported once.
TEST(FaultTable, ALineWhoseWriterStallsIsReportedOnce)
{
    struct Case {
        int field;  // the field it is cut in; 7: all seven closed, only the line break missing
        int held;   // polls that see it unfinished
    };
    std::vector<Case> cases;
    for (int field = 0; field < 7; ++field)
        for (int held : {1, 2, 10})
            cases.push_back({field, held});
    cases.push_back({7, 1});

    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("cut in field %1, held over %2 polls").arg(c.field).arg(c.held).toStdString());
        ServedLog log;
        FaultServer server(log, {Fault::None, true, 0});
        FakeClock clock(StartTime());
        Watcher keeping(clock, server.Port(), true, 30000);
        Watcher control(clock, server.Port(), false, 30000);

        Agent agent;
        QByteArray text;
        for (int i = 0; i < 20; ++i)
            text += agent.Line(StartTime() - (20 - i) * kMinute);
        const QByteArray line = AgentLine("STALL", PollTime(1) - 5 * kSecond);
        QByteArray cut = line;
        if (c.field < 7) {
            // Fields before it closed, half of it written (at least one character).
            qsizetype start = 0;
            for (int f = 0; f < c.field; ++f)
                start = line.indexOf('|', start) + 1;
            const qsizetype length = line.indexOf('|', start) - start;
            cut = line.left(start + (length + 1) / 2);
        }
        std::vector<QByteArray> states{text};
        text += agent.Line(PollTime(1) - 20 * kSecond);
        for (int poll = 1; poll <= c.held; ++poll)
            states.push_back(text + cut);
        text += line + "\r\n" + agent.Line(PollTime(c.held + 1) - 5 * kSecond);
        states.push_back(text);
        states.push_back(text);

        std::vector<int> reportedAt;
        QStringList keptEvents;
        for (size_t poll = 0; poll < states.size(); ++poll) {
            SCOPED_TRACE(poll);
            clock.set(PollTime(int(poll)));
            log.Set(states[poll]);
            const QStringList kept = EventLines(keeping.Cycle());
            EXPECT_EQ(kept, EventLines(control.Cycle()));
            for (const QString& e : kept)
                if (e.contains(QStringLiteral("  S -> ") + QString::fromLatin1(cut.left(3))))
                    reportedAt.push_back(int(poll));
            keptEvents << kept;
        }
        EXPECT_EQ(Repeated(keptEvents), QStringList());
        ASSERT_EQ(reportedAt.size(), 1u) << "reported at " << ::testing::PrintToString(reportedAt);
        if (c.field == 7) {
            EXPECT_EQ(reportedAt[0], 1);  // counts as written when first seen
        } else if (c.held < 10) {
            EXPECT_EQ(reportedAt[0], c.held + 1);  // held, then reported once complete
        } else {
            EXPECT_GE(reportedAt[0], 10);  // held for nine polls at least
        }
    }
}

}  // namespace
