// How long the application's thread goes without handling its events while batches run:
// a 10 ms heartbeat timer on the main thread records the longest gap between its ticks
// while THttpBatch::FetchAll downloads, in each round, from five servers that stall or
// trickle (a loopback server each) and three that answer normally (nginx, 10 MB logs).
// For scale, one first round runs the same transfer loop on the main thread itself, as the
// fetcher once did: its gap is as long as the slowest download.
// Then the steady case: five servers with 10 MB logs on nginx, each log kept by the batch
// (a Key per server) and one line longer at every round; the first of these rounds
// downloads the logs whole and is not counted.
// Starts its own servers; run it from a release build (-DVELKOR_BENCH=ON):
//   build/bench/bench_ui_stall [rounds] [steady rounds]
// The last two lines give the longest gaps and their targets: the window answers within
// 100 ms while servers stall and trickle, and within 50 ms during a steady cycle.

#include "cycle_loggen.h"

#include "HttpGet.h"
#include "KeepHeap.h"
#include "LoopbackServer.h"
#include "NginxFixture.h"
#include "Transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kHeartbeatMs = 10;
constexpr int kTargetMs = 100;
constexpr int kNormalServers = 3;
constexpr int kSteadyServers = 5;
constexpr int kSteadyTargetMs = 50;
constexpr int kLinesPerLog = 100000;

// Eight hours of an agent's log up to now.
QByteArray MakeLog(int seed)
{
    const TDateTime now = TSystemClock().Now();
    LogGenOptions o;
    o.lines = kLinesPerLog;
    o.from = now - 8.0 / 24.0;
    o.to = now;
    o.seed = unsigned(seed);
    return GenerateMonitLog(o);
}

}  // namespace

