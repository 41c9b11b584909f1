/*
 * Runs the real main window through manual checks against logs on nginx and measures what each
 * check costs the window's thread and the process. RunScenario writes fresh logs, builds the
 * window on a temporary ini directory, measures the idle state, then runs one first cycle and the
 * steady ones. PingWatcher times how long the main thread leaves a posted call waiting, and
 * RangeFloor downloads the same appended bytes with bare libcurl as the reference. Both nginx
 * clients write to one access log, so the order of cycle, NextSent, floor, NextSent has to be
 * kept. PrintScenario and PrintTargets then turn the samples into medians and ratios.
 */
#include "window_bench.h"

#include "cycle_loggen.h"

#include "Dialogs.h"
#include "FunkcjeIM.h"
#include "Glowny.h"
#include "HttpGet.h"
#include "INI.h"
#include "KeepHeap.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <curl/curl.h>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <thread>

namespace {

constexpr int kSettleMs = 20;          // the event loop's while after a cycle, inside the measurement
constexpr int kCycleLimitMs = 120000;  // a cycle that has not finished by then fails the run

// Lets the event loop run for `ms` on the calling thread.
void Wait(int ms)
{
    // A nested event loop instead of a sleep: queued pings, timers and the window's own events are
    // still served during the wait, so other handlers can run before this returns.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

qint64 HeapInUse()
{
    // mallinfo2 counts blocks taken from the arenas (uordblks) apart from large ones that were
    // mmapped (hblkhd); large text buffers can be in either, hence the sum.
    const struct mallinfo2 m = ::mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}

// The window manager's view of the window's thread, as with _NET_WM_PING: a watcher thread posts a
// call to the main thread, waits until it has run, waits kPingMs, and posts the next. Each call
// notes how long it waited. Reset(), LongestMs() and Answered() belong to the main thread.
class PingWatcher {
public:
    static constexpr int kPingMs = 5;

    PingWatcher()
    {
        // Started in the constructor's body, when every member the thread uses is already
        // initialised. The thread holds mutex_ except while it waits on wake_.
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_) {
                if (!paused_) {
                    const auto posted = std::chrono::steady_clock::now();
                    waiting_ = true;
                    // Queued, so the call never runs inside this statement, where mutex_ is held;
                    // it runs on the thread target_ lives on, once that thread gets back to its
                    // event loop.
                    QMetaObject::invokeMethod(
                        &target_,
                        [this, posted] {
                            // Only the wait since the measurement began counts.
                            const double ms = std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - std::max(posted, start_))
                                                  .count();
                            // longest_, answered_ and start_ are touched on the main thread only,
                            // so they need no lock. A ping posted 30 ms before Reset() and
                            // answered 4 ms after it counts as 4 ms, not 34.
                            longest_ = std::max(longest_, ms);
                            if (trace_ && ms > 50)
                                std::printf("    a ping waited %.1f ms, answered %.1f ms into the cycle\n", ms,
                                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count());
                            ++answered_;
                            // Taken before waiting_ is cleared, so the change cannot fall between
                            // the watcher's test of the condition and its going to sleep, which
                            // would lose the wake-up.
                            const std::lock_guard answer(mutex_);
                            waiting_ = false;
                            wake_.notify_all();
                        },
                        Qt::QueuedConnection);
                    // At most one ping is in flight. stop_ must end this wait too: the destructor
                    // blocks the main thread in join(), where the queued call can no longer be
                    // answered.
                    wake_.wait(lock, [this] { return !waiting_ || stop_; });
                }
                // The pause between pings, cut short when stop_ is set. While paused_ is on, the
                // thread still comes round every 5 ms but posts nothing.
                wake_.wait_for(lock, std::chrono::milliseconds(kPingMs), [this] { return bool(stop_); });
                // Measured here because the thread clock can only be read for the calling thread.
                // The figure is as old as the last round, so a reader may miss the round in
                // progress.
                cpuMs_ = ThreadCpuMs();
            }
        });
    }
    ~PingWatcher()
    {
        {
            // stop_ is atomic, yet it is set under the lock so that a watcher about to sleep
            // cannot miss the notification.
            const std::lock_guard lock(mutex_);
            stop_ = true;
            wake_.notify_all();
        }
        // Joined before any member is destroyed, since the thread uses mutex_, wake_ and target_
        // up to its end.
        thread_.join();
    }  // target_ goes after the thread: a call still queued goes with it

    void Reset()
    {
        // answered_ is left running; callers take the difference of two Answered() readings
        // instead.
        longest_ = 0;
        start_ = std::chrono::steady_clock::now();
    }
    // Pauses between two pings (the one in flight is answered first).
    void Pause(bool on) { paused_ = on; }
    // Covers answered pings only. One still queued is missing until the event loop has run it,
    // which is one reason why a cycle is followed by a short Wait before this is read.
    double LongestMs() const { return longest_; }
    qint64 Answered() const { return answered_; }
    // The watcher thread's own CPU time so far, to be left out of the process's.
    double WatcherCpuMs() const { return cpuMs_; }

