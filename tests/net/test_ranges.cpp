// Downloads that go on from a kept log, against the real nginx and against loopback servers
// that ignore ranges or answer them oddly: after every change of the log the lines are those
// of a whole download, whatever happened to the log (appends, torn last lines completed
// later, rotation, truncation, rewrites, a NUL) and whatever the server did. Also: what a
// steady download costs, kept connections and TLS sessions, and the certificate store.

#include "FetchExpect.h"
#include "HttpGet.h"
#include "KeptLog.h"
#include "LineSink.h"
#include "LoopbackServer.h"
#include "NginxFixture.h"
#include "RandomLog.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qsizetype kOverlap = 64;
constexpr qsizetype kLimit = 3000;  // the newest bytes that count, small enough to be passed

// One line of the range log: what each answer was.
struct Logged {
    QString Port;
    int Status = 0;
    QString Range;
    qint64 BodyBytes = 0;
    QString Connection;
    QString SessionReused;
    QString Uri;
    QString AcceptEncoding;
};

NginxFixture::Options ServerOptions()
{
    NginxFixture::Options o;
    o.ExtraPorts = 1;
    o.ServerSnippet = QStringLiteral(
        "    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n");
    // Every answer in a log of its own; PORT0: TLS that closes every connection after its
    // answer, so that the next download needs a new connection, and that keeps sessions.
    o.HttpSnippet = QStringLiteral(
        "  log_format ranges '$server_port|$status|$http_range|$body_bytes_sent|$connection|$ssl_session_reused|"
        "$request_uri|$http_accept_encoding';\n"
        "  access_log {PREFIX}/logs/ranges.log ranges;\n"
        "  server {\n"
        "    listen 127.0.0.1:{PORT0} ssl;\n"
        "    ssl_certificate {PREFIX}/server.crt;\n"
        "    ssl_certificate_key {PREFIX}/server.key;\n"
        "    keepalive_timeout 0;\n"
        "    ssl_session_cache shared:velkor:1m;\n"
        "    root {ROOT};\n"
        "  }\n");
    return o;
}

class RangeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            server_ = std::make_unique<NginxFixture>(ServerOptions());
        } catch (const std::exception& e) {
            startError_ = QString::fromUtf8(e.what());
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override { ASSERT_TRUE(server_) << startError_.toStdString(); }

    static NginxFixture& Nginx() { return *server_; }

    static std::vector<Logged> RangeLog()
    {
        QFile f(Nginx().Dir() + QStringLiteral("/logs/ranges.log"));
        std::vector<Logged> all;
        if (!f.open(QIODevice::ReadOnly))
            return all;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QStringList p = QString::fromUtf8(line).split(QLatin1Char('|'));
            if (p.size() != 8)
                continue;
            all.push_back({p[0], p[1].toInt(), p[2], p[3].toLongLong(), p[4], p[5], p[6], p[7]});
        }
        return all;
    }

    // The answers for one path, waiting (bounded) until there are at least `count`: nginx
    // logs an answer just after it has sent it.
    static std::vector<Logged> AnswersFor(const QString& uri, size_t count)
    {
        std::vector<Logged> found;
        const auto until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            found.clear();
            for (const Logged& l : RangeLog())
                if (l.Uri == uri)
                    found.push_back(l);
            if (found.size() >= count || Clock::now() >= until)
                return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static TFetchRequest Request(const QString& url, const QString& key)
    {
        TFetchRequest r;
        r.Url = url;
        r.User = NginxFixture::User();
        r.Pass = NginxFixture::Password();
        r.TimeoutSrv = 2000;
        r.TotalMs = 30000;
        r.CAFile = Nginx().CAFile();
        r.Key = key;
        return r;
    }

    static inline std::unique_ptr<NginxFixture> server_;
    static inline QString startError_;
};

// The log as a loopback server serves it, changed by the test between downloads.
class ServedLog {
public:
    void Set(const QByteArray& bytes)
    {
        std::lock_guard lock(mutex_);
        bytes_ = bytes;
    }
    QByteArray Get() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    QByteArray bytes_;
};

QByteArray Ok(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The first byte of a "Range: bytes=<n>-" head line, or -1.
qint64 RangeStart(const QByteArray& head)
{
    for (const QByteArray& line : head.split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.toLower().startsWith("range: bytes="))
            return l.mid(13, l.indexOf('-') - 13).toLongLong();
    }
    return -1;
}

