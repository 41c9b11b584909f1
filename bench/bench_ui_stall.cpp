// How long the window's thread goes unanswered while cycles run: the program's own main window
// (shown, Qt offscreen), the real fetcher and clock, cycles started by the manual check
// "Sprawdzaj"; a watcher thread pings the window's thread every 5 ms as a window manager would
// (see window_bench.h). Three program starts:
//  - "8-hour look-back": five servers on nginx, 10 MB logs of 500 devices, eight hours of them
//    read by the first cycle, a few lines appended before each later cycle;
//  - "2,500 devices Down": the same servers, every device's lines in the last ten minutes, so the
//    Down list holds about 2,500 entries in every cycle;
//  - "stalling and trickling servers": three such servers beside one that accepts and never
//    answers (the read time-out ends it) and one that trickles its answer two bytes every 50 ms;
//    every cycle waits about two seconds for them.
// Each reports its first cycle apart and the median of its later ones, with the window thread's
// CPU and the process's CPU against the floor (in-process libcurl fetching the appended bytes by
// Range).
// Starts its own servers; run it from a release build (-DVELKOR_BENCH=ON):
//   build/bench/bench/bench_ui_stall [steady cycles]
// The last line gives, each for its worst scenario, the longest unanswered time (target at most
// 50 ms in steady cycles, 100 ms in a first cycle), the window thread's CPU per steady cycle (at
// most 10 ms) and the process's CPU against the floor (at most 10 x).

#include "window_bench.h"

#include "cycle_loggen.h"

#include "Aplikacja.h"
#include "LoopbackServer.h"

#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    PrepareWindowBench();
    TAplikacja app(argc, argv);
    TAplikacja::setApplicationName(QStringLiteral("VelkorMonitor"));
    TAplikacja::setQuitOnLastWindowClosed(false);
    const int cycles = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;

    BenchServers servers;

    // Silent: accepts, reads the request, never answers.
    LoopbackServer silent;
    // Trickling: a log line, two bytes every 50 ms, then the connection closes.
    const QByteArray line = MonitLogLine(1, TSystemClock().Now() - 2.0, 5);
    std::vector<LoopbackServer::Step> steps{
        {0, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(line.size()) + "\r\nConnection: close\r\n\r\n"}};
    for (qsizetype i = 0; i < line.size(); i += 2)
        steps.push_back({50, line.mid(i, 2)});
    LoopbackServer trickle(steps, true);

    std::vector<ScenarioSpec> specs = LookBackAndDown(cycles);
    const std::vector<SlotSpec> five = specs[0].serverSlots;
    ScenarioSpec stalls = specs[0];
    stalls.name = QStringLiteral("stalling and trickling servers");
    const QString silentAddress = QStringLiteral("127.0.0.1:%1").arg(silent.Port());
    stalls.serverSlots = {five[0], five[1], five[2], {-1, silentAddress, silentAddress},
                    {-1, QStringLiteral("127.0.0.1:%1").arg(trickle.Port()), {}}};
    stalls.connectTimeout = 1000;  // the silent server's read time-out: 2 s
    stalls.steadyCycles = std::min(cycles, 5);
    stalls.cpuTargets = false;
    specs.push_back(stalls);

    return RunAndPrint(servers, specs);
}
