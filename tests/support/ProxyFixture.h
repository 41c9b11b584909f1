#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// A private forward HTTP proxy on 127.0.0.1 for tests: tests/support/forward_proxy.py run
// with python3, its port file and request log in a fresh temporary folder. It tunnels CONNECT
// (HTTPS) and forwards absolute-URI requests (plain HTTP) to 127.0.0.1 only, optionally behind
// basic authentication, optionally refusing every CONNECT with 403. The process is stopped by
// its id when the fixture goes, and dies with the test process should that end first (it must
// be made on a thread that outlives it: the signal comes when that thread ends). Nothing here
// needs GoogleTest; failures throw std::runtime_error.
class ProxyFixture {
public:
    struct Options {
        QString User;                // with Password: the proxy asks for this basic login
        QString Password;
        bool RefuseConnect = false;  // 403 to every CONNECT
    };

    ProxyFixture();
    explicit ProxyFixture(Options options);
    ~ProxyFixture();
    ProxyFixture(const ProxyFixture&) = delete;
    ProxyFixture& operator=(const ProxyFixture&) = delete;

    int Port() const { return port_; }
    QString Url() const;  // "http://127.0.0.1:<port>"

    // The proxy's log, one request a line, written before the proxy answers it:
    //   "<METHOD> <target> proxy-auth=<none|good|bad> [server-auth=<yes|no>] answer=<code>"
    // target as the request line had it ("127.0.0.1:443" for CONNECT, the absolute URI for
    // plain requests); proxy-auth: no Proxy-Authorization, the right one, a wrong one;
    // server-auth (forwarded plain requests only): whether an Authorization header went on
    // to the server; answer: the proxy's own status, 200 for a tunnel or a forwarded request.
    QStringList Log() const;
    // Waits (bounded) until the log holds at least `count` lines.
    QStringList WaitLog(int count, int timeoutMs = 3000) const;

    // The script's path: $VELKOR_FORWARD_PROXY, else next to this file's source.
    static QString Script();

private:
    void Start();

    Options options_;
    QTemporaryDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};