QByteArray Partial(const QByteArray& body, qint64 from, const QByteArray& extraHeader = {})
{
    const QByteArray part = body.mid(from);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) + '-'
           + QByteArray::number(body.size() - 1) + '/' + QByteArray::number(body.size())
           + "\r\nContent-Length: " + QByteArray::number(part.size()) + "\r\n" + extraHeader
           + "Connection: close\r\n\r\n" + part;
}

// Changes a log the ways logs change, step by step, from a seed.
class LogChanges {
public:
    explicit LogChanges(unsigned seed) : random_(seed) {}

    QByteArray First() { return log_ = random_.Body(20 + random_.Below(30)); }

    QByteArray Next(QString* what)
    {
        const int kind = random_.Below(100);
        if (kind < 45) {
            // Appended, cut anywhere: mid-line, between CR and LF; the rest comes later.
            QByteArray more = pending_ + random_.Lines(random_.Below(6)) + random_.Text(random_.Below(20));
            const qsizetype cut = more.isEmpty() ? 0 : random_.Below(int(more.size()) + 1);
            pending_ = more.mid(cut);
            log_ += more.left(cut);
            *what = QStringLiteral("appended %1 bytes").arg(cut);
        } else if (kind < 55) {
            *what = QStringLiteral("unchanged");
        } else if (kind < 62) {
            log_ = random_.Body(random_.Below(60));
            pending_.clear();
            *what = QStringLiteral("rotated");
        } else if (kind < 68) {
            log_.truncate(log_.isEmpty() ? 0 : random_.Below(int(log_.size())));
            pending_.clear();
            *what = QStringLiteral("truncated");
        } else if (kind < 71) {
            log_.clear();
            pending_.clear();
            *what = QStringLiteral("emptied");
        } else if (kind < 78 && !log_.isEmpty()) {
            // Rewritten in place near its end, the size kept.
            const qsizetype at = log_.size() - 1 - random_.Below(int(std::min<qsizetype>(log_.size(), kOverlap)));
            log_[at] = log_[at] == 'q' ? 'Q' : 'q';
            *what = QStringLiteral("rewritten at %1 of %2").arg(at).arg(log_.size());
        } else if (kind < 81) {
            log_.insert(random_.Below(int(log_.size()) + 1), '\0');
            *what = QStringLiteral("NUL written");
        } else if (kind < 85) {
            log_ += random_.Text(3000 + random_.Below(3000));  // a long line, torn for now
            *what = QStringLiteral("long line begun");
        } else {
            log_ += pending_ + random_.Lines(1 + random_.Below(3));
            pending_.clear();
            *what = QStringLiteral("lines completed");
        }
        return log_;
    }

private:
    RandomLog random_;
    QByteArray log_;
    QByteArray pending_;
};

// The differential run: the log changes, and after every change the batch that keeps logs
// gives what a batch that keeps nothing gives, and what decoding the bytes gives.
// Returns how many downloads went by range as far as the server saw.
void CompareWithWholeDownloads(const QString& url, const std::function<void(const QByteArray&)>& put, unsigned seed,
                               int steps, const TFetchRequest& base)
{
    THttpBatch keeping(kLimit, kOverlap);
    THttpBatch whole(kLimit, kOverlap);
    TFetchRequest kept = base;
    kept.Url = url;
    kept.Key = QStringLiteral("3");
    TFetchRequest plain = kept;
    plain.Key.clear();

    LogChanges changes(seed);
    QByteArray log = changes.First();
    QString what = QStringLiteral("first");
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(QStringLiteral("step %1: %2").arg(step).arg(what).toStdString());
        put(log);
        const TFetchResult got = keeping.FetchAll({kept}).front();
        const TFetchResult expected = whole.FetchAll({plain}).front();
        ExpectSame(got, expected);
        ExpectSame(got, DecodeBody(log.constData(), log.size(), kLimit));
        ASSERT_FALSE(::testing::Test::HasFailure());
        log = changes.Next(&what);
    }
}

