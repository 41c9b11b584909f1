// The steady cycle: five servers, each with a 10 MB log on nginx over loopback, each log
// one line longer at every cycle. The monitoring cycle runs as the program runs it (TMonitor
// with the real fetcher; a fake window and a fake clock that moves one interval a cycle).
// Measured in the same run:
//  - bytes per cycle: what nginx sent (head and body) for the cycle's downloads, against
//    the bytes of the logs (target at most 1 %), and against the bytes appended (the floor);
//  - CPU per cycle: this process's CPU time (all threads) for the whole cycle, downloads
//    and walk (target at most 10 ms); against in-process libcurl asking the same servers
//    for the same ranges on kept connections and discarding the bytes (the floor), and
//    against the first cycle, which downloads every log whole;
//  - memory: heap in use and resident size above the idle program before its first cycle,
//    against the raw log bytes kept (target at most 3 x); the fake window's event pane is
//    emptied after every cycle (the real one is a widget, and keeps its newest lines).
// Then the same over HTTPS, in the same process: its resident size starts from what the
// first run left, so only its heap figure compares. Meaningful only in an optimised build
// without sanitizers:
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCH=ON
//   build/bench/bench/bench_steady [cycles]
// The last line gives the three figures over plain HTTP with their targets.

#include "cycle_loggen.h"

#include "FakeClock.h"
#include "FakeView.h"
#include "HttpGet.h"
#include "KeepHeap.h"
#include "INI.h"
#include "Monitor.h"
#include "NginxFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kServers = 5;
constexpr int kLinesPerLog = 126500;  // 10 MB in the agents' format
constexpr double kIntervalSeconds = 64.05;

double CpuMs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

qint64 HeapInUse()
{
    const struct mallinfo2 m = ::mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}

qint64 Resident()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

NginxFixture::Options ServerOptions()
{
    NginxFixture::Options o;
    o.ExtraPorts = 2 * kServers;
    QString servers = QStringLiteral(
        "  log_format steady '$server_port|$status|$bytes_sent';\n"
        "  access_log {PREFIX}/logs/steady.log steady;\n");
    for (int i = 0; i < 2 * kServers; ++i) {
        const bool tls = i >= kServers;
        servers += QStringLiteral("  server {\n    listen 127.0.0.1:{PORT%1}%2;\n").arg(i).arg(tls ? " ssl" : "");
        if (tls)
            servers += QStringLiteral("    ssl_certificate {PREFIX}/server.crt;\n    ssl_certificate_key {PREFIX}/server.key;\n");
        servers += QStringLiteral(
                       "    root {ROOT}/s%1;\n"
                       "    auth_basic \"VelkorMonitor\";\n    auth_basic_user_file {PREFIX}/htpasswd;\n"
                       "  }\n")
                       .arg(i % kServers);
    }
    o.HttpSnippet = servers;
    return o;
}

// nginx's own count of what it sent, read as its log grows.
class SentLog {
public:
    explicit SentLog(QString path) : path_(std::move(path)) {}

    // What is in the log now belongs to no measurement.
    void SkipToEnd()
    {
        QFile f(path_);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray all = f.readAll();
            offset_ = all.lastIndexOf('\n') + 1;
        }
    }

    // The bytes of the next `answers` answers, waiting (bounded) for nginx to log them.
    qint64 Next(int answers)
    {
        qint64 bytes = 0;
        int got = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got < answers && std::chrono::steady_clock::now() < until) {
            QFile f(path_);
            if (f.open(QIODevice::ReadOnly) && f.seek(offset_)) {
                const QByteArray more = f.readAll();
                const qsizetype end = more.lastIndexOf('\n') + 1;
                for (const QByteArray& line : more.left(end).split('\n')) {
                    const QList<QByteArray> p = line.split('|');
                    if (p.size() == 3) {
                        bytes += p[2].toLongLong();
                        ++got;
                    }
                }
                offset_ += end;
            }
            if (got < answers)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return bytes;
    }

