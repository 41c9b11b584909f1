// Name lookups against a real name server on loopback. The process moves into a mount and
// network namespace of its own before anything else runs (root only): loopback is brought
// up there and /etc/resolv.conf is replaced, for this process alone, by one that names
// 127.0.0.1, where each test runs a small name server of its own.

#include "FetchExpect.h"
#include "HttpGet.h"
#include "LoopbackServer.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>

namespace {

using Clock = LoopbackServer::Clock;
using std::chrono::milliseconds;

QString skipReason;  // set when the namespace could not be made

QString Errno(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Must run while the process has one thread.
QString EnterPrivateNetwork()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for a private network namespace");
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return Errno("unshare of the mount and network namespaces refused");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Errno("cannot make the mounts private");

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0
                    && (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        return Errno("cannot bring loopback up");

    char path[] = "/tmp/velkor-resolv-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0)
        return Errno("cannot write a resolver configuration");
    const char conf[] = "nameserver 127.0.0.1\n";
    const bool written = ::write(file, conf, sizeof conf - 1) == ssize_t(sizeof conf - 1);
    ::close(file);
    const bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const QString why = mounted ? QString() : Errno("cannot put a resolver configuration over /etc/resolv.conf");
    ::unlink(path);  // the mount keeps the file as long as this process lives
    return why;
}

// A name server on 127.0.0.1:53 that either never answers or answers every A question with
// 127.0.0.1 (and every other question with no records) after a delay.
class NameServer {
public:
    explicit NameServer(std::optional<int> answerAfterMs) : answerAfterMs_(answerAfterMs)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1:53");
        thread_ = std::thread([this] { Loop(); });
    }
    ~NameServer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // The names asked so far, one per question.
    QStringList Questions() const
    {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    struct Pending {
        Clock::time_point due;
        sockaddr_in to;
        QByteArray answer;
    };

    void Loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 5);
            char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            for (ssize_t n; (n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
                 len = sizeof from) {
                Question(QByteArray(buf, n), from);
            }
            const auto now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (now >= it->due) {
                    ::sendto(fd_, it->answer.constData(), size_t(it->answer.size()), 0,
                             reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void Question(const QByteArray& q, const sockaddr_in& from)
    {
        if (q.size() < 12)
            return;
        // The question's name: labels up to an empty one, then type and class.
        qsizetype i = 12;
        QByteArrayList labels;
        while (i < q.size() && q[i] != 0) {
            const int n = static_cast<unsigned char>(q[i]);
            labels << q.mid(i + 1, n);
            i += 1 + n;
        }
        if (i + 5 > q.size())
            return;
        const int type = (static_cast<unsigned char>(q[i + 1]) << 8) | static_cast<unsigned char>(q[i + 2]);
        {
            std::lock_guard lock(mutex_);
            questions_ << QString::fromLatin1(labels.join('.'));
        }
        if (!answerAfterMs_)
            return;
        const bool a = type == 1;
        QByteArray r = q.left(2);                                            // id
        r += char(0x80 | (q[2] & 0x01));                                     // answer, recursion as asked
        r += char(0x80);                                                     // recursion available, no error
        r += QByteArray("\x00\x01", 2) + (a ? QByteArray("\x00\x01", 2) : QByteArray(2, 0)) + QByteArray(4, 0);
        r += q.mid(12, i + 5 - 12);                                          // the question
        if (a)
            r += QByteArray("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x7F\x00\x00\x01", 16);
        pending_.push_back({Clock::now() + milliseconds(*answerAfterMs_), from, r});
    }

    std::optional<int> answerAfterMs_;
    int fd_ = -1;
    std::vector<Pending> pending_;
    mutable std::mutex mutex_;
    QStringList questions_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!skipReason.isEmpty())
            GTEST_SKIP() << "name lookup tests skipped: " << skipReason.toStdString();
    }
};

TEST_F(LookupTest, SilentNameServerEndsAtTheTotalBoundWithoutHoldingTheThread)
{
    NameServer silent(std::nullopt);
    LoopbackServer server;  // never reached
    const QString url = QStringLiteral("http://logs.velkor.test:%1/monit_log.txt").arg(server.Port());
    TFetchRequest request;
    request.Url = url;
    request.TimeoutSrv = 300;
    request.TotalMs = 3000;
    THttpBatch batch;
    const auto start = Clock::now();
    const auto results = batch.FetchAll({request});
    const qint64 ms = MsSince(start);

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Error, QStringLiteral("Błąd: %1 -> Could not resolve host logs.velkor.test: no answer within 3 s").arg(url));
    EXPECT_TRUE(results[0].Plik.isEmpty());
    EXPECT_TRUE(silent.Questions().contains(QStringLiteral("logs.velkor.test"))) << silent.Questions().join(' ').toStdString();
    // The system's resolver keeps asking for 10 s and more; the call does not wait for it.
    EXPECT_GE(ms, 3000);
    EXPECT_LT(ms, 4500);
}

TEST_F(LookupTest, SlowLookupDoesNotCountInTheConnectTimeout)
{
    NameServer slow(400);
    LoopbackServer server({{0, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"}}, true);
    const QString url = QStringLiteral("http://logs.velkor.test:%1/monit_log.txt").arg(server.Port());
    TFetchRequest request;
    request.Url = url;
    request.TimeoutSrv = 300;  // the TCP connect on loopback takes far less; the lookup 400 ms
    THttpBatch batch;
    const auto start = Clock::now();
    const auto results = batch.FetchAll({request});

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Error, QString());
    EXPECT_EQ(results[0].Plik, QStringList{"ok"});
    EXPECT_GE(MsSince(start), 400);
    EXPECT_EQ(server.Requests().size(), 1);
}

}  // namespace

int main(int argc, char** argv)
{
    skipReason = EnterPrivateNetwork();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