TEST_F(RangeTest, KeptLogsGiveTheLinesOfWholeDownloadsOnNginx)
{
    struct Case {
        QString name;
        QString path;
        bool tls;
    } cases[] = {
        {"plain", "/diff/plain.txt", false},
        {"TLS", "/diff/tls.txt", true},
        // Compressed whole answers; the range requests ask for the stored bytes.
        {"compressed", "/gz/diff.txt", false},
    };
    unsigned seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString url = c.tls ? Nginx().HttpsUrl(c.path) : Nginx().HttpUrl(c.path);
        const size_t before = AnswersFor(c.path, 0).size();
        CompareWithWholeDownloads(url, [&](const QByteArray& bytes) { Nginx().PutFile(c.path.mid(1), bytes); }, seed++, 60,
                                  Request(url, {}));
        // Not a comparison of whole downloads with whole downloads: many went by range.
        const std::vector<Logged> answers = AnswersFor(c.path, before + 120);
        int partial = 0;
        for (size_t i = before; i < answers.size(); ++i)
            if (answers[i].Status == 206) {
                ++partial;
                EXPECT_EQ(answers[i].AcceptEncoding, QStringLiteral("identity"));
            }
        EXPECT_GE(partial, 15);
    }
}

TEST_F(RangeTest, KeptLogsGiveTheLinesOfWholeDownloadsFromAServerWithoutRanges)
{
    ServedLog served;
    LoopbackServer server([&](const QByteArray&) { return LoopbackServer::Reply{Ok(served.Get())}; });
    CompareWithWholeDownloads(server.Url(), [&](const QByteArray& bytes) { served.Set(bytes); }, 5, 40,
                              Request(server.Url(), {}));
    int ranged = 0;
    for (const QByteArray& head : server.Requests())
        ranged += RangeStart(head) >= 0 ? 1 : 0;
    // Asked once, got the whole log: from then on asked for whole logs only, each in one
    // request (40 of the batch that keeps logs, 40 of the one that does not).
    EXPECT_EQ(ranged, 1);
    EXPECT_EQ(server.Requests().size(), 80);
}