private:
    QString path_;
    qint64 offset_ = 0;
};

QByteArray LineAt(TDateTime t, int n)
{
    const QDateTime dt = FromDayCount(t);
    return AnsiEncode(QStringLiteral("URZ%1|Serwerownia piętro 2|Brak odpowiedzi|%2|ping timeout after 3 tries|5|\r\n")
                          .arg(n % 500, 4, 10, QLatin1Char('0'))
                          .arg(dt.toString(QStringLiteral("dd.MM.yyyy|HH:mm:ss"))));
}

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The floor of a steady cycle's downloads: one libcurl multi handle kept across cycles,
// the same five range requests (the last 4 KiB and what follows), the bytes thrown away.
class RangeFloor {
public:
    RangeFloor() : multi_(curl_multi_init()) {}
    ~RangeFloor() { curl_multi_cleanup(multi_); }

    // false: a download failed.
    bool Fetch(const std::vector<QByteArray>& urls, const std::vector<qint64>& sizes, const QString& caFile)
    {
        const QByteArray user = NginxFixture::User().toUtf8();
        const QByteArray pass = NginxFixture::Password().toUtf8();
        const QByteArray ca = QFile::encodeName(caFile);
        std::vector<CURL*> handles;
        for (size_t i = 0; i < urls.size(); ++i) {
            CURL* e = curl_easy_init();
            const QByteArray range = QByteArray::number(std::max<qint64>(0, sizes[i] - THttpBatch::kOverlap)) + '-';
            curl_easy_setopt(e, CURLOPT_URL, urls[i].constData());
            curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(e, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(e, CURLOPT_PASSWORD, pass.constData());
            curl_easy_setopt(e, CURLOPT_RANGE, range.constData());
            curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
            curl_easy_setopt(e, CURLOPT_CAINFO, ca.constData());
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
            curl_multi_add_handle(multi_, e);
            handles.push_back(e);
        }
        int running = 1;
        while (running) {
            curl_multi_perform(multi_, &running);
            if (running)
                curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
        bool ok = true;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left))
            ok &= !(m->msg == CURLMSG_DONE && m->data.result != CURLE_OK);
        for (CURL* e : handles) {
            curl_multi_remove_handle(multi_, e);
            curl_easy_cleanup(e);
        }
        return ok;
    }

private:
    CURLM* multi_;
};

struct Figures {
    double bytesPerCycle = 0;   // median, as nginx counted them
    double logBytes = 0;
    double appendedPerCycle = 0;
    double cpuMs = 0;           // median per steady cycle
    double firstCpuMs = 0;
    double floorCpuMs = 0;      // median
    double releasedCpuMs = 0;   // the fetcher alone, the results let go at once (median)
    double heldCpuMs = 0;       // ... while a caller still holds the previous ones
    qint64 heapAbove = 0;
    qint64 residentAbove = 0;
    qint64 kept = 0;            // raw bytes of the logs at the end
    bool ok = true;
};