private:
    QObject target_;  // lives on the main thread
    const bool trace_ = !qEnvironmentVariableIsEmpty("VELKOR_BENCH_TRACE");
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    double longest_ = 0;
    qint64 answered_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool waiting_ = false;  // guarded by mutex_
    std::atomic<bool> stop_{false};
    // Written by the main thread without the lock and read by the watcher, hence atomic.
    std::atomic<bool> paused_{false};
    // Written by the watcher and read by the main thread.
    std::atomic<double> cpuMs_{0};
    std::thread thread_;
};

size_t Discard(char*, size_t size, size_t count, void*)
{
    // libcurl takes any other count as a write error and ends the transfer.
    return size * count;
}

// The floor of a steady cycle's downloads: one libcurl multi handle kept across cycles, a range
// request per server for what was appended since this floor's own last request, the bytes thrown
// away.
class RangeFloor {
public:
    // The multi handle owns the connection cache. Fetch makes new easy handles on each call, but
    // they find the connections of the previous call here and skip the TCP and TLS handshakes.
    RangeFloor() : multi_(curl_multi_init()) {}
    ~RangeFloor() { curl_multi_cleanup(multi_); }
    // A copy would hold the same raw handle and clean it up a second time.
    RangeFloor(const RangeFloor&) = delete;
    RangeFloor& operator=(const RangeFloor&) = delete;