TEST_F(RangeTest, OddRangeAnswersEndInTheWholeLogInTheSameBatch)
{
    using Odd = std::function<QByteArray(const QByteArray& body, qint64 from)>;
    struct Case {
        QString name;
        Odd answer;  // to a range request; a whole request gets 200 with the log
    } cases[] = {
        {"another start", [](const QByteArray& b, qint64 from) { return Partial(b, from - 1); }},
        {"compressed part",
         [](const QByteArray& b, qint64 from) {
             const QByteArray z = qCompress(b.mid(from)).mid(4);
             return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) + '-'
                    + QByteArray::number(b.size() - 1) + '/' + QByteArray::number(b.size())
                    + "\r\nContent-Encoding: deflate\r\nContent-Length: " + QByteArray::number(z.size())
                    + "\r\nConnection: close\r\n\r\n" + z;
         }},
        {"a total below the kept size",
         [](const QByteArray& b, qint64 from) {
             const QByteArray part = b.mid(from, kOverlap - 1);  // a file one byte shorter than before
             return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) + '-'
                    + QByteArray::number(from + part.size() - 1) + '/' + QByteArray::number(from + part.size())
                    + "\r\nContent-Length: " + QByteArray::number(part.size()) + "\r\nConnection: close\r\n\r\n" + part;
         }},
        {"416", [](const QByteArray&, qint64) {
             return QByteArray("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         }},
        {"400", [](const QByteArray&, qint64) {
             return QByteArray("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         }},
        {"503", [](const QByteArray&, qint64) {
             return QByteArray("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         }},
        {"a changed overlap", [](const QByteArray& b, qint64 from) {
             QByteArray changed = b;
             changed[from] = changed[from] == 'x' ? 'y' : 'x';
             return Partial(changed, from);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ServedLog served;
        LoopbackServer server([&](const QByteArray& head) {
            const qint64 from = RangeStart(head);
            return LoopbackServer::Reply{from < 0 ? Ok(served.Get()) : c.answer(served.Get(), from)};
        });
        RandomLog random(77);
        QByteArray log = random.Lines(40);
        served.Set(log);
        THttpBatch batch(kLimit, kOverlap);
        const TFetchRequest r = Request(server.Url(), QStringLiteral("1"));
        ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), kLimit));
        log += random.Lines(3) + "torn";
        served.Set(log);
        ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), kLimit));
        const QByteArrayList heads = server.Requests();
        ASSERT_EQ(heads.size(), 3);  // whole; then by range, and whole again at once
        EXPECT_EQ(RangeStart(heads[0]), -1);
        EXPECT_GE(RangeStart(heads[1]), 0);
        EXPECT_EQ(RangeStart(heads[2]), -1);
    }
}

TEST_F(RangeTest, ACutOrCancelledDownloadLeavesNothingWrongForTheNext)
{
    enum class Mode { Serve, Cut, Hold };
    struct State {
        std::mutex mutex;
        Mode mode = Mode::Serve;
    } state;
    ServedLog served;
    LoopbackServer server([&](const QByteArray& head) {
        const QByteArray log = served.Get();
        const qint64 from = RangeStart(head);
        const QByteArray answer = from < 0 ? Ok(log) : Partial(log, from);
        std::lock_guard lock(state.mutex);
        switch (state.mode) {
        case Mode::Cut:
            return LoopbackServer::Reply{answer.left(answer.size() - 5)};  // closed before its end
        case Mode::Hold:
            return LoopbackServer::Reply{answer.left(answer.size() - 5), true};  // stalls before its end
        default:
            return LoopbackServer::Reply{answer};
        }
    });
    auto setMode = [&](Mode m) {
        std::lock_guard lock(state.mutex);
        state.mode = m;
    };

    RandomLog random(3);
    QByteArray log = random.Lines(50);
    served.Set(log);
    THttpBatch batch(kLimit, kOverlap);
    TFetchRequest r = Request(server.Url(), QStringLiteral("2"));
    r.TimeoutSrv = 10000;  // only the event under test ends these downloads
    ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), kLimit));

    // Every answer closed 5 bytes before its end: the bytes that came are kept, the rest is
    // asked for at once, then the whole log; none of it reaches the end, so the download
    // fails saying how far it got, with no lines.
    log += random.Lines(5) + "tor";
    served.Set(log);
    setMode(Mode::Cut);
    const qsizetype before = server.Requests().size();
    const TFetchResult cut = batch.FetchAll({r}).front();
    EXPECT_TRUE(cut.Error.startsWith(QStringLiteral("Błąd: ") + r.Url + QStringLiteral(" -> pobrano "))) << cut.Error.toStdString();
    EXPECT_TRUE(cut.CatchingUp);
    EXPECT_TRUE(cut.Plik.isEmpty());
    const qsizetype cutRequests = server.Requests().size() - before;
    EXPECT_GE(cutRequests, 3);  // the range, its rest, the whole log
    EXPECT_LE(cutRequests, 2 * (2 + TLogReceiver::kMaxFollowUps));

    // Cancelled while the answer stalls.
    log += "n line\r\n" + random.Lines(2);
    served.Set(log);
    setMode(Mode::Hold);
    const qsizetype heads = server.Requests().size();
    std::thread canceller([&] {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (server.Requests().size() <= heads && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        batch.Cancel();
    });
    const TFetchResult cancelled = batch.FetchAll({r}).front();
    canceller.join();
    EXPECT_EQ(cancelled.Error, QStringLiteral("Błąd: ") + r.Url + QStringLiteral(" -> Interrupted: the program is closing"));
    EXPECT_FALSE(cancelled.CatchingUp);

    // The next download goes on from what was kept, by range, and gets it right.
    setMode(Mode::Serve);
    log += random.Lines(2);
    served.Set(log);
    ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), kLimit));
    EXPECT_GT(RangeStart(server.Requests().last()), 0);
}

TEST_F(RangeTest, ASteadyDownloadAsksOnlyForTheNewBytes)
{
    for (const QString& path : {QStringLiteral("/steady/plain.txt"), QStringLiteral("/gz/steady.txt")}) {
        SCOPED_TRACE(path.toStdString());
        RandomLog random(8);
        QByteArray log = random.Lines(200);
        Nginx().PutFile(path.mid(1), log);
        THttpBatch batch(THttpBatch::kMaxBody, kOverlap);
        const TFetchRequest r = Request(Nginx().HttpUrl(path), QStringLiteral("1"));
        ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), THttpBatch::kMaxBody));
        const qint64 before = log.size();
        const QByteArray line = "URZ0001|Serwerownia|Brak odpowiedzi|01.04.2026|12:00:00|ping|5|\r\n";
        log += line;
        Nginx().PutFile(path.mid(1), log);
        const TFetchResult next = batch.FetchAll({r}).front();
        ExpectSame(next, DecodeBody(log.constData(), log.size(), THttpBatch::kMaxBody));
        EXPECT_EQ(next.Plik.last(), QString::fromLatin1(line.chopped(2)));

        const std::vector<Logged> answers = AnswersFor(path, 2);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].Range, QStringLiteral("-"));
        EXPECT_EQ(answers[1].Status, 206);
        EXPECT_EQ(answers[1].Range, QStringLiteral("bytes=%1-").arg(before - kOverlap));
        EXPECT_EQ(answers[1].BodyBytes, kOverlap + line.size());
    }
}

