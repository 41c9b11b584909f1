// The batch as the window's thread sees it: the wait keeps the thread's events flowing,
// a call made from an event during the wait runs after the running batch, Cancel ends
// what is in flight, and an application that quits during the wait gets its call back.

#include "FetchExpect.h"
#include "HttpGet.h"
#include "LoopbackServer.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

namespace {

using Clock = LoopbackServer::Clock;
using std::chrono::milliseconds;

qint64 MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

QByteArray Reply(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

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

// QCoreApplication::exit makes every later local loop return at once until the
// application's own loop runs again: run it once, so the tests after this one wait as usual.
struct AfterQuit {
    ~AfterQuit()
    {
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
};

TEST(BatchTest, ApplicationThreadKeepsHandlingEventsDuringABatch)
{
    LoopbackServer late({{1500, Reply("late\n")}}, true);
    int ticks = 0;
    QTimer heartbeat;
    heartbeat.setInterval(20);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start();

    THttpBatch batch;
    const auto results = batch.FetchAll({Request(late.Url())});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Error, QString());
    EXPECT_EQ(results[0].Plik, QStringList{"late"});
    // 1.5 s of waiting with a 20 ms timer: dozens of ticks when the thread is free, none
    // when it waits on the network itself.
    EXPECT_GE(ticks, 10);
}

TEST(BatchTest, CallMadeDuringTheWaitRunsAfterTheRunningBatch)
{
    LoopbackServer slow({{800, Reply("outer\n")}}, true);
    LoopbackServer quick({{0, Reply("inner\n")}}, true);
    THttpBatch batch;

    std::optional<std::vector<TFetchResult>> inner;
    bool outerReturned = false;
    QTimer::singleShot(100, [&] {
        inner = batch.FetchAll({Request(quick.Url())});
        EXPECT_FALSE(outerReturned);
    });
    const auto outer = batch.FetchAll({Request(slow.Url())});
    outerReturned = true;

    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].Error, QString());
    EXPECT_EQ(outer[0].Plik, QStringList{"outer"});
    ASSERT_TRUE(inner.has_value());  // the call from the timer came back before the outer one
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ((*inner)[0].Error, QString());
    EXPECT_EQ((*inner)[0].Plik, QStringList{"inner"});
    // The inner batch began only once the outer one had its answer.
    ASSERT_EQ(slow.RequestTimes().size(), 1u);
    ASSERT_EQ(quick.RequestTimes().size(), 1u);
    EXPECT_GE(quick.RequestTimes()[0], slow.RequestTimes()[0] + milliseconds(800));
}

TEST(BatchTest, CancelEndsEveryTransferInFlight)
{
    for (const bool applicationThread : {true, false}) {
        SCOPED_TRACE(applicationThread ? "on the application's thread" : "on another thread");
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
        if (applicationThread)
            results = batch.FetchAll(requests);
        else
            std::thread([&] { results = batch.FetchAll(requests); }).join();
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
        LoopbackServer quick({{0, Reply("ok\n")}}, true);
        const auto after = batch.FetchAll({Request(quick.Url())});
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].Error, QString());
        EXPECT_EQ(after[0].Plik, QStringList{"ok"});
    }
}

TEST(BatchTest, QuitDuringTheWaitGivesTheCallBackAtOnce)
{
    AfterQuit restore;
    LoopbackServer silent;
    THttpBatch batch;
    QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
    const auto start = Clock::now();
    const auto results = batch.FetchAll({Request(silent.Url())});
    EXPECT_LT(MsSince(start), 5000);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Error, Interrupted(silent.Url()));
    EXPECT_TRUE(results[0].Plik.isEmpty());
}

TEST(BatchTest, QuitWhileACallWaitsForItsTurnEndsBoth)
{
    AfterQuit restore;
    LoopbackServer silent;
    LoopbackServer quick({{0, Reply("inner\n")}}, true);
    THttpBatch batch;

    std::optional<std::vector<TFetchResult>> inner;
    QTimer::singleShot(100, [&] { inner = batch.FetchAll({Request(quick.Url())}); });
    QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
    const auto start = Clock::now();
    const auto outer = batch.FetchAll({Request(silent.Url())});
    EXPECT_LT(MsSince(start), 5000);

    ASSERT_TRUE(inner.has_value());
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ((*inner)[0].Error, Interrupted(quick.Url()));
    EXPECT_TRUE(quick.Requests().isEmpty());  // its batch never began
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].Error, Interrupted(silent.Url()));
}

}  // namespace
