// The steady cycle as the user pays for it: the program's own main window (shown, Qt offscreen),
// the real fetcher and clock, five servers on nginx over loopback with a 10 MB log of 500 devices
// each, every log a few lines longer before each cycle. Cycles are the manual check "Sprawdzaj"
// (see window_bench.h for how they are driven and measured).
//
// Two program starts, each with a first cycle (whole downloads, reported apart) and then the
// steady cycles:
//  - "8-hour look-back": ordinary logs, eight hours of them read by the first cycle;
//  - "2,500 devices Down": every device of every server wrote its lines in the last ten minutes,
//    so the Down list holds about 2,500 entries in every cycle.
// Per cycle: the window thread's CPU, the longest time it left a ping unanswered, the process's
// CPU, and the floor: in-process libcurl fetching the same appended bytes by Range on kept
// connections. Also what nginx sent against what was appended, and the heap. Optionally the same
// long Down list over HTTPS.
// Meaningful only in an optimised build without sanitizers:
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCH=ON
//   build/bench/bench/bench_steady [steady cycles] [https]
// The last line gives the window thread's CPU per steady cycle (target at most 10 ms), the
// longest unanswered time (at most 50 ms in steady cycles, 100 ms in a first one) and the
// process's CPU against the floor (at most 10 x), each for its worst scenario.

#include "window_bench.h"

#include "Aplikacja.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    PrepareWindowBench();
    TAplikacja app(argc, argv);
    TAplikacja::setApplicationName(QStringLiteral("VelkorMonitor"));
    TAplikacja::setQuitOnLastWindowClosed(false);
    const int cycles = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
    const bool https = argc > 2 && std::strcmp(argv[2], "https") == 0;

    BenchServers servers;
    std::vector<ScenarioSpec> specs = LookBackAndDown(cycles);
    if (https) {
        ScenarioSpec down = specs[1];
        down.name = QStringLiteral("2,500 devices Down, HTTPS");
        down.tls = true;
        specs.push_back(down);
    }

    return RunAndPrint(servers, specs);
}