    // false: a download failed.
    bool Fetch(const std::vector<QByteArray>& urls, const std::vector<qint64>& from, const QString& caFile)
    {
        const QByteArray user = NginxFixture::User().toUtf8();
        const QByteArray pass = NginxFixture::Password().toUtf8();
        const QByteArray ca = QFile::encodeName(caFile);
        std::vector<CURL*> handles;
        std::vector<QByteArray> ranges;
        ranges.reserve(urls.size());
        for (size_t i = 0; i < urls.size(); ++i) {
            CURL* e = curl_easy_init();
            // An open-ended range, from this byte to the end: for a log that grew from 10,000,000
            // to 10,000,300 bytes, "10000000-" brings the 300 new ones. The start must lie inside
            // the file; at or past its end nginx answers 416 and the fetch fails.
            ranges.push_back(QByteArray::number(from[i]) + '-');
            curl_easy_setopt(e, CURLOPT_URL, urls[i].constData());
            curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(e, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(e, CURLOPT_PASSWORD, pass.constData());
            curl_easy_setopt(e, CURLOPT_RANGE, ranges.back().constData());
            // Without this a 401, 404 or 416 would count as a successful download of its error
            // page.
            curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
            // Set for plain HTTP as well, where it has no effect.
            curl_easy_setopt(e, CURLOPT_CAINFO, ca.constData());
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
            curl_multi_add_handle(multi_, e);
            handles.push_back(e);
        }
        int running = 1;
        // Performs what is ready, then sleeps until a socket has something to do or 100 ms have
        // passed, so that waiting costs next to no CPU.
        while (running) {
            curl_multi_perform(multi_, &running);
            if (running)
                curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
        bool ok = true;
        int left = 0;
        // Read before the handles are removed, because removing a handle also discards its
        // message. All messages are drained, so none is left over for the next Fetch.
        while (CURLMsg* m = curl_multi_info_read(multi_, &left))
            ok &= !(m->msg == CURLMSG_DONE && m->data.result != CURLE_OK);
        for (CURL* e : handles) {
            // An easy handle has to leave the multi handle before it is cleaned up.
            curl_multi_remove_handle(multi_, e);
            curl_easy_cleanup(e);
        }
        return ok;
    }

private:
    CURLM* multi_;
};

NginxFixture::Options ServerOptions()
{
    NginxFixture::Options o;
    // Two ports for each log: the first kServers indexes speak HTTP, the next kServers HTTPS.
    o.ExtraPorts = 2 * BenchServers::kServers;
    // The three fields NextSent splits at "|". $bytes_sent includes the response headers, so the
    // figure is above the number of log bytes even when only the new lines are sent.
    QString servers = QStringLiteral("  log_format sent '$server_port|$status|$bytes_sent';\n");
    for (int i = 0; i < 2 * BenchServers::kServers; ++i) {
        const bool tls = i >= BenchServers::kServers;
        servers += QStringLiteral("  server {\n    listen 127.0.0.1:{PORT%1}%2;\n").arg(i).arg(tls ? " ssl" : "");
        if (tls)
            servers += QStringLiteral("    ssl_certificate {PREFIX}/server.crt;\n    ssl_certificate_key {PREFIX}/server.key;\n");
        // The modulo gives both ports of a pair the same directory: with kServers at 5, indexes 2
        // and 7 both serve s2, the second over TLS. One append is therefore seen by both.
        servers += QStringLiteral(
                       "    root {ROOT}/s%1;\n"
                       "    access_log {PREFIX}/logs/sent.log sent;\n"
                       "    auth_basic \"VelkorMonitor\";\n    auth_basic_user_file {PREFIX}/htpasswd;\n"
                       "  }\n")
                       .arg(i % BenchServers::kServers);
    }
    o.HttpSnippet = servers;
    return o;
}

QString Ms(double ms)
{
    // Two decimals below 10, one from there on: 3.456 becomes "3.46" and 12.34 becomes "12.3".
    return QString::number(ms, 'f', ms < 10 ? 2 : 1);
}

void PrintCycle(const char* label, int n, const CycleSample& s)
{
    // n of 0 leaves the number out, as for the first cycle.
    QString line = QStringLiteral("  %1%2: %3 ms, window thread %4 ms CPU, longest unanswered %5 ms, process %6 ms CPU")
                       .arg(QLatin1String(label), n > 0 ? QStringLiteral(" %1").arg(n) : QString(), Ms(s.wallMs),
                            Ms(s.windowCpuMs), Ms(s.unansweredMs), Ms(s.processCpuMs));
    // A negative floor or byte count means that it was not measured, and its part of the line is
    // left out.
    if (s.floorCpuMs >= 0)
        line += QStringLiteral(" (floor %1 ms)").arg(Ms(s.floorCpuMs));
    line += QStringLiteral(", Down %1, event pane %2 lines").arg(s.down).arg(s.eventLines);
    if (s.bytesSent >= 0)
        line += QStringLiteral(", nginx sent %1 bytes").arg(s.bytesSent);
    std::printf("%s\n", qPrintable(line));
    // Flushed so that progress shows at once when the output goes to a file or pipe.
    std::fflush(stdout);
}

}  // namespace

void PrepareWindowBench()
{
    KeepFreedHeap();  // the allocator as the program sets it up
    // Qt reads this when the application object is built, so the function has to be called before
    // TAplikacja is constructed. A value already in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Not an address a D-Bus client can connect to, so the run stays off the desktop's session bus
    // unless the caller names one.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Called while there is only one thread, before the fetcher and the floor use libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

double ThreadCpuMs()
{
    // The clock of the calling thread: the main thread gets the window's CPU time, the watcher its
    // own.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double ProcessCpuMs()
{
    // User and system time of all threads of this process. nginx is another process and stays out;
    // a server object living in this process is counted.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double Median(std::vector<double> v)
{
    // No samples give 0, so a caller that divides by the result has to check first.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // v is a private copy, so sorting leaves the caller's order alone. For {4, 1, 3, 2} the two
    // middle values 2 and 3 give 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ScenarioFigures::SteadyMedian(double CycleSample::*field) const
{
    // The pointer to member picks the figure, so one function serves every double in CycleSample.
    std::vector<double> v;
    for (const CycleSample& s : steady)
        v.push_back(s.*field);
    return Median(v);
}

double ScenarioFigures::SteadyWorst(double CycleSample::*field) const
{
    double worst = 0;
    for (const CycleSample& s : steady)
        worst = std::max(worst, s.*field);
    return worst;
}

// ---- servers and logs

BenchServers::BenchServers() : nginx_(ServerOptions()) {}

QString BenchServers::LogPath(int server) const
{
    // Has to name the same file as the relative path in PutLog: whole logs are written through the
    // fixture, while the steady cycles append to this path directly.
    return nginx_.Root() + QStringLiteral("/s%1/velkor-monit-log/monit_log.txt").arg(server);
}

QByteArray BenchServers::LogUrl(int server, bool tls) const
{
    return QStringLiteral("%1://127.0.0.1:%2/velkor-monit-log/monit_log.txt")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(Port(server, tls))
        .toUtf8();
}

void BenchServers::PutLog(int server, const QByteArray& bytes) const
{
    nginx_.PutFile(QStringLiteral("s%1/velkor-monit-log/monit_log.txt").arg(server), bytes);
}

void BenchServers::SkipSent()
{
    QFile f(nginx_.Dir() + QStringLiteral("/logs/sent.log"));
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray all = f.readAll();
        // Just behind the last complete line. With no newline yet, lastIndexOf gives -1 and the
        // offset becomes 0.
        sentOffset_ = all.lastIndexOf('\n') + 1;
    }
}

qint64 BenchServers::NextSent(int answers)
{
    qint64 bytes = 0;
    int got = 0;
    // nginx may log a request only after the client already has its answer, so the file is polled
    // for up to five seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < answers && std::chrono::steady_clock::now() < until) {
        QFile f(nginx_.Dir() + QStringLiteral("/logs/sent.log"));
        if (f.open(QIODevice::ReadOnly) && f.seek(sentOffset_)) {
            const QByteArray more = f.readAll();
            // A last line without its newline is still being written; it stays unread, and the
            // offset stops before it. For "a\nb" end is 2, and "b" is read next time.
            const qsizetype end = more.lastIndexOf('\n') + 1;
            for (const QByteArray& line : more.left(end).split('\n')) {
                const QList<QByteArray> p = line.split('|');
                // Also drops the empty piece that split leaves behind the last newline.
                if (p.size() == 3) {
                    bytes += p[2].toLongLong();
                    ++got;
                }
            }
            sentOffset_ += end;
        }
        if (got < answers)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // -1 as well when more lines came than expected, as when one server was asked twice in a
    // cycle. The offset has moved on in either case, so those lines are not counted again.
    return got == answers ? bytes : -1;
}

QByteArray OrdinaryLog(int server, TDateTime start)
{
    LogGenOptions o;
    o.lines = kLinesPerLog;
    o.devices = kDevices;
    // From 7 h 50 min before start to one minute before it: with Historia at 8 hours the oldest
    // line stays inside the look-back for the first ten minutes of the run.
    o.from = start - 8.0 / 24.0 + 10.0 / 1440.0;
    o.to = start - 1.0 / 1440.0;
    o.seed = unsigned(server + 1);
    return GenerateMonitLog(o);
}

QByteArray LongDownLog(int server, TDateTime start)
{
    LogGenOptions old;
    old.lines = kLinesPerLog - 2 * kDevices;
    old.devices = kDevices;
    // Two days to nine hours before start, so this bulk is downloaded but lies outside an
    // eight-hour look-back.
    old.from = start - 2.0;
    old.to = start - 9.0 / 24.0;
    old.seed = unsigned(server + 1);
    LogGenOptions recent;
    // Two lines for each device, in turn: with 500 devices, URZ0001 comes at positions 0 and 500
    // of 1,000. Drawn at random, some devices would get no line at all.
    recent.lines = 2 * kDevices;
    recent.devices = kDevices;
    recent.from = start - 10.0 / 1440.0;
    recent.to = start - 1.0 / 1440.0;
    recent.seed = unsigned(server + 101);
    // Periods of 10 to 15 minutes are at least as long as the age of any of these lines at start,
    // which is ten minutes at most.
    recent.periodMin = 10;
    recent.periodMax = 15;
    recent.devicesInTurn = true;
    // Older part first, which keeps the whole log in time order.
    return GenerateMonitLog(old) + GenerateMonitLog(recent);
}

// ---- one program start and its cycles

ScenarioFigures RunScenario(BenchServers& servers, const ScenarioSpec& spec)
{
    ScenarioFigures f;
    f.name = spec.name;
    f.cpuTargets = spec.cpuTargets;
    // Prints the reason and returns the figures so far with ok cleared, so that each failure can
    // be a single return statement; RunAndPrint stops the run on it.
    auto fail = [&](const QString& why) {
        std::printf("%s: %s\n", qPrintable(spec.name), qPrintable(why));
        std::fflush(stdout);
        f.ok = false;
        return f;
    };
    QStringList boxes;
    // Nobody is there to close a message box, and an open one would hold up the cycle. Each is
    // answered with Ok at once and its text kept; checked() then fails the scenario.
    Dialogs::SetBoxHandler([&boxes](const Dialogs::Box& b) {
        boxes << b.text;
        return QMessageBox::Ok;
    });
    // The handler refers to the local boxes, so it has to go on every way out. Declared after
    // boxes and before the window, this clears it once the window is gone and while boxes still
    // exists.
    struct ClearBoxHandler {
        ~ClearBoxHandler() { Dialogs::SetBoxHandler(nullptr); }
    } clearBoxHandler;

    // The logs as the program finds them at its start.
    const TDateTime start = TSystemClock().Now();
    std::vector<int> grown;  // nginx servers whose logs the window reads
    // Indexed by nginx server, not by slot, and kept up to date with each append; the floor's
    // ranges start from these sizes.
    std::vector<qint64> sizes(BenchServers::kServers, 0);
    for (const SlotSpec& s : spec.serverSlots) {
        if (s.nginx < 0)
            continue;
        const QByteArray log = spec.log(s.nginx, start);
        servers.PutLog(s.nginx, log);
        sizes[size_t(s.nginx)] = log.size();
        f.logBytes += double(log.size());
        grown.push_back(s.nginx);
    }

    QTemporaryDir dir;
    const TIni ini(dir.path());
    // Section "0" is written before the window is built on this directory; the sections of the
    // servers follow only after it.
    ini.WriteKey(QStringLiteral("0"), QStringLiteral("Historia"), QString::number(spec.historia));
    ini.WriteKey(QStringLiteral("0"), QStringLiteral("ConnectTimeout"), QString::number(spec.connectTimeout));
    ini.WriteKey(QStringLiteral("0"), QStringLiteral("TestTime"), QStringLiteral("60"));
    ini.WriteKey(QStringLiteral("0"), QStringLiteral("RepeatTime"), QStringLiteral("10"));
    ini.WriteKey(QStringLiteral("0"), QStringLiteral("Sound"), QStringLiteral("0"));
    ini.WriteKey(QStringLiteral("0"), QStringLiteral("Powiadomienia"), QStringLiteral("0"));
    if (spec.tls)
        ini.WriteKey(QStringLiteral("0"), QStringLiteral("CAFile"), servers.nginx().CAFile());
    ApplyStyle(ini.ReadKey(QStringLiteral("0"), QStringLiteral("Styl"), QStringLiteral("Velkor")));

    // Clock and fetcher are declared before the window, so they are destroyed after it.
    TSystemClock clock;
    THttpBatch fetcher;
    auto window = std::make_unique<TFormGlowny>(dir.path(), fetcher, clock);
    TFormGlowny& w = *window;
    w.timerMonitoruj().stop();  // only the benchmark's cycles run
    w.trayFallbackTries = 0;    // no tray host under offscreen: the benchmark opens the window itself
    for (size_t i = 0; i < spec.serverSlots.size(); ++i) {
        const SlotSpec& s = spec.serverSlots[i];
        // Slots count from 1 in the ini, since section "0" holds the general settings.
        const QString slot = QString::number(i + 1);
        const QString address =
            s.nginx >= 0 ? QStringLiteral("127.0.0.1:%1").arg(servers.Port(s.nginx, spec.tls)) : s.address;
        ini.WriteKey(slot, QStringLiteral("Nazwa"), QStringLiteral("Serwer ") + slot);
        ini.WriteKey(slot, QStringLiteral("IP"), address);
        // A slot with its own address stays on plain HTTP even in an HTTPS scenario.
        ini.WriteKey(slot, QStringLiteral("SSL"), spec.tls && s.nginx >= 0 ? QStringLiteral("1") : QStringLiteral("0"));
        ini.WriteKey(slot, QStringLiteral("Login"), NginxFixture::User());
        // Passed through the window's own Szyfruj, which is why the slots can be written only once
        // the window exists.
        ini.WriteKey(slot, QStringLiteral("Haslo"), w.Szyfruj(NginxFixture::Password()));
    }
    w.WczytajDaneSerwerow();  // Historia hours back from now
    // As after start-up: in the tray; then the user opens the window from the icon.
    w.ApplicationEvents1Minimize();
    // Opening goes through the event loop, hence the wait before the check for visibility.
    w.TrayIcon1Click();
    Wait(300);
    if (!w.isVisible())
        return fail(QStringLiteral("the window did not open"));

    // Declared after the window, so on every return the watcher is joined before the window is
    // destroyed.
    PingWatcher pings;
    Wait(100);
    {
        // The idle program, 1 s without the pings and 1 s with them: what the window's thread and the
        // process spend idle, and what one ping costs the window's thread.
        pings.Pause(true);
        // Time for the ping in flight to be answered, so that the quiet second holds none.
        Wait(50);
        const double quiet = ThreadCpuMs(), quietProc = ProcessCpuMs() - pings.WatcherCpuMs();
        Wait(1000);
        const double quietCpu = ThreadCpuMs() - quiet;
        // One second was measured and the figure is per 100 ms, hence a tenth.
        f.idleWindowCpuMs = quietCpu / 10;
        f.idleProcessCpuMs = (ProcessCpuMs() - pings.WatcherCpuMs() - quietProc) / 10;
        pings.Pause(false);
        Wait(50);
        const double busy = ThreadCpuMs();
        const qint64 answered = pings.Answered();
        Wait(1000);
        const qint64 n = pings.Answered() - answered;
        // The extra CPU of the second with pings, shared among them: 4 ms quiet, 14 ms with 200
        // pings, gives 0.05 ms each. Noise can make the difference negative, so it is held at 0.
        f.pingCostMs = n > 0 ? std::max(0.0, (ThreadCpuMs() - busy - quietCpu) / double(n)) : 0;
    }

    int eventLinesBefore = 0;
    // One manual check, as the user clicks "Sprawdzaj", and what it cost.
    auto cycle = [&]() -> CycleSample {
        CycleSample s;
        pings.Reset();
        const qint64 answered = pings.Answered();
        const double cpu = ThreadCpuMs(), proc = ProcessCpuMs() - pings.WatcherCpuMs();
        QElapsedTimer wall;
        wall.start();
        {
            QEventLoop loop;
            // Connected before the check is started, so that the signal of a very short cycle is
            // not missed.
            const QMetaObject::Connection done = QObject::connect(&w, &TFormGlowny::cycleFinished, &loop, [&] {
                s.finished = true;
                loop.quit();
            });
            // Started from inside the loop: a cycle that finished before exec() would call quit()
            // on a loop not yet running, which has no effect, and the wait would last until the
            // limit.
            QTimer::singleShot(0, &w, [&w] { w.SpeedButton5Click(); });
            // The loop is the timer's context, so a limit not reached goes away with the loop and
            // cannot end a later cycle.
            QTimer::singleShot(kCycleLimitMs, &loop, &QEventLoop::quit);
            loop.exec();
            QObject::disconnect(done);
        }
        // Taken before the settling wait, which the CPU figures below include and the wall time
        // does not.
        s.wallMs = double(wall.nsecsElapsed()) / 1e6;
        Wait(kSettleMs);  // what the cycle left to the event loop
        s.windowCpuWithPingsMs = ThreadCpuMs() - cpu;
        s.pings = pings.Answered() - answered;
        // With 6 ms measured and 40 pings at 0.05 ms each, 4 ms are the window's own. The
        // uncorrected figure is kept beside it for the summary.
        s.windowCpuMs = std::max(0.0, s.windowCpuWithPingsMs - double(s.pings) * f.pingCostMs);
        // Only the watcher thread is taken out; answering the pings on the window's thread is
        // still part of this figure.
        s.processCpuMs = ProcessCpuMs() - pings.WatcherCpuMs() - proc;
        s.unansweredMs = pings.LongestMs();
        // Read-outs, outside the measurement.
        s.down = int(w.monitor().slDown().size());
        s.eventLines = w.EventLineCount();
        return s;
    };
    // Download errors the scenario does not expect, among the event pane's new lines.
    auto unexpectedErrors = [&]() {
        const QStringList lines = w.Memo1Text().split(QStringLiteral("\r\n"));
        QStringList bad;
        // Starts at the first line not checked before; the minimum keeps the index in range if the
        // pane has become shorter since.
        for (qsizetype i = std::min<qsizetype>(eventLinesBefore, lines.size()); i < lines.size(); ++i) {
            if (!lines[i].contains(QStringLiteral("Błąd: ")))
                continue;
            // An empty allowedError has to be tested first, because every string contains the
            // empty one and each error would then be allowed.
            const bool allowed = std::any_of(spec.serverSlots.begin(), spec.serverSlots.end(), [&](const SlotSpec& s) {
                return !s.allowedError.isEmpty() && lines[i].contains(s.allowedError);
            });
            if (!allowed)
                bad << lines[i];
        }
        eventLinesBefore = w.EventLineCount();
        return bad;
    };
    int cyclesRun = 0;
    bool timerNoted = false;
    // Returns an empty string for a good cycle, otherwise the reason for failing. Has to be called
    // once after every cycle: it counts them, stops the timer and moves the mark in the event
    // pane.
    auto checked = [&](const CycleSample& s) -> QString {
        if (!s.finished)
            return QStringLiteral("a cycle did not finish within %1 s").arg(kCycleLimitMs / 1000);
        if (!boxes.isEmpty())
            return QStringLiteral("the program showed a message box: ") + boxes.join(QStringLiteral(" / "));
        ++cyclesRun;
        // Catches both a cycle the window started by itself and a click that ran none; either
        // would make the samples wrong.
        if (w.monitor().Licznik != cyclesRun)
            return QStringLiteral("%1 cycles ran, the benchmark started %2").arg(w.monitor().Licznik).arg(cyclesRun);
        if (w.timerMonitoruj().isActive()) {
            // The window arms its timer again: stopped once more, so that only the benchmark's cycles run.
            w.timerMonitoruj().stop();
            if (!timerNoted)
                std::printf("  (the window's timer ran again after a cycle; stopped after every cycle)\n");
            timerNoted = true;
        }
        const QStringList bad = unexpectedErrors();
        if (!bad.isEmpty())
            return QStringLiteral("a download failed: ") + bad.join(u'\n');
        return {};
    };

    std::printf("%s: %zu servers, %zu with %.1f MB of logs on nginx%s, Historia %d h\n", qPrintable(spec.name),
                spec.serverSlots.size(), grown.size(), f.logBytes / 1e6, spec.tls ? " over HTTPS" : "", spec.historia);
    std::fflush(stdout);
    // Leaves whatever nginx has logged so far out of the first cycle's count.
    servers.SkipSent();
    f.heapBefore = HeapInUse();

    f.first = cycle();
    f.first.bytesSent = servers.NextSent(int(grown.size()));
    if (const QString why = checked(f.first); !why.isEmpty())
        return fail(why);
    PrintCycle("first cycle (whole downloads)", 0, f.first);

    RangeFloor floor;
    std::vector<QByteArray> urls;
    std::vector<qint64> floorFrom;
    for (int n : grown) {
        urls.push_back(servers.LogUrl(n, spec.tls));
        // One byte before the end, because a range starting at the size itself would be refused.
        // This fetch opens the connections, so that the steady floors do not pay for the
        // handshakes.
        floorFrom.push_back(sizes[size_t(n)] - 1);
    }
    if (!urls.empty()) {
        // Connects, for the last byte of each log.
        if (!floor.Fetch(urls, floorFrom, servers.nginx().CAFile()))
            return fail(QStringLiteral("the floor's download failed"));
        // Takes the floor's own answers out of the log; otherwise the next cycle's count would
        // start with them.
        servers.NextSent(int(grown.size()));
    }

    int device = 0;
    for (int c = 1; c <= spec.steadyCycles; ++c) {
        // The agents append a few lines.
        qint64 appended = 0;
        std::vector<qint64> from;  // where the floor's ranges begin
        for (int n : grown) {
            // Noted before the append, so that the floor fetches exactly the bytes this cycle
            // adds.
            from.push_back(sizes[size_t(n)]);
            // QFile buffers its writes; it is closed at the end of each pass, so every log is
            // complete on disk before cycle() starts.
            QFile file(servers.LogPath(n));
            QByteArray lines;
            for (int k = 0; k < spec.linesPerCycle; ++k)
                lines += MonitLogLine(device++ % kDevices + 1, TSystemClock().Now(), spec.appendPeriod);
            if (!file.open(QIODevice::Append) || file.write(lines) != lines.size())
                return fail(QStringLiteral("cannot append to ") + servers.LogPath(n));
            sizes[size_t(n)] += lines.size();
            appended += lines.size();
        }
        CycleSample s = cycle();
        s.bytesAppended = appended;
        // Read before the floor runs, since both use the same access log.
        s.bytesSent = servers.NextSent(int(grown.size()));
        if (const QString why = checked(s); !why.isEmpty())
            return fail(why);
        if (!urls.empty()) {
            // The same new bytes, fetched by the floor.
            const double proc = ProcessCpuMs() - pings.WatcherCpuMs();
            if (!floor.Fetch(urls, from, servers.nginx().CAFile()))
                return fail(QStringLiteral("the floor's download failed"));
            s.floorCpuMs = ProcessCpuMs() - pings.WatcherCpuMs() - proc;
            servers.NextSent(int(grown.size()));
        }
        PrintCycle("steady cycle", c, s);
        f.steady.push_back(s);
    }
    // Read while the window and its monitor still exist, so what they hold is included.
    f.heapAfter = HeapInUse();
    return f;
}

// ---- what the figures say

void PrintScenario(const ScenarioFigures& f)
{
    if (!f.ok || f.steady.empty())
        return;
    const double windowCpu = f.SteadyMedian(&CycleSample::windowCpuMs);
    const double unanswered = f.SteadyMedian(&CycleSample::unansweredMs);
    const double process = f.SteadyMedian(&CycleSample::processCpuMs);
    std::vector<double> floors;
    for (const CycleSample& s : f.steady)
        if (s.floorCpuMs >= 0)
            floors.push_back(s.floorCpuMs);
    std::printf("%s, summary:\n", qPrintable(f.name));
    std::printf("  first cycle: longest unanswered %s ms (target at most %.0f ms), window thread %s ms CPU, "
                "process %s ms CPU, %d event lines\n",
                qPrintable(Ms(f.first.unansweredMs)), kFirstUnansweredTargetMs, qPrintable(Ms(f.first.windowCpuMs)),
                qPrintable(Ms(f.first.processCpuMs)), f.first.eventLines);
    std::printf("  steady cycles, median of %zu: window thread %s ms CPU (%s); longest unanswered "
                "%s ms, worst %s ms (target at most %.0f ms); Down list %d to %d\n",
                f.steady.size(), qPrintable(Ms(windowCpu)),
                f.cpuTargets ? qPrintable(QStringLiteral("target at most %1 ms").arg(kWindowCpuTargetMs))
                             : "no target in cycles this long", qPrintable(Ms(unanswered)),
                qPrintable(Ms(f.SteadyWorst(&CycleSample::unansweredMs))), kSteadyUnansweredTargetMs, f.steady.front().down,
                f.steady.back().down);
    // Without nginx servers there is no floor, and then no bytes to compare either.
    if (!floors.empty()) {
        const double floor = Median(floors);
        if (f.cpuTargets)
            std::printf("  steady cycles, median: process %s ms CPU against the floor's %s ms (in-process libcurl, "
                        "the new bytes by Range) = %.1f x (target at most %.0f x)\n",
                        qPrintable(Ms(process)), qPrintable(Ms(floor)), floor > 0 ? process / floor : 0.0,
                        kProcessFloorRatioTarget);
        else
            std::printf("  steady cycles, median: process %s ms CPU, the floor's %s ms (no target: the cycle lasts "
                        "as long as the stalling servers, which run in this process)\n",
                        qPrintable(Ms(process)), qPrintable(Ms(floor)));
        std::vector<double> sent, appended;
        for (const CycleSample& s : f.steady) {
            sent.push_back(double(s.bytesSent));
            appended.push_back(double(s.bytesAppended));
        }
        // The share is taken of the logs' size at the start, all servers together: 2,000 bytes
        // sent for 50 MB of logs are 0.004 %.
        std::printf("  steady cycles, median: nginx sent %.0f bytes for %.0f bytes appended, %.4f %% of the logs "
                    "(target at most 1 %%); heap in use %.1f MB after the cycles, %.1f MB before the first\n",
                    Median(sent), Median(appended), 100.0 * Median(sent) / f.logBytes, double(f.heapAfter) / 1e6,
                    double(f.heapBefore) / 1e6);
    }
    std::printf("  for scale: the idle program spends %s ms on the window's thread and %s ms in all per 100 ms; a ping "
                "costs the window's thread %.0f us, left out of its figures above (with them: first cycle %s ms, "
                "steady median %s ms)\n",
                qPrintable(Ms(f.idleWindowCpuMs)), qPrintable(Ms(f.idleProcessCpuMs)), f.pingCostMs * 1e3,
                qPrintable(Ms(f.first.windowCpuWithPingsMs)), qPrintable(Ms(f.SteadyMedian(&CycleSample::windowCpuWithPingsMs))));
    std::fflush(stdout);
}

void PrintTargets(const std::vector<ScenarioFigures>& all)
{
    struct Worst {
        // Below any real measurement, so that even a 0 is taken. If no scenario supplies a figure,
        // -1 is printed with an empty name.
        double value = -1;
        QString where;
        void Take(double v, const QString& name)
        {
            // On a tie the earlier scenario keeps its place.
            if (v > value) {
                value = v;
                where = name;
            }
        }
    } cpu, steady, first, ratio;
    for (const ScenarioFigures& f : all) {
        if (!f.ok || f.steady.empty())
            continue;
        if (f.cpuTargets)
            cpu.Take(f.SteadyMedian(&CycleSample::windowCpuMs), f.name);
        // The worst scenario is the one with the highest median, not the one with the single
        // slowest cycle; that one is in PrintScenario's output.
        steady.Take(f.SteadyMedian(&CycleSample::unansweredMs), f.name);
        first.Take(f.first.unansweredMs, f.name);
        std::vector<double> floors;
        for (const CycleSample& s : f.steady)
            if (s.floorCpuMs >= 0)
                floors.push_back(s.floorCpuMs);
        // A ratio of two medians, left out when the floor is too small to be measured.
        if (f.cpuTargets && !floors.empty() && Median(floors) > 0)
            ratio.Take(f.SteadyMedian(&CycleSample::processCpuMs) / Median(floors), f.name);
    }
    // Each "=" figure is the measured value divided by its target, so up to 1.00 is within it.
    std::printf("targets, worst scenario each (measured / target): window thread %s ms CPU per steady cycle [%s] = %.2f "
                "of %.0f ms; longest unanswered %s ms in steady cycles [%s] = %.2f of %.0f ms, %s ms in a first cycle "
                "[%s] = %.2f of %.0f ms; process CPU %.1f x the floor [%s] = %.2f of %.0f x\n",
                qPrintable(Ms(cpu.value)), qPrintable(cpu.where), cpu.value / kWindowCpuTargetMs, kWindowCpuTargetMs,
                qPrintable(Ms(steady.value)), qPrintable(steady.where), steady.value / kSteadyUnansweredTargetMs,
                kSteadyUnansweredTargetMs, qPrintable(Ms(first.value)), qPrintable(first.where),
                first.value / kFirstUnansweredTargetMs, kFirstUnansweredTargetMs, ratio.value, qPrintable(ratio.where),
                ratio.value / kProcessFloorRatioTarget, kProcessFloorRatioTarget);
}

int RunAndPrint(BenchServers& servers, const std::vector<ScenarioSpec>& specs)
{
    std::vector<ScenarioFigures> all;
    for (const ScenarioSpec& spec : specs) {
        all.push_back(RunScenario(servers, spec));
        // The first failure ends the run without the targets line; the callers return this value
        // as the exit code.
        if (!all.back().ok)
            return 1;
        PrintScenario(all.back());
    }
    PrintTargets(all);
    return 0;
}

std::vector<ScenarioSpec> LookBackAndDown(int steadyCycles)
{
    ScenarioSpec lookBack;
    lookBack.name = QStringLiteral("8-hour look-back");
    for (int i = 0; i < BenchServers::kServers; ++i)
        lookBack.serverSlots.push_back({i, {}, {}});
    // Kept as a function and called when the scenario starts, so the stamps are relative to that
    // moment and not to when the list was built.
    lookBack.log = OrdinaryLog;
    lookBack.steadyCycles = steadyCycles;
    ScenarioSpec down = lookBack;
    down.name = QStringLiteral("2,500 devices Down");
    down.log = LongDownLog;
    // The order is relied on by callers: bench_steady copies specs[1] for its HTTPS scenario and
    // bench_ui_stall builds on specs[0].
    return {lookBack, down};
}