TEST_F(RangeTest, ConnectionsAndTlsSessionsServeTheNextBatch)
{
    Nginx().PutFile(QStringLiteral("reuse/a.txt"), "a\r\n");
    Nginx().PutFile(QStringLiteral("reuse/b.txt"), "b\r\n");
    Nginx().PutFile(QStringLiteral("reuse/c.txt"), "c\r\n");
    const QString closing = QStringLiteral("https://127.0.0.1:%1/reuse/c.txt").arg(Nginx().ExtraPort(0));
    const std::vector<TFetchRequest> requests = {Request(Nginx().HttpUrl("/reuse/a.txt"), "1"),
                                                 Request(Nginx().HttpsUrl("/reuse/b.txt"), "2"), Request(closing, "3")};
    THttpBatch batch;
    for (int round = 0; round < 2; ++round)
        for (const TFetchResult& r : batch.FetchAll(requests))
            EXPECT_EQ(r.Error, QString());

    for (const QString uri : {"/reuse/a.txt", "/reuse/b.txt"}) {
        const std::vector<Logged> answers = AnswersFor(uri, 2);
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].Connection, answers[1].Connection) << uri.toStdString();  // the same connection
    }
    // The server closed the first connection: the second is new, its TLS session resumed.
    const std::vector<Logged> answers = AnswersFor(QStringLiteral("/reuse/c.txt"), 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].Connection, answers[1].Connection);
    EXPECT_EQ(answers[0].SessionReused, QStringLiteral("."));
    EXPECT_EQ(answers[1].SessionReused, QStringLiteral("r"));
}

TEST_F(RangeTest, TheAuthoritiesOfEachBatchDecideEvenForKeptConnections)
{
    // Another authority, which signed nothing this server shows.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    NginxFixture::Run(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       "other.key", "-out", "other.crt", "-days", "2", "-subj", "/CN=Another authority of a test"},
                      dir.path());
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray good = read(Nginx().CAFile());
    const QByteArray other = read(dir.filePath("other.crt"));
    ASSERT_FALSE(good.isEmpty());
    ASSERT_FALSE(other.isEmpty());
    const QString caFile = dir.filePath("ca.pem");
    QDateTime stamp = QDateTime::currentDateTime().addSecs(-100);
    auto writeCa = [&](const QByteArray& pem) {
        QFile f(caFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(pem);
        stamp = stamp.addSecs(10);  // a new time stamp, whatever the clock's resolution
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    };

    Nginx().PutFile(QStringLiteral("ca/log.txt"), "line\r\n");
    TFetchRequest r = Request(Nginx().HttpsUrl("/ca/log.txt"), {});
    r.CAFile = caFile;
    const QString certificateProblem = QStringLiteral("SSL certificate problem");
    struct Step {
        QString name;
        QByteArray pem;      // written to the CA file first; empty: left as it is
        QString caFile;      // the request's CA file
        bool works;
    } steps[] = {
        {"trusted", good, caFile, true},
        {"the same again, on the kept connection", {}, caFile, true},
        {"the file now names another authority", other, caFile, false},
        {"the right one again", good, caFile, true},
        {"no CA file: the system's authorities only", {}, {}, false},
        {"the CA file again", {}, caFile, true},
    };
    THttpBatch batch;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name.toStdString());
        if (!s.pem.isEmpty())
            writeCa(s.pem);
        r.CAFile = s.caFile;
        const TFetchResult got = batch.FetchAll({r}).front();
        if (s.works) {
            EXPECT_EQ(got.Error, QString());
            EXPECT_EQ(got.Plik, QStringList{"line"});
        } else {
            EXPECT_TRUE(got.Error.contains(certificateProblem)) << got.Error.toStdString();
            EXPECT_TRUE(got.Plik.isEmpty());
        }
    }

    // One batch, two sets of authorities, the same server: the download that trusts less
    // never takes the other's kept connection or TLS session, batch after batch.
    TFetchRequest trusting = r;
    trusting.CAFile = caFile;
    TFetchRequest doubting = r;
    doubting.CAFile.clear();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<TFetchResult> got = batch.FetchAll({trusting, doubting});
        EXPECT_EQ(got[0].Error, QString());
        EXPECT_TRUE(got[1].Error.contains(certificateProblem)) << got[1].Error.toStdString();
    }
}

