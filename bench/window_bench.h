#pragma once

// The program's own main window, driven as its user drives it, for the benchmarks that time what
// the window's thread pays for a monitoring cycle.
//
// A scenario is one program start: a fresh folder with its config.ini (passwords scrambled by the
// window), the real fetcher THttpBatch and the real clock, the window TFormGlowny shown as after a
// click on the tray icon, its own timer stopped. Cycles are the manual check "Sprawdzaj" posted to
// the event loop; the driver waits for the window's cycleFinished in a local loop, which works
// whether the cycle runs inside the click's handler or ends later on its own.
//
// Per cycle, from the moment the click is posted until the cycle has finished and the event loop
// has had a short while for what the cycle left to it (repaints, layout):
//  - the longest time the window's thread left a ping unanswered: a watcher thread posts a call to
//    the main thread, waits for it to run, and posts the next 5 ms later, as a window manager's
//    _NET_WM_PING would; each call notes how long it waited;
//  - the window thread's CPU time (CLOCK_THREAD_CPUTIME_ID of the main thread), less what the
//    pings themselves cost it (their number times one ping's cost, measured on the idle program
//    in the same run; the figure with them is printed too);
// With VELKOR_BENCH_TRACE set, every ping that waited over 50 ms is printed with its moment in the
// cycle.
//  - the whole process's CPU time (getrusage, all threads, less the watcher thread's own);
//  - the floor, after each steady cycle: in-process libcurl (one multi handle kept across cycles,
//    connections kept) asking the same nginx servers for only the bytes appended since its own last
//    request, by Range, and discarding them.

#include "DateTime.h"
#include "NginxFixture.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// Call first thing in main, before the application object: Qt's offscreen platform unless a
// platform is named, no session bus started behind the program's back, the allocator as the
// program sets it up.
void PrepareWindowBench();

double ThreadCpuMs();   // the calling thread
double ProcessCpuMs();  // every thread of the process
double Median(std::vector<double> v);

// nginx on 127.0.0.1 with kServers plain servers ({PORT0}...) and as many TLS ones, server i
// serving Root()/s<i> behind basic authentication; nginx counts what it sends in logs/sent.log.
class BenchServers {
public:
    static constexpr int kServers = 5;
    BenchServers();
    NginxFixture& nginx() { return nginx_; }
    int Port(int server, bool tls) const { return nginx_.ExtraPort(tls ? kServers + server : server); }
    QString LogPath(int server) const;  // the file behind .../velkor-monit-log/monit_log.txt
    QByteArray LogUrl(int server, bool tls) const;
    void PutLog(int server, const QByteArray& bytes) const;
    // The bytes nginx sent (head and body) for the next `answers` answers, waiting for them (bounded).
    qint64 NextSent(int answers);
    void SkipSent();  // what nginx has logged so far belongs to no measurement

private:
    NginxFixture nginx_;
    qint64 sentOffset_ = 0;
};

// 10 MB logs (126,500 lines) of 500 devices, in the agents' format.
constexpr int kLinesPerLog = 126500;
constexpr int kDevices = 500;
// Eight hours of lines up to a minute before `start`, periods of 1 to 15 minutes.
QByteArray OrdinaryLog(int server, TDateTime start);
// History from two days to nine hours before `start`, then, in the last ten minutes, every device
// in turn, twice, with periods of 10 to 15 minutes: read from an 8-hour look-back, every device's
// oldest line in it is younger than its silence window, so every device stays in the Down list.
QByteArray LongDownLog(int server, TDateTime start);

struct CycleSample {
    bool finished = false;
    double wallMs = 0;
    double windowCpuMs = 0;           // less the pings' own cost (pings x ScenarioFigures::pingCostMs)
    double windowCpuWithPingsMs = 0;  // as measured
    qint64 pings = 0;                 // answered during the cycle
    double unansweredMs = 0;
    double processCpuMs = 0;
    double floorCpuMs = -1;  // -1: no floor for this cycle
    qint64 bytesSent = -1;   // by nginx for the window's downloads; -1: not counted
    qint64 bytesAppended = 0;
    int down = 0;            // the Down list after the cycle
    int eventLines = 0;      // the event pane's lines after the cycle
};

struct ScenarioFigures {
    QString name;
    bool ok = true;
    bool cpuTargets = true;
    double logBytes = 0;
    CycleSample first;
    std::vector<CycleSample> steady;
    double idleWindowCpuMs = 0;   // per 100 ms: the window's thread while idle, no pings
    double idleProcessCpuMs = 0;  // the process, the same
    double pingCostMs = 0;        // one ping's CPU on the window's thread, measured idle
    qint64 heapBefore = 0;        // heap in use before the first cycle and after the last
    qint64 heapAfter = 0;

    double SteadyMedian(double CycleSample::*field) const;
    double SteadyWorst(double CycleSample::*field) const;
};

// A server slot of the window: one of the nginx servers (its log grows every steady cycle), or
// any other address.
struct SlotSpec {
    int nginx = -1;         // BenchServers' server index; -1: `address`
    QString address;        // host:port when nginx < 0
    QString allowedError;   // this slot's downloads may fail (a stalling server): its address
};

struct ScenarioSpec {
    QString name;
    std::vector<SlotSpec> serverSlots;
    std::function<QByteArray(int server, TDateTime start)> log;  // each nginx slot's log at start
    bool tls = false;
    int historia = 8;
    int connectTimeout = 2000;  // ms: a loaded machine must not turn into errors
    int linesPerCycle = 3;      // appended to each nginx log before each steady cycle
    int appendPeriod = 15;      // PeriodMinutes of the appended lines
    int steadyCycles = 10;
    // Whether the CPU figures count against their targets: not when the cycle waits seconds for
    // servers that stall (the window thread's figure is then mostly the pings' estimated cost taken
    // away again) and those servers run in this process.
    bool cpuTargets = true;
};

ScenarioFigures RunScenario(BenchServers& servers, const ScenarioSpec& spec);

// The scenario's figures against the targets.
void PrintScenario(const ScenarioFigures& f);
// The last line: the worst scenario for each target, measured / target.
void PrintTargets(const std::vector<ScenarioFigures>& all);
// The two scenarios both window benchmarks run, five servers each: an 8-hour look-back and about
// 2,500 devices Down.
std::vector<ScenarioSpec> LookBackAndDown(int steadyCycles);
// Runs and prints each scenario, then the targets; a benchmark's exit code (1: a scenario failed).
int RunAndPrint(BenchServers& servers, const std::vector<ScenarioSpec>& specs);

// Targets.
constexpr double kWindowCpuTargetMs = 10;
constexpr double kSteadyUnansweredTargetMs = 50;
constexpr double kFirstUnansweredTargetMs = 100;
constexpr double kProcessFloorRatioTarget = 10;