Figures Run(NginxFixture& nginx, bool tls, int cycles)
{
    Figures f;
    QTemporaryDir dir;
    TIni ini(dir.path());
    const int firstPort = tls ? kServers : 0;
    ini.WriteKey("0", "ConnectTimeout", "2000");  // a loaded machine must not turn into errors
    ini.WriteKey("0", "CAFile", nginx.CAFile());
    std::vector<QString> paths;
    std::vector<QByteArray> urls;
    for (int i = 1; i <= kServers; ++i) {
        const QString s = QString::number(i);
        const int port = nginx.ExtraPort(firstPort + i - 1);
        ini.WriteKey(s, "Nazwa", "Serwer " + s);
        ini.WriteKey(s, "IP", QStringLiteral("127.0.0.1:%1").arg(port));
        ini.WriteKey(s, "SSL", tls ? "1" : "0");
        ini.WriteKey(s, "Login", NginxFixture::User());
        ini.WriteKey(s, "Haslo", NginxFixture::Password());
        paths.push_back(nginx.Root() + QStringLiteral("/s%1/velkor-monit-log/monit_log.txt").arg(i - 1));
        urls.push_back(QStringLiteral("%1://127.0.0.1:%2/velkor-monit-log/monit_log.txt").arg(tls ? "https" : "http").arg(port).toUtf8());
    }

    const TDateTime start = TSystemClock().Now();
    FakeClock clock(start);
    std::vector<qint64> sizes;
    for (int i = 0; i < kServers; ++i) {
        LogGenOptions o;
        o.lines = kLinesPerLog;
        o.devices = 500;
        o.from = start - 8.0 / 24.0 + 10.0 / 1440.0;
        o.to = start - 1.0 / 1440.0;
        o.seed = unsigned(i + 1);
        const QByteArray log = GenerateMonitLog(o);
        nginx.PutFile(QStringLiteral("s%1/velkor-monit-log/monit_log.txt").arg(i), log);
        sizes.push_back(log.size());
        f.logBytes += double(log.size());
    }
    SentLog sent(nginx.Dir() + QStringLiteral("/logs/steady.log"));
    sent.SkipToEnd();

    FakeView view;
    THttpBatch fetcher;
    TMonitor monitor(ini, clock, view, fetcher, [](const QString& s) { return s; });
    monitor.WczytajDaneSerwerow();
    ::malloc_trim(0);
    const qint64 heapIdle = HeapInUse();
    const qint64 residentIdle = Resident();

    double cpu = CpuMs();
    monitor.Monitoruj();
    f.firstCpuMs = CpuMs() - cpu;
    const qint64 firstBytes = sent.Next(kServers);
    auto failed = [&] {
        for (const QString& line : view.pane)
            if (line.contains(QStringLiteral("Błąd: ")))
                return true;
        return false;
    };
    if (failed()) {
        std::printf("a download failed: %s\n", qPrintable(view.pane.filter(QStringLiteral("Błąd: ")).join('\n')));
        f.ok = false;
        return f;
    }
    view.pane.clear();

    std::vector<double> cpus, bytes, appended;
    for (int c = 0; c < cycles; ++c) {
        clock.advanceSeconds(kIntervalSeconds);
        qint64 added = 0;
        for (int i = 0; i < kServers; ++i) {
            QFile file(paths[size_t(i)]);
            const QByteArray line = LineAt(clock.Now() - 2.0 / 86400.0, c * kServers + i);
            if (!file.open(QIODevice::Append) || file.write(line) != line.size()) {
                std::printf("cannot append to %s\n", qPrintable(paths[size_t(i)]));
                f.ok = false;
                return f;
            }
            sizes[size_t(i)] += line.size();
            added += line.size();
        }
        cpu = CpuMs();
        monitor.Monitoruj();
        cpus.push_back(CpuMs() - cpu);
        bytes.push_back(double(sent.Next(kServers)));
        appended.push_back(double(added));
        if (failed()) {
            std::printf("a download failed: %s\n", qPrintable(view.pane.filter(QStringLiteral("Błąd: ")).join('\n')));
            f.ok = false;
            return f;
        }
        view.pane.clear();
    }
    f.heapAbove = HeapInUse() - heapIdle;
    f.residentAbove = Resident() - residentIdle;
    f.kept = 0;
    for (qint64 s : sizes)
        f.kept += s;
    f.cpuMs = Median(cpus);
    f.bytesPerCycle = Median(bytes);
    f.appendedPerCycle = Median(appended);

    // The fetcher alone on the same logs: its results let go before the next download, as
    // the cycle lets them go, or held by the caller meanwhile, which makes the next append
    // copy each kept list.
    std::vector<TFetchRequest> requests;
    for (int i = 0; i < kServers; ++i)
        requests.push_back({QString::fromUtf8(urls[size_t(i)]), NginxFixture::User(), NginxFixture::Password(), 2000,
                            nginx.CAFile(), 30000, QString::number(i + 1)});
    auto append = [&](int n) {
        for (int i = 0; i < kServers; ++i) {
            QFile file(paths[size_t(i)]);
            const QByteArray line = LineAt(clock.Now(), n * kServers + i);
            file.open(QIODevice::Append);
            file.write(line);
            sizes[size_t(i)] += line.size();
        }
    };
    std::vector<double> released, held;
    std::vector<TFetchResult> previous;
    const int half = std::max(cycles / 2, 5);
    for (int c = 0; c < 2 * half; ++c) {
        const bool hold = c >= half;
        append(cycles + c);
        if (!hold)
            previous.clear();
        cpu = CpuMs();
        std::vector<TFetchResult> results = fetcher.FetchAll(requests);
        (hold ? held : released).push_back(CpuMs() - cpu);
        previous = std::move(results);
        sent.Next(kServers);
    }
    previous.clear();
    f.releasedCpuMs = Median(released);
    f.heldCpuMs = Median(held);

    // The floor, on the same servers, after the cycles: the same ranges on kept connections.
    RangeFloor floor;
    std::vector<double> floors;
    floor.Fetch(urls, sizes, nginx.CAFile());  // connects
    for (int c = 0; c < std::max(cycles, 5); ++c) {
        cpu = CpuMs();
        f.ok &= floor.Fetch(urls, sizes, nginx.CAFile());
        floors.push_back(CpuMs() - cpu);
    }
    sent.Next(kServers * (std::max(cycles, 5) + 1));
    f.floorCpuMs = Median(floors);

    std::printf("%s: %d logs, %.1f MB in all; first cycle (whole downloads) %.1f ms CPU, %.1f MB sent\n",
                tls ? "HTTPS" : "HTTP", kServers, f.logBytes / 1e6, f.firstCpuMs, double(firstBytes) / 1e6);
    std::printf("  steady cycle, median of %d: %.0f bytes sent for %.0f bytes appended = %.4f %% of the logs; "
                "CPU %.2f ms (in-process libcurl, same ranges: %.2f ms, ratio %.2f; first cycle / steady %.0f)\n",
                cycles, f.bytesPerCycle, f.appendedPerCycle, 100.0 * f.bytesPerCycle / f.logBytes, f.cpuMs, f.floorCpuMs,
                f.floorCpuMs > 0 ? f.cpuMs / f.floorCpuMs : 0.0, f.cpuMs > 0 ? f.firstCpuMs / f.cpuMs : 0.0);
    std::printf("  the fetcher alone: %.2f ms CPU a cycle when its results are let go, %.2f ms while a caller holds the "
                "previous ones\n",
                f.releasedCpuMs, f.heldCpuMs);
    std::printf("  memory above the idle program: heap %.1f MB (%.2f x the %.1f MB kept), resident %.1f MB (%.2f x)\n",
                double(f.heapAbove) / 1e6, double(f.heapAbove) / double(f.kept), double(f.kept) / 1e6,
                double(f.residentAbove) / 1e6, double(f.residentAbove) / double(f.kept));
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    KeepFreedHeap();  // the allocator as the program sets it up
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(3, atoi(argv[1])) : 30;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    NginxFixture nginx(ServerOptions());

    const Figures http = Run(nginx, false, cycles);
    const Figures https = Run(nginx, true, cycles);
    curl_global_cleanup();
    if (!http.ok || !https.ok)
        return 1;
    std::printf("steady cycle over HTTP: %.4f %% of the log bytes downloaded (target at most 1 %%), %.2f ms CPU "
                "(target at most 10 ms), memory %.2f x the kept log bytes (target at most 3 x)\n",
                100.0 * http.bytesPerCycle / http.logBytes, http.cpuMs,
                double(std::max(http.heapAbove, http.residentAbove)) / double(http.kept));
    return 0;
}
