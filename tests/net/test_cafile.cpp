// A CA file that does not answer (a FIFO with no writer stands in for a file on a hung
// network mount): the batch keeps to its bound and fails its downloads with a clear error, a
// cancel ends the wait at once, one stuck reader at most is left behind, and the program still
// ends at once.

#include "FetchExpect.h"
#include "HttpGet.h"
#include "LoopbackServer.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = LoopbackServer::Clock;
using std::chrono::milliseconds;

int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A FIFO in a folder of its own; a reader blocked on it is let go when it goes.
class Fifo {
public:
    Fifo()
    {
        path_ = dir_.filePath(QStringLiteral("ca.pem"));
        if (::mkfifo(QFile::encodeName(path_).constData(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
    }
    ~Fifo() { Release(); }
    const QString& Path() const { return path_; }

    // Opens it for writing and closes it again: a reader waiting in open() gets an empty file.
    void Release()
    {
        const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }

private:
    QTemporaryDir dir_;
    QString path_;
};

TFetchRequest Request(const QString& url, const QString& caFile, int totalMs)
{
    TFetchRequest r;
    r.Url = url;
    r.TimeoutSrv = 10000;
    r.TotalMs = totalMs;
    r.CAFile = caFile;
    return r;
}

TEST(CaFileTest, AFileThatDoesNotAnswerFailsItsDownloadsAtTheBound)
{
    Fifo fifo;
    LoopbackServer server([](const QByteArray&) { return LoopbackServer::Reply{WholeReply("line\n")}; });
    const int before = ThreadCount();
    THttpBatch batch;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Every server of the batch trusts that file (one setting for all).
        const std::vector<TFetchRequest> requests = {Request(server.Url(), fifo.Path(), 1500),
                                                     Request(server.Url(QStringLiteral("/other.txt")), fifo.Path(), 1500)};
        const auto start = Clock::now();
        const std::vector<TFetchResult> results = batch.FetchAll(requests);
        const qint64 ms = MsSince(start);
        ASSERT_EQ(results.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(results[i].Error, QStringLiteral("Błąd: ") + requests[i].Url + QStringLiteral(" -> Cannot read the CA file ")
                                            + fifo.Path() + QStringLiteral(": no answer within 1 s"));
            EXPECT_TRUE(results[i].Plik.isEmpty());
            EXPECT_FALSE(results[i].CatchingUp);
        }
        EXPECT_GE(ms, 1400);
        EXPECT_LT(ms, 10000);  // a freeze, not jitter: the file never answers
        EXPECT_TRUE(server.Requests().isEmpty());
    }
    // The reader stuck in the kernel is one thread, whatever the number of batches.
    EXPECT_LE(ThreadCount(), before + 1);

    // The file answers at last (empty), and a plain file takes its place: the stuck reader
    // ends, and the next batch reads the file as it is now.
    fifo.Release();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > before && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_LE(ThreadCount(), before);
    ASSERT_TRUE(QFile::remove(fifo.Path()));
    QFile plain(fifo.Path());
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("not a certificate\n");
    plain.close();
    const TFetchResult r = batch.FetchAll({Request(server.Url(), fifo.Path(), 1500)}).front();
    EXPECT_TRUE(r.Error.endsWith(QStringLiteral("No certificate in the CA file ") + fifo.Path())) << r.Error.toStdString();
}

TEST(CaFileTest, CancelEndsTheWaitForTheFileAtOnce)
{
    Fifo fifo;
    LoopbackServer server([](const QByteArray&) { return LoopbackServer::Reply{WholeReply("line\n")}; });
    THttpBatch batch;
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(300));
        batch.Cancel();
    });
    const auto start = Clock::now();
    const TFetchRequest request = Request(server.Url(), fifo.Path(), 60000);
    const TFetchResult r = batch.FetchAll({request}).front();
    const qint64 ms = MsSince(start);
    canceller.join();
    EXPECT_EQ(r.Error, QStringLiteral("Błąd: ") + request.Url + QStringLiteral(" -> Interrupted: the program is closing"));
    EXPECT_LT(ms, 10000);  // far below the bound of 60 s
    EXPECT_TRUE(server.Requests().isEmpty());
}

TEST(CaFileTest, TheProgramEndsAtOnceWithAReaderStuckInTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fifo fifo;
    // In a process of its own, which then ends the usual way (static destructors, the
    // sanitizers' leak check): a reader stuck on the file neither holds up the end nor owns
    // anything that is freed.
    EXPECT_EXIT(
        {
            LoopbackServer server([](const QByteArray&) { return LoopbackServer::Reply{WholeReply("line\n")}; });
            auto batch = std::make_unique<THttpBatch>();
            const TFetchResult r = batch->FetchAll({Request(server.Url(), fifo.Path(), 500)}).front();
            batch.reset();
            std::exit(r.Error.contains(QStringLiteral("no answer within")) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