TEST_F(RangeTest, OnlyTheKeysOfTheLastBatchKeepTheirLogs)
{
    Nginx().PutFile(QStringLiteral("keys/a.txt"), QByteArray(500, 'a') + "\r\n");
    Nginx().PutFile(QStringLiteral("keys/b.txt"), QByteArray(500, 'b') + "\r\n");
    const TFetchRequest a = Request(Nginx().HttpUrl("/keys/a.txt"), "1");
    const TFetchRequest b = Request(Nginx().HttpUrl("/keys/b.txt"), "2");
    TFetchRequest twice = a;  // the same key twice in one batch: kept for the first only
    twice.Url = Nginx().HttpUrl("/keys/b.txt");
    THttpBatch batch(kLimit, kOverlap);
    struct Step {
        std::vector<TFetchRequest> batch;
    } steps[] = {{{a}}, {{a}}, {{b}}, {{a, twice}}, {{a}}};
    for (const Step& s : steps)
        for (const TFetchResult& r : batch.FetchAll(s.batch))
            EXPECT_EQ(r.Error, QString());
    const std::vector<Logged> forA = AnswersFor(QStringLiteral("/keys/a.txt"), 4);
    ASSERT_EQ(forA.size(), 4u);
    EXPECT_EQ(forA[0].Status, 200);
    EXPECT_EQ(forA[1].Status, 206);  // kept
    EXPECT_EQ(forA[2].Status, 200);  // forgotten by the batch that did not name key 1
    EXPECT_EQ(forA[3].Status, 206);
    const std::vector<Logged> forB = AnswersFor(QStringLiteral("/keys/b.txt"), 2);
    ASSERT_EQ(forB.size(), 2u);
    EXPECT_EQ(forB[0].Status, 200);
    EXPECT_EQ(forB[1].Status, 200);  // key 1 twice: the second download keeps nothing
}

TEST_F(RangeTest, ARewriteThatKeepsTheSizeAndTheLastBytesIsSeenByItsValidators)
{
    // The overlap cannot tell a log rewritten before its last bytes, to the same size, from an
    // unchanged one; nginx's validators (ETag, Last-Modified) can: the log comes whole.
    const QString path = QStringLiteral("rewrite/log.txt");
    QByteArray log = "first line\r\nsecond line\r\n" + QByteArray(100, 't') + "\r\n";
    QDateTime stamp = QDateTime::currentDateTime().addSecs(-100);
    auto put = [&] {
        Nginx().PutFile(path, log);
        QFile f(Nginx().Root() + u'/' + path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        stamp = stamp.addSecs(10);  // a new time stamp, whatever the clock's resolution
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    };
    put();
    THttpBatch batch(kLimit, kOverlap);
    const TFetchRequest r = Request(Nginx().HttpUrl(u'/' + path), "1");
    ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), kLimit));
    ExpectSame(batch.FetchAll({r}).front(), DecodeBody(log.constData(), log.size(), kLimit));  // unchanged

    log.replace(0, 10, "FIRST LINE");
    put();
    const TFetchResult rewritten = batch.FetchAll({r}).front();
    ExpectSame(rewritten, DecodeBody(log.constData(), log.size(), kLimit));
    EXPECT_EQ(rewritten.Plik.first(), QStringLiteral("FIRST LINE"));

    const std::vector<Logged> answers = AnswersFor(u'/' + path, 4);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].Status, 200);
    EXPECT_EQ(answers[1].Status, 206);  // unchanged: by range
    EXPECT_EQ(answers[2].Status, 206);  // the same size, other validators ...
    EXPECT_EQ(answers[3].Status, 200);  // ... so the whole log at once
}

}  // namespace
