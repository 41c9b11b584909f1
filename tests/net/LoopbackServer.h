#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

// A bare TCP server on 127.0.0.1 for what nginx cannot play: a server that accepts and
// then says nothing, one that stops in the middle of a body, one that trickles, or one
// that answers late. Each connection's request head is recorded; once it is complete the
// steps are played: wait DelayMs, write Bytes, next step. After the last step the
// connection is closed when `close` is set, else held open in silence. One thread,
// polled, stopped on destruction. Or, with a responder, each request head gets the answer
// the responder makes of it, and the connection is closed after it.
class LoopbackServer {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        int DelayMs;
        QByteArray Bytes;
    };
    // An answer made for one request: its bytes (or steps, played as above), then the
    // connection is closed, or held open in silence.
    struct Reply {
        QByteArray Bytes;
        bool Hold = false;
        std::vector<Step> Steps;  // instead of Bytes when not empty: a throttled link, say
    };
    // Called on the server's thread with a complete request head.
    using Responder = std::function<Reply(const QByteArray& head)>;

    explicit LoopbackServer(Responder responder) : LoopbackServer(std::vector<Step>{}, true)
    {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }

    // No steps: accepts, reads the request and never answers.
    explicit LoopbackServer(std::vector<Step> steps = {}, bool close = false)
        : steps_(std::move(steps)), close_(close)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || ::listen(listener_, 64) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback listener failed");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }

    ~LoopbackServer()
    {
        stop_ = true;
        thread_.join();
        for (const Conn& c : conns_)
            ::close(c.fd);
        ::close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    QString Url(const QString& path = QStringLiteral("/monit_log.txt")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }

    // Request heads received so far, each up to and including its blank line.
    QByteArrayList Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // When each of those heads was complete.
    std::vector<Clock::time_point> RequestTimes() const
    {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    struct Conn {
        int fd;
        QByteArray in;
        bool headDone = false;
        size_t step = 0;
        Clock::time_point stepAt{};
        std::vector<Step> steps;  // what this connection plays
        bool close = false;       // ... and whether it is closed after
    };

    void Loop()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Conn& c : conns_)
                fds.push_back({c.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), NextWaitMs());

            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                const int one = 1;  // every step leaves as its own segment
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conns_.push_back({fd, {}});
            }
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (!Serve(*it)) {
                    ::close(it->fd);
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    int NextWaitMs() const
    {
        auto wait = std::chrono::milliseconds(10);
        const auto now = Clock::now();
        for (const Conn& c : conns_)
            if (c.headDone && c.step < c.steps.size())
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(c.stepAt - now, Clock::duration::zero())));
        return int(wait.count());
    }

    // false: the connection is finished.
    bool Serve(Conn& c)
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0)
                return false;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                return false;
            }
            c.in.append(buf, n);
        }
        if (!c.headDone) {
            const qsizetype end = c.in.indexOf("\r\n\r\n");
            if (end < 0)
                return true;
            c.headDone = true;
            const QByteArray head = c.in.left(end + 4);
            Responder responder;
            {
                std::lock_guard lock(mutex_);
                requests_ << head;
                times_.push_back(Clock::now());
                responder = responder_;
            }
            if (responder) {
                const Reply reply = responder(head);
                c.steps = reply.Steps.empty() ? std::vector<Step>{{0, reply.Bytes}} : reply.Steps;
                c.close = !reply.Hold;
            } else {
                c.steps = steps_;
                c.close = close_;
            }
            if (!c.steps.empty())
                c.stepAt = Clock::now() + std::chrono::milliseconds(c.steps[0].DelayMs);
        }
        while (c.step < c.steps.size() && Clock::now() >= c.stepAt) {
            if (!SendAll(c.fd, c.steps[c.step].Bytes))
                return false;
            if (++c.step < c.steps.size())
                c.stepAt = Clock::now() + std::chrono::milliseconds(c.steps[c.step].DelayMs);
        }
        return c.step < c.steps.size() || !c.close;
    }

    static bool SendAll(int fd, const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;  // the client has gone (a download cut at its bound, say)
            if (n <= 0) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 1000) <= 0)
                    return false;
                continue;
            }
            sent += n;
        }
        return true;
    }

    std::vector<Step> steps_;
    bool close_;
    Responder responder_;  // guarded by mutex_
    int listener_ = -1;
    int port_ = 0;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QByteArrayList requests_;
    std::vector<Clock::time_point> times_;
    std::thread thread_;
};

// Milliseconds since `start`.
inline qint64 MsSince(LoopbackServer::Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(LoopbackServer::Clock::now() - start).count();
}

// A whole 200 answer with this body, the connection closed after it.
inline QByteArray WholeReply(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}
