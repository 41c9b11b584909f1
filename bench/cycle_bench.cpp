// The first cycle after start-up over five servers, each with eight hours of history (30,000
// lines, 500 devices), against a reference measured in the same run: decoding the same bytes
// from Windows-1250 and splitting them into lines, as the fetcher hands them over. The cycle is
// timed after the download: the fetcher hands in the lines already split.
// Target: the cycle at most 3 times the reference. Meaningful only in an optimised build without
// sanitizers.

#include "cycle_loggen.h"

#include "Ansi.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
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

// Lines end at CR LF, a lone CR or a lone LF; a break at the very end adds no empty line; NUL
// ends the text.
QStringList DecodeLines(const QByteArray& bytes)
{
    const QString text = AnsiDecode(bytes);
    QStringList lines;
    const QChar* p = text.constData();
    const qsizetype n = text.size();
    qsizetype start = 0;
    qsizetype i = 0;
    for (; i < n; ++i) {
        const char16_t c = p[i].unicode();
        if (c == 0)
            break;
        if (c == u'\r' || c == u'\n') {
            lines << QString(p + start, i - start);
            if (c == u'\r' && i + 1 < n && p[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (i > start)
        lines << QString(p + start, i - start);
    return lines;
}

struct World {
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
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
            o.to = clock.Now() - 1.0 / 1440.0;
            o.from = clock.Now() - 8.0 / 24.0 + 1.0 / 1440.0;
            o.seed = unsigned(i);
            logs.push_back(GenerateMonitLog(o));
            fetcher.SetLines("http://192.0.2." + s + "0/velkor-monit-log/monit_log.txt", DecodeLines(logs.back()));
        }
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_DecodeAndSplit(benchmark::State& state)
{
    World& w = world();
    qsizetype lines = 0;
    for (auto _ : state) {
        for (const QByteArray& log : w.logs) {
            QStringList l = DecodeLines(log);
            lines += l.size();
            benchmark::DoNotOptimize(l);
        }
    }
    state.counters["lines"] = double(lines) / double(state.iterations());
}
BENCHMARK(BM_DecodeAndSplit)->Unit(benchmark::kMillisecond);

void BM_FirstCycle(benchmark::State& state)
{
    World& w = world();
    qsizetype down = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mon = std::make_unique<TMonitor>(w.ini, w.clock, w.view, w.fetcher, [](const QString& s) { return s; });
        mon->WczytajDaneSerwerow();
        w.view.pane.clear();
        state.ResumeTiming();
        mon->Monitoruj();
        state.PauseTiming();
        down = mon->slDown().size();
        mon.reset();
        state.ResumeTiming();
    }
    state.counters["slDown"] = double(down);
    state.counters["pane"] = double(w.view.pane.size());
}
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMillisecond);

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
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ref = 0, cycle = 0;
    for (const auto& [name, t] : reporter.times) {
        if (name.rfind("BM_DecodeAndSplit", 0) == 0)
            ref = t;
        if (name.rfind("BM_FirstCycle", 0) == 0)
            cycle = t;
    }
    if (ref > 0 && cycle > 0)
        std::printf("first cycle / decode and split = %.2f (target <= 3)\n", cycle / ref);
    benchmark::Shutdown();
    return 0;
}
