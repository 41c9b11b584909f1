// The batch as the window's thread sees it: Start returns at once and the thread's events keep
// flowing, the results come back on that thread, batches started while one runs begin after it,
// Cancel ends what is in flight, and a fetcher that goes delivers nothing more.

#include "FetchExpect.h"
#include "HttpGet.h"
#include "LoopbackServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

namespace {

using Clock = LoopbackServer::Clock;
using std::chrono::milliseconds;

// Generous time-outs: only the event under test may end these downloads.
TFetchRequest Request(const QString& url)
{
    TFetchRequest r;
    r.Url = url;
    r.TimeoutSrv = 10000;
    r.TotalMs = 60000;
    return r;
}

QString Interrupted(const QString& url)
{
    return QStringLiteral("Błąd: ") + url + QStringLiteral(" -> Interrupted: the program is closing");
}

// Polls a condition with a generous bound.
template <class F>
bool WaitUntil(F condition, int timeoutMs = 10000)
{
    const auto until = Clock::now() + milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Starts a batch and waits for its results in a local loop (the test is the event loop's owner here).
struct Started {
    std::optional<std::vector<TFetchResult>> results;
    bool onApplicationThread = false;
    Clock::time_point at;

    TLogFetcher::Done Done()
    {
        return [this](std::vector<TFetchResult> r, std::exception_ptr failure) {
            EXPECT_FALSE(failure);
            onApplicationThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            at = Clock::now();
            results = std::move(r);
        };
    }
    bool Wait(int timeoutMs = 10000)
    {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (results)
                loop.quit();
        });
        poll.start(5);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        if (!results)
            loop.exec();
        return results.has_value();
    }
};

TEST(BatchTest, StartReturnsAtOnceAndTheThreadKeepsHandlingEvents)
{
    LoopbackServer late({{1500, WholeReply("late\n")}}, true);
    int ticks = 0;
    QTimer heartbeat;
    heartbeat.setInterval(20);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start();

    THttpBatch batch;
    Started s;
    const auto start = Clock::now();
    batch.Start({Request(late.Url())}, s.Done());
    EXPECT_LT(MsSince(start), 500) << "Start does not wait for the download";
    EXPECT_FALSE(s.results.has_value());
    ASSERT_TRUE(s.Wait());
    EXPECT_TRUE(s.onApplicationThread);
    ASSERT_EQ(s.results->size(), 1u);
    EXPECT_EQ((*s.results)[0].Error, QString());
    EXPECT_EQ((*s.results)[0].Plik, QStringList{"late"});
    // 1.5 s of waiting with a 20 ms timer: dozens of ticks when the thread is free.
    EXPECT_GE(ticks, 10);
}

TEST(BatchTest, ABatchStartedWhileOneRunsBeginsAfterIt)
{
    LoopbackServer slow({{800, WholeReply("outer\n")}}, true);
    LoopbackServer quick({{0, WholeReply("inner\n")}}, true);
    THttpBatch batch;
    Started outer, inner;
    batch.Start({Request(slow.Url())}, outer.Done());
    ASSERT_TRUE(WaitUntil([&] { return slow.Requests().size() == 1; }));
    batch.Start({Request(quick.Url())}, inner.Done());
    ASSERT_TRUE(inner.Wait());
    ASSERT_TRUE(outer.Wait());
    EXPECT_EQ((*outer.results)[0].Plik, QStringList{"outer"});
    EXPECT_EQ((*inner.results)[0].Plik, QStringList{"inner"});
    EXPECT_LE(outer.at, inner.at) << "in the order they were started";
    ASSERT_EQ(quick.RequestTimes().size(), 1u);
    EXPECT_GE(quick.RequestTimes()[0], slow.RequestTimes()[0] + milliseconds(800));
}

TEST(BatchTest, CancelEndsEveryTransferInFlight)
{
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started ? "started on the application's thread" : "fetched on another thread");
        LoopbackServer silent;                                              // accepts, never answers
        LoopbackServer stalled({{0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nline\n"}});  // stops in the body
        const std::vector<TFetchRequest> requests = {Request(silent.Url()), Request(stalled.Url())};
        THttpBatch batch;

        std::thread canceller([&] {
            // Both requests are out: the transfers are in flight.
            WaitUntil([&] { return silent.Requests().size() == 1 && stalled.Requests().size() == 1; });
            batch.Cancel();
        });
        std::vector<TFetchResult> results;
        const auto start = Clock::now();
        if (started) {
            Started s;
            batch.Start(requests, s.Done());
            EXPECT_TRUE(s.Wait());
            results = s.results.value_or(std::vector<TFetchResult>{});
        } else {
            std::thread([&] { results = batch.FetchAll(requests); }).join();
        }
        const qint64 ms = MsSince(start);
        canceller.join();

        ASSERT_EQ(results.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(results[i].Error, Interrupted(requests[i].Url));
            EXPECT_TRUE(results[i].Plik.isEmpty());
            EXPECT_TRUE(results[i].Torn.isNull());
        }
        EXPECT_LT(ms, 5000);  // far below the time-outs

        // Cancel with nothing running changes nothing for the next batch.
        batch.Cancel();
        LoopbackServer quick({{0, WholeReply("ok\n")}}, true);
        const auto after = batch.FetchAll({Request(quick.Url())});
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].Error, QString());
        EXPECT_EQ(after[0].Plik, QStringList{"ok"});
    }
}

TEST(BatchTest, AFetcherThatGoesDeliversNothingAndKeepsNoWorker)
{
    LoopbackServer silent;
    bool delivered = false;
    auto batch = std::make_unique<THttpBatch>();
    batch->Start({Request(silent.Url())}, [&](std::vector<TFetchResult>, std::exception_ptr) { delivered = true; });
    ASSERT_TRUE(WaitUntil([&] { return silent.Requests().size() == 1; }));
    const auto start = Clock::now();
    batch.reset();
    EXPECT_LT(MsSince(start), 5000) << "the worker ends with its fetcher";
    // Whatever was queued for the application's thread is dropped with the fetcher.
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(delivered);
}

}  // namespace
