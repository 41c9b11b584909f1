// Downloads against references measured in the same run:
//  - five 10 MB logs (100,000 lines each) from nginx over loopback: the batch, fetching and
//    decoding, against the honest floor, in-process libcurl (multi) fetching the same five
//    URLs with the same credentials and discarding the bytes; and, for scale, against a
//    `curl --parallel` process writing them to /dev/null (which includes its own start-up);
//  - the same five logs whole over HTTPS against HTTP, for the batch and for the floor;
//  - five servers that each answer after 300 ms: the batch against one such server alone.
// Besides the real time, each download benchmark counts the CPU time of this whole process
// (every thread: the batch runs on a worker) per iteration, "cpu_ms"; nginx is another
// process. On a shared, loaded machine the CPU ratios are the steadier measure of the work.
// Prints the ratios at the end; the numbers are only meaningful in an optimised build
// without sanitizers:
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCH=ON && build/bench/bench/bench_fetch
// Each batch result holds ~100 MB of lines, built on the batch's worker thread. The program
// sets the allocator up to keep freed memory for the next download (KeepFreedHeap, first thing
// in main), and so does this benchmark; with --glibc-defaults it runs with glibc's own
// settings instead, where that memory is handed back and faulted in again at every download:
//   build/bench/bench/bench_fetch --glibc-defaults

#include "HttpGet.h"
#include "KeepHeap.h"
#include "LoopbackServer.h"
#include "NginxFixture.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

extern char** environ;