int main(int argc, char** argv)
{
    KeepFreedHeap();  // the allocator as the program sets it up
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const int steadyRounds = argc > 2 ? std::max(1, atoi(argv[2])) : 20;

    NginxFixture nginx;
    std::vector<TFetchRequest> requests;
    for (int i = 0; i < kNormalServers; ++i) {
        const QString path = QStringLiteral("/logs/%1/monit_log.txt").arg(i);
        nginx.PutFile(path.mid(1), MakeLog(i));
        requests.push_back({nginx.HttpUrl(path), NginxFixture::User(), NginxFixture::Password(), 1000, {}, 4000, {}});
    }
    // Two that accept and say nothing (the read time-out ends them), two that trickle a
    // byte every 400 ms (the total bound ends them), one that answers after 1.5 s.
    std::vector<LoopbackServer::Step> trickle{{0, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}};
    for (int i = 0; i < 200; ++i)
        trickle.push_back({400, "x"});
    const QByteArray late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nlate\n";
    std::vector<std::unique_ptr<LoopbackServer>> bad;
    bad.push_back(std::make_unique<LoopbackServer>());
    bad.push_back(std::make_unique<LoopbackServer>());
    bad.push_back(std::make_unique<LoopbackServer>(trickle));
    bad.push_back(std::make_unique<LoopbackServer>(trickle));
    bad.push_back(std::make_unique<LoopbackServer>(std::vector<LoopbackServer::Step>{{1500, late}}, true));
    for (const auto& s : bad)
        requests.push_back({s->Url(), {}, {}, 1000, {}, 4000, {}});
    std::vector<TFetchRequest> steady;
    for (int i = 0; i < kSteadyServers; ++i) {
        const QString path = QStringLiteral("/steady/%1/monit_log.txt").arg(i);
        nginx.PutFile(path.mid(1), MakeLog(100 + i));
        steady.push_back({nginx.HttpUrl(path), NginxFixture::User(), NginxFixture::Password(), 1000, {}, 4000,
                          QString::number(i + 1)});
    }

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = -1;
    qint64 longestGap = 0;
    qint64 ticks = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(kHeartbeatMs);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (lastTick >= 0)
            longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
        ++ticks;
    });

    THttpBatch batch;
    bool ok = true;
    std::function<void()> runSteady;
    qint64 inlineGap = 0;
    // Each round starts from the event loop, as a timer tick starts a cycle.
    int round = 0;
    std::function<void()> runRound = [&] {
        const qint64 gapBefore = longestGap;
        const qint64 ticksBefore = ticks;
        QElapsedTimer t;
        t.start();
        std::vector<TFetchResult> results;
        if (round == 0) {
            TRunControl control;
            results = RunTransfers(requests, THttpBatch::kMaxBody, control);
        } else {
            results = batch.FetchAll(requests);
        }
        const qint64 ms = t.elapsed();
        int good = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            const bool normal = int(i) < kNormalServers;
            if (normal && (!results[i].Error.isEmpty() || results[i].Plik.size() != kLinesPerLog)) {
                std::printf("unexpected result from %s: %s\n", qPrintable(requests[i].Url), qPrintable(results[i].Error));
                ok = false;
            }
            good += results[i].Error.isEmpty() ? 1 : 0;
        }
        t.restart();
        results = {};
        const qint64 freeMs = t.elapsed();
        if (round == 0) {
            // The reference round: the next ticks show its gap; measuring starts afresh after them.
            ++round;
            QTimer::singleShot(3 * kHeartbeatMs, [&, ms] {
                inlineGap = longestGap;
                longestGap = 0;
                std::printf("reference, the transfer loop on the main thread: batch %lld ms, longest gap %lld ms\n",
                            ms, inlineGap);
                QTimer::singleShot(0, runRound);
            });
            return;
        } else {
            std::printf("round %d: batch %lld ms, %d of %zu downloads worked, %lld heartbeat ticks, results freed in %lld ms, "
                        "longest gap so far %lld ms%s\n",
                        round, ms, good, requests.size(), ticks - ticksBefore, freeMs, longestGap,
                        longestGap > gapBefore ? " (this round)" : "");
        }
        if (round++ < rounds)
            QTimer::singleShot(0, runRound);
        else
            QTimer::singleShot(2 * kHeartbeatMs, runSteady);
    };

    // The steady case, from the event loop as well.
    qint64 stressGap = 0;
    qint64 steadyGap = 0;
    int steadyRound = 0;
    runSteady = [&] {
        if (steadyRound == 0) {
            stressGap = longestGap;
        } else {
            for (int i = 0; i < kSteadyServers; ++i) {
                QFile log(nginx.Root() + QStringLiteral("/steady/%1/monit_log.txt").arg(i));
                const QByteArray line = "URZ0001|Serwerownia|Brak odpowiedzi|01.04.2026|12:00:" + QByteArray::number(steadyRound % 60).rightJustified(2, '0')
                                        + "|ping timeout|5|\r\n";
                if (!log.open(QIODevice::Append) || log.write(line) != line.size())
                    ok = false;
            }
        }
        const qint64 gapBefore = longestGap;
        QElapsedTimer t;
        t.start();
        std::vector<TFetchResult> results = batch.FetchAll(steady);
        const qint64 ms = t.elapsed();
        for (const TFetchResult& r : results)
            if (!r.Error.isEmpty() || r.Plik.size() != kLinesPerLog + steadyRound) {
                std::printf("unexpected steady result: %s, %lld lines\n", qPrintable(r.Error), qint64(r.Plik.size()));
                ok = false;
            }
        results = {};
        if (steadyRound == 0) {
            // Whole downloads: measuring starts after the ticks that show their gap.
            QTimer::singleShot(3 * kHeartbeatMs, [&, ms] {
                std::printf("steady case, first round (whole downloads): batch %lld ms, longest gap %lld ms\n", ms,
                            longestGap);
                longestGap = 0;
                ++steadyRound;
                QTimer::singleShot(0, runSteady);
            });
            return;
        }
        std::printf("steady round %d: batch %lld ms, longest gap so far %lld ms%s\n", steadyRound, ms, longestGap,
                    longestGap > gapBefore ? " (this round)" : "");
        steadyGap = longestGap;
        if (steadyRound++ < steadyRounds)
            QTimer::singleShot(0, runSteady);
        else
            QTimer::singleShot(2 * kHeartbeatMs, &app, &QCoreApplication::quit);
    };
    heartbeat.start();
    QTimer::singleShot(2 * kHeartbeatMs, runRound);
    QCoreApplication::exec();

    if (!ok)
        return 1;
    std::printf("longest gap between %d ms heartbeat ticks during %d rounds: %lld ms (target at most %d ms)\n",
                kHeartbeatMs, rounds, stressGap, kTargetMs);
    std::printf("longest gap between %d ms heartbeat ticks during %d steady rounds: %lld ms (target at most %d ms)\n",
                kHeartbeatMs, steadyRounds, steadyGap, kSteadyTargetMs);
    return 0;
}
