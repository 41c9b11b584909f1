// The first cycle after start-up over five servers, each with eight hours of history (30,000
// lines, 500 devices), against a reference measured in the same run: the program's own
// DecodeLines on the same bytes (Windows-1250 to text, split into lines), which is what the
// fetcher does with every download. The cycle is timed after the download: the fetcher hands in
// the lines already split. Both run with the real clock.
// Each is run five times and the medians are compared. Target: the cycle at most 3 times the
// reference. Meaningful only in an optimised build without
// sanitizers.

#include "cycle_loggen.h"

#include "FakeFetcher.h"
#include "FakeView.h"
#include "HttpGet.h"
#include "KeepHeap.h"
#include "INI.h"
#include "Monitor.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kServers = 5;
constexpr int kLines = 30000;
constexpr int kDevices = 500;

QStringList Decode(const QByteArray& bytes)
{
    return DecodeLines(bytes.constData(), bytes.size());
}

struct World {
    QTemporaryDir dir;
    TIni ini{dir.path()};
    TSystemClock clock;
    FakeView view;
    FakeFetcher fetcher;
    std::vector<QByteArray> logs;

    World()
    {
        for (int i = 1; i <= kServers; ++i) {
            const QString s = QString::number(i);
            ini.WriteKey(s, "Nazwa", "Serwer " + s);
            ini.WriteKey(s, "IP", "192.0.2." + s + "0");
            LogGenOptions o;
            o.lines = kLines;
            o.devices = kDevices;
            // The whole log lies in the history the first cycle reads, with minutes to spare for
            // the time the benchmark itself takes.
            o.to = clock.Now() - 1.0 / 1440.0;
            o.from = clock.Now() - 8.0 / 24.0 + 10.0 / 1440.0;
            o.seed = unsigned(i);
            logs.push_back(GenerateMonitLog(o));
            fetcher.SetLines("http://192.0.2." + s + "0/velkor-monit-log/monit_log.txt", Decode(logs.back()));
        }
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_DecodeLines(benchmark::State& state)
{
    World& w = world();
    qsizetype lines = 0;
    for (auto _ : state) {
        for (const QByteArray& log : w.logs) {
            QStringList l = Decode(log);
            lines += l.size();
            benchmark::DoNotOptimize(l);
        }
    }
    state.counters["lines"] = double(lines) / double(state.iterations());
}
BENCHMARK(BM_DecodeLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FirstCycle(benchmark::State& state)
{
    World& w = world();
    qsizetype down = 0, events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mon = std::make_unique<TMonitor>(w.ini, w.clock, w.view, w.fetcher, [](const QString& s) { return s; });
        mon->WczytajDaneSerwerow();
        w.view.pane.clear();
        state.ResumeTiming();
        mon->Monitoruj();
        state.PauseTiming();
        down = mon->slDown().size();
        events = w.view.pane.size();
        mon.reset();
        state.ResumeTiming();
    }
    state.counters["slDown"] = double(down);
    state.counters["pane"] = double(events);
}
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;  // real time per iteration, in the run's unit
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    KeepFreedHeap();  // the allocator as the program sets it up
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ref = 0, cycle = 0;
    for (const auto& [name, t] : reporter.times) {
        if (name.rfind("BM_DecodeLines", 0) == 0)
            ref = t;
        if (name.rfind("BM_FirstCycle", 0) == 0)
            cycle = t;
    }
    if (ref > 0 && cycle > 0)
        std::printf("first cycle over %d x %d lines / DecodeLines of the same bytes = %.2f (target <= 3)\n",
                    kServers, kLines, cycle / ref);
    benchmark::Shutdown();
    return 0;
}