namespace {

constexpr int kLogs = 5;
constexpr int kLinesPerLog = 100000;
constexpr int kDelayMs = 300;

// ~100 bytes a line in the agents' format, every fourth one with Polish letters
// (Windows-1250), CR LF ends.
QByteArray MakeLog(int seed)
{
    QByteArray log;
    log.reserve(qsizetype(kLinesPerLog) * 104);
    for (int i = 0; i < kLinesPerLog; ++i) {
        QByteArray line = "URZ" + QByteArray::number((i * 7 + seed) % 500).rightJustified(4, '0') + "|Serwerownia "
                          + ((i % 4 == 0) ? QByteArray("\xA3\xF3" "d\x9F " "pi\xEAtro 2") : QByteArray("floor 2 rack B"))
                          + "|Brak odpowiedzi|" + QByteArray::number(1 + i % 28).rightJustified(2, '0') + ".04.2026|"
                          + QByteArray::number(i % 24).rightJustified(2, '0') + ":"
                          + QByteArray::number(i % 60).rightJustified(2, '0') + ":00|ping timeout after 3 tries|5|";
        log += line.leftJustified(100, '.') + "\r\n";
    }
    return log;
}

struct Setup {
    std::unique_ptr<NginxFixture> nginx;
    std::vector<TFetchRequest> logs;
    std::vector<TFetchRequest> tlsLogs;
    std::vector<std::unique_ptr<LoopbackServer>> delayed;
    std::vector<TFetchRequest> delayedRequests;
    QByteArray sampleLog;
};

Setup* setup = nullptr;

void BM_CurlParallel(benchmark::State& state)
{
    std::vector<std::string> args = {"curl", "--parallel", "--parallel-max", "5", "-s", "-S", "--no-progress-meter", "-f", "-u",
                                     (NginxFixture::User() + ':' + NginxFixture::Password()).toStdString()};
    for (const TFetchRequest& r : setup->logs) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(r.Url.toStdString());
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start curl");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
}

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

double ProcessCpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU time of the whole process over the benchmark's iterations, per iteration.
struct ProcessCpu {
    explicit ProcessCpu(benchmark::State& s) : state(s), start(ProcessCpuMs()) {}
    ~ProcessCpu()
    {
        state.counters["cpu_ms"] = benchmark::Counter(ProcessCpuMs() - start, benchmark::Counter::kAvgIterations);
    }
    benchmark::State& state;
    double start;
};

const std::vector<TFetchRequest>& Logs(const benchmark::State& state)
{
    return state.range(0) ? setup->tlsLogs : setup->logs;
}

// The floor: the same five downloads in one libcurl multi loop in this process, bytes thrown
// away, no decoding, no thread. The multi handle keeps its connections between iterations,
// as the batch does between cycles.
void BM_LibcurlMulti(benchmark::State& state)
{
    const QByteArray user = NginxFixture::User().toUtf8();
    const QByteArray pass = NginxFixture::Password().toUtf8();
    const QByteArray ca = QFile::encodeName(setup->nginx->CAFile());
    std::vector<QByteArray> urls;
    for (const TFetchRequest& r : Logs(state))
        urls.push_back(r.Url.toUtf8());
    CURLM* multi = curl_multi_init();
    ProcessCpu cpu(state);
    for (auto _ : state) {
        std::vector<CURL*> handles;
        for (const QByteArray& url : urls) {
            CURL* e = curl_easy_init();
            curl_easy_setopt(e, CURLOPT_URL, url.constData());
            curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(e, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(e, CURLOPT_PASSWORD, pass.constData());
            curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
            curl_easy_setopt(e, CURLOPT_CAINFO, ca.constData());
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
            curl_multi_add_handle(multi, e);
            handles.push_back(e);
        }
        int running = 1;
        while (running) {
            curl_multi_perform(multi, &running);
            if (running)
                curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        bool failed = false;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
            failed |= m->msg == CURLMSG_DONE && m->data.result != CURLE_OK;
        for (CURL* e : handles) {
            curl_multi_remove_handle(multi, e);
            curl_easy_cleanup(e);
        }
        if (failed) {
            state.SkipWithError("libcurl download failed");
            break;
        }
    }
    curl_multi_cleanup(multi);
    state.SetBytesProcessed(state.iterations() * kLogs * setup->sampleLog.size());
}

long MinorFaults()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void BM_BatchFetchAndDecode(benchmark::State& state)
{
    THttpBatch batch;
    const long faults = MinorFaults();
    ProcessCpu cpu(state);
    for (auto _ : state) {
        const auto results = batch.FetchAll(Logs(state));
        for (const TFetchResult& r : results)
            if (!r.Error.isEmpty() || r.Plik.size() != kLinesPerLog) {
                state.SkipWithError(("bad download: " + r.Error).toStdString().c_str());
                return;
            }
    }
    state.SetBytesProcessed(state.iterations() * kLogs * setup->sampleLog.size());
    state.counters["page_faults"] = benchmark::Counter(double(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
}

// Where the batch's time beyond the transfer goes: decoding and splitting five logs.
void BM_DecodeLines(benchmark::State& state)
{
    for (auto _ : state)
        for (int i = 0; i < kLogs; ++i)
            benchmark::DoNotOptimize(DecodeLines(setup->sampleLog.constData(), setup->sampleLog.size()));
    state.SetBytesProcessed(state.iterations() * kLogs * setup->sampleLog.size());
}

void BM_OneDelayedServer(benchmark::State& state)
{
    for (auto _ : state) {
        THttpGet get;
        get.Url = setup->delayedRequests.front().Url;
        get.GetFile();
        if (!get.Error().isEmpty()) {
            state.SkipWithError(get.Error().toStdString().c_str());
            return;
        }
    }
}

void BM_FiveDelayedServers(benchmark::State& state)
{
    THttpBatch batch;
    for (auto _ : state) {
        for (const TFetchResult& r : batch.FetchAll(setup->delayedRequests))
            if (!r.Error.isEmpty()) {
                state.SkipWithError(r.Error.toStdString().c_str());
                return;
            }
    }
}

BENCHMARK(BM_LibcurlMulti)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlParallel)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BatchFetchAndDecode)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeLines)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OneDelayedServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_FiveDelayedServers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

// Keeps the median real time and process CPU time of every benchmark for the ratios,
// under its name with its argument ("BM_LibcurlMulti/1").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                std::string name = r.run_name.function_name;
                if (!r.run_name.args.empty())
                    name += "/" + r.run_name.args;
                medians[name] = r.GetAdjustedRealTime();
                const auto c = r.counters.find("cpu_ms");
                if (c != r.counters.end())
                    cpu[name] = c->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> cpu;
};

void PrintRatio(const std::map<std::string, double>& m, const char* what, const std::string& a, const std::string& b,
                double target)
{
    const auto ia = m.find(a);
    const auto ib = m.find(b);
    if (ia == m.end() || ib == m.end() || ib->second <= 0) {
        std::printf("%-62s n/a\n", what);
        return;
    }
    if (target > 0)
        std::printf("%-62s %.2f (target at most %.1f)\n", what, ia->second / ib->second, target);
    else
        std::printf("%-62s %.2f\n", what, ia->second / ib->second);
}

}  // namespace

int main(int argc, char** argv)
{
    bool keepHeap = true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--glibc-defaults") == 0) {
            keepHeap = false;
            std::copy(argv + i + 1, argv + argc + 1, argv + i);
            --argc;
            break;
        }
    if (keepHeap)
        KeepFreedHeap();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    Setup s;
    s.nginx = std::make_unique<NginxFixture>();
    s.sampleLog = MakeLog(0);
    for (int i = 0; i < kLogs; ++i) {
        const QString path = QStringLiteral("/logs/%1/monit_log.txt").arg(i);
        s.nginx->PutFile(path.mid(1), i == 0 ? s.sampleLog : MakeLog(i));
        s.logs.push_back({s.nginx->HttpUrl(path), NginxFixture::User(), NginxFixture::Password(), 1000, {}});
        s.tlsLogs.push_back({s.nginx->HttpsUrl(path), NginxFixture::User(), NginxFixture::Password(), 1000, s.nginx->CAFile()});
    }
    const QByteArray body = "URZ0001|a|b|01.04.2026|12:00:00|x|5|\r\n";
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < kLogs; ++i) {
        s.delayed.push_back(std::make_unique<LoopbackServer>(std::vector<LoopbackServer::Step>{{kDelayMs, reply}}, true));
        s.delayedRequests.push_back({s.delayed.back()->Url(), {}, {}, 1000, {}});
    }
    setup = &s;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& wall = reporter.medians;
    const auto& cpu = reporter.cpu;
    std::printf("\nfreed heap kept by the allocator: %s\n", keepHeap ? "yes, as in the program" : "no (--glibc-defaults)");
    std::printf("ratios of median real times, this run:\n");
    PrintRatio(wall, "batch fetch + decode / curl --parallel", "BM_BatchFetchAndDecode/0", "BM_CurlParallel", 0);
    PrintRatio(wall, "in-process libcurl / curl --parallel", "BM_LibcurlMulti/0", "BM_CurlParallel", 0);
    PrintRatio(wall, "decode alone / batch fetch + decode", "BM_DecodeLines", "BM_BatchFetchAndDecode/0", 0);
    PrintRatio(wall, "five delayed servers / one delayed server", "BM_FiveDelayedServers", "BM_OneDelayedServer", 1.3);
    PrintRatio(wall, "batch over HTTPS / over HTTP", "BM_BatchFetchAndDecode/1", "BM_BatchFetchAndDecode/0", 0);
    PrintRatio(wall, "in-process libcurl over HTTPS / over HTTP", "BM_LibcurlMulti/1", "BM_LibcurlMulti/0", 0);
    PrintRatio(wall, "batch fetch + decode / in-process libcurl", "BM_BatchFetchAndDecode/0", "BM_LibcurlMulti/0", 0);
    std::printf("ratios of median CPU times of the whole process, this run:\n");
    PrintRatio(cpu, "batch over HTTPS / in-process libcurl over HTTPS", "BM_BatchFetchAndDecode/1", "BM_LibcurlMulti/1", 0);
    PrintRatio(cpu, "in-process libcurl over HTTPS / over HTTP", "BM_LibcurlMulti/1", "BM_LibcurlMulti/0", 0);
    PrintRatio(cpu, "batch over HTTPS / over HTTP", "BM_BatchFetchAndDecode/1", "BM_BatchFetchAndDecode/0", 1.2);
    PrintRatio(cpu, "batch fetch + decode / in-process libcurl", "BM_BatchFetchAndDecode/0", "BM_LibcurlMulti/0", 1.5);
    setup = nullptr;
    curl_global_cleanup();
    return 0;
}
