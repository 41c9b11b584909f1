// Downloads through an HTTP proxy (TFetchRequest::Proxy): plain requests forwarded by it and
// HTTPS through its CONNECT tunnel, its basic login, and what the fetcher makes of a proxy
// that fails (Fault::Proxy, an error line that names the proxy without its credentials) as
// against a server that fails behind it (Fault::Http). No proxy unless the request names one,
// whatever the environment says. The proxy is tests/support/forward_proxy.py, the server the
// test nginx.

#include "ChildProcess.h"
#include "FetchExpect.h"
#include "HttpGet.h"

#include "NginxFixture.h"
#include "ProxyFixture.h"

#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

inline std::ostream& operator<<(std::ostream& os, TFetchFault f)
{
    static const char* const names[] = {"None",        "NameLookup",  "Refused",    "Timeout",
                                        "Http",        "Untrusted",   "Certificate", "PinMismatch",
                                        "ClientCert",  "Proxy",       "Other"};
    const auto i = static_cast<size_t>(f);
    return os << (i < std::size(names) ? names[i] : "?");
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRelaxed = 2000;  // TimeoutSrv: these downloads are not about time-outs

const QString kUserAgent = QStringLiteral("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1");

// The proxy's own login: non-ASCII, with characters that must be percent-encoded in an address.
const QString kProxyUser = QStringLiteral("po\u015Brednik");
const QString kProxyPass = QStringLiteral("Pr0xy#Sekret:\u0142@9");

// Sets environment variables for a scope (a null value unsets one) and puts back what was there.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class Scheme { Http, Https };

const char* Name(Scheme s)
{
    return s == Scheme::Http ? "http" : "https";
}

// The text of an error after "Błąd: <url> -> ".
QString Message(const TFetchResult& r)
{
    const qsizetype at = r.Error.indexOf(QStringLiteral(" -> "));
    return at < 0 ? QString() : r.Error.mid(at + 4);
}

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            server_ = std::make_unique<NginxFixture>();
        } catch (const std::exception& e) {
            startError_ = QString::fromUtf8(e.what());
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { ASSERT_TRUE(server_) << startError_.toStdString(); }

    static NginxFixture& Nginx() { return *server_; }

    // A file of its own for each download, so that each finds its own lines in the logs.
    static QString PutFile(const QString& name)
    {
        const QString uri = QStringLiteral("/proxy/") + name;
        Nginx().PutFile(uri.mid(1), "first\r\nsecond\r\n");
        return uri;
    }

    static int Port(Scheme s) { return s == Scheme::Http ? Nginx().HttpPort() : Nginx().HttpsPort(); }
    static QString Url(Scheme s, const QString& uri)
    {
        return s == Scheme::Http ? Nginx().HttpUrl(uri) : Nginx().HttpsUrl(uri);
    }

    // The request as the cycle makes it, with the test server's login and CA.
    static TFetchRequest Request(const QString& url, const QString& proxy = {})
    {
        TFetchRequest r;
        r.Url = url;
        r.User = NginxFixture::User();
        r.Pass = NginxFixture::Password();
        r.CAFile = Nginx().CAFile();
        r.TimeoutSrv = kRelaxed;
        r.Proxy = proxy;
        return r;
    }

    static TFetchResult FetchOne(const TFetchRequest& r)
    {
        THttpBatch batch;
        std::vector<TFetchResult> results = batch.FetchAll({r});
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? TFetchResult{} : results.front();
    }

    // What the proxy logs for a request through it (see ProxyFixture::Log).
    static QString ProxyLine(Scheme s, const QString& uri, const QString& auth, int answer)
    {
        if (s == Scheme::Https)
            return QStringLiteral("CONNECT 127.0.0.1:%1 proxy-auth=%2 answer=%3").arg(Nginx().HttpsPort()).arg(auth).arg(answer);
        // A forwarded request carries the server's login on to it; a refused one goes nowhere.
        return QStringLiteral("GET %1 proxy-auth=%2%3 answer=%4")
            .arg(Nginx().HttpUrl(uri), auth, answer == 200 ? QStringLiteral(" server-auth=yes") : QString())
            .arg(answer);
    }

    // nginx's access log lines of one path (any port), waiting (bounded) for at least `count`.
    static QStringList ServerLog(const QString& uri, int count)
    {
        QStringList found;
        const auto until = Clock::now() + std::chrono::seconds(3);
        do {
            found.clear();
            for (const QString& line : Nginx().AccessLog())
                if (line.section(QLatin1Char('|'), 3, 3) == QStringLiteral("GET ") + uri)
                    found << line;
        } while (found.size() < count && Clock::now() < until);
        return found;
    }

    static QString ServerLine(Scheme s, int status, const QString& user, const QString& uri)
    {
        return QStringLiteral("%1|%2|%3|GET %4|%5").arg(Port(s)).arg(status).arg(user, uri, kUserAgent);
    }

    // The error must not show a secret, nor the login as it goes on the wire.
    static void ExpectNoSecrets(const TFetchResult& r)
    {
        for (const QString& secret :
             {kProxyPass, QString::fromLatin1(QUrl::toPercentEncoding(kProxyPass)), NginxFixture::Password(),
              QString::fromLatin1((kProxyUser + u':' + kProxyPass).toUtf8().toBase64()),
              QString::fromLatin1((NginxFixture::User() + u':' + NginxFixture::Password()).toUtf8().toBase64())})
            EXPECT_FALSE(r.Error.contains(secret)) << r.Error.toStdString() << "\nshows " << secret.toStdString();
    }

    static inline std::unique_ptr<NginxFixture> server_;
    static inline QString startError_;
};

TEST_F(ProxyTest, DownloadsGoThroughTheProxy)
{
    ProxyFixture proxy;
    for (Scheme s : {Scheme::Http, Scheme::Https}) {
        SCOPED_TRACE(Name(s));
        const QString uri = PutFile(QStringLiteral("through-%1.txt").arg(Name(s)));
        const int before = proxy.Log().size();

        const TFetchResult r = FetchOne(Request(Url(s, uri), proxy.Url()));
        EXPECT_EQ(r.Error, QString());
        EXPECT_EQ(r.Fault, TFetchFault::None);
        EXPECT_EQ(r.Plik, QStringList({"first", "second"}));
        // One request through the proxy (a tunnel for https), carrying the server's login.
        EXPECT_EQ(proxy.WaitLog(before + 1).mid(before), QStringList{ProxyLine(s, uri, "none", 200)});
        EXPECT_EQ(ServerLog(uri, 1), QStringList{ServerLine(s, 200, NginxFixture::User(), uri)});
    }
}

TEST_F(ProxyTest, ProxyLoginIsSentAndItsRefusalIsTheProxysFault)
{
    ProxyFixture proxy({kProxyUser, kProxyPass, false});
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(proxy.Port());
    const QString encodedUser = QString::fromLatin1(QUrl::toPercentEncoding(kProxyUser));
    const QString encodedPass = QString::fromLatin1(QUrl::toPercentEncoding(kProxyPass));
    struct Case {
        QString name;
        QString proxy;      // the Proxy field
        QString user;       // ProxyUser, ProxyPass
        QString pass;
        QString auth;       // what the proxy logs: none, good, bad
        QString shown;      // how the error names the proxy; empty: the download works
    } cases[] = {
        {"login in the fields", "http://" + hostPort, kProxyUser, kProxyPass, "good", {}},
        {"login in the address", "http://" + encodedUser + ':' + encodedPass + '@' + hostPort, {}, {}, "good", {}},
        {"the fields before the address", "http://" + encodedUser + ":wrong@" + hostPort, kProxyUser, kProxyPass,
         "good", {}},
        {"wrong password", "http://" + hostPort, kProxyUser, "Wrong-Proxy-Pass", "bad", "http://" + hostPort},
        {"wrong user", "http://" + hostPort, "somebody", kProxyPass, "bad", "http://" + hostPort},
        {"no login", "http://" + hostPort, {}, {}, "none", "http://" + hostPort},
        {"wrong password in the address", "http://" + encodedUser + ":Wrong-Proxy-Pass@" + hostPort, {}, {}, "bad",
         "http://***@" + hostPort},
    };
    for (Scheme s : {Scheme::Http, Scheme::Https}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(s)) + ", " + c.name.toStdString());
            const QString uri = PutFile(QStringLiteral("login-%1-%2.txt").arg(Name(s)).arg(&c - cases));
            const int before = proxy.Log().size();
            TFetchRequest request = Request(Url(s, uri), c.proxy);
            request.ProxyUser = c.user;
            request.ProxyPass = c.pass;

            const TFetchResult r = FetchOne(request);
            const bool works = c.shown.isEmpty();
            EXPECT_EQ(proxy.WaitLog(before + 1).mid(before), QStringList{ProxyLine(s, uri, c.auth, works ? 200 : 407)});
            ExpectNoSecrets(r);
            if (works) {
                EXPECT_EQ(r.Error, QString());
                EXPECT_EQ(r.Fault, TFetchFault::None);
                EXPECT_EQ(r.Plik, QStringList({"first", "second"}));
                EXPECT_EQ(ServerLog(uri, 1), QStringList{ServerLine(s, 200, NginxFixture::User(), uri)});
            } else {
                EXPECT_EQ(r.Fault, TFetchFault::Proxy);
                EXPECT_TRUE(r.Error.startsWith(QStringLiteral("Błąd: ") + Url(s, uri) + QStringLiteral(" -> ")))
                    << r.Error.toStdString();
                EXPECT_EQ(Message(r), QStringLiteral("Proxy %1 refused its login (407)").arg(c.shown));
                EXPECT_TRUE(r.Plik.isEmpty());
                EXPECT_EQ(ServerLog(uri, 0), QStringList());  // nothing got to the server
            }
        }
    }
}

TEST_F(ProxyTest, ProxyThatIsNotListeningIsTheProxysFault)
{
    ClosedPort closed;
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(closed.Port());
    const QString uri = PutFile(QStringLiteral("not-listening.txt"));
    struct Case {
        QString name;
        QString proxy;
        QString user;
        QString pass;
        QString shown;
    } cases[] = {
        {"no login", "http://" + hostPort, {}, {}, "http://" + hostPort},
        {"login in the fields", "http://" + hostPort, kProxyUser, kProxyPass, "http://" + hostPort},
        {"login in the address",
         "http://" + QUrl::toPercentEncoding(kProxyUser) + ':' + QUrl::toPercentEncoding(kProxyPass) + '@' + hostPort,
         {}, {}, "http://***@" + hostPort},
    };
    for (Scheme s : {Scheme::Http, Scheme::Https}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(s)) + ", " + c.name.toStdString());
            TFetchRequest request = Request(Url(s, uri), c.proxy);
            request.ProxyUser = c.user;
            request.ProxyPass = c.pass;
            const auto start = Clock::now();
            const TFetchResult r = FetchOne(request);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // refused at once, not a time-out

            EXPECT_EQ(r.Fault, TFetchFault::Proxy);
            EXPECT_TRUE(r.Error.startsWith(QStringLiteral("Błąd: ") + Url(s, uri) + QStringLiteral(" -> ")))
                << r.Error.toStdString();
            EXPECT_TRUE(Message(r).startsWith(QStringLiteral("Proxy ") + c.shown + QStringLiteral(": ")))
                << r.Error.toStdString();
            EXPECT_TRUE(r.Plik.isEmpty());
            EXPECT_EQ(r.HttpStatus, 0);
            ExpectNoSecrets(r);
        }
    }
    EXPECT_EQ(ServerLog(uri, 0), QStringList());
}

TEST_F(ProxyTest, ProxyRefusingTheTunnelIsTheProxysFault)
{
    ProxyFixture proxy({{}, {}, true});
    const QString tunnelled = PutFile(QStringLiteral("refused-tunnel.txt"));
    const TFetchResult r = FetchOne(Request(Nginx().HttpsUrl(tunnelled), proxy.Url()));
    EXPECT_EQ(r.Fault, TFetchFault::Proxy);
    EXPECT_EQ(r.Error, QStringLiteral("Błąd: %1 -> Proxy %2 answered 403 to CONNECT")
                           .arg(Nginx().HttpsUrl(tunnelled), proxy.Url()));
    EXPECT_TRUE(r.Plik.isEmpty());
    EXPECT_EQ(proxy.WaitLog(1), QStringList{ProxyLine(Scheme::Https, tunnelled, "none", 403)});
    EXPECT_EQ(ServerLog(tunnelled, 0), QStringList());

    // The same proxy still forwards plain requests.
    const QString forwarded = PutFile(QStringLiteral("refused-tunnel-plain.txt"));
    const TFetchResult plain = FetchOne(Request(Nginx().HttpUrl(forwarded), proxy.Url()));
    EXPECT_EQ(plain.Error, QString());
    EXPECT_EQ(plain.Plik, QStringList({"first", "second"}));
    EXPECT_EQ(proxy.WaitLog(2).mid(1), QStringList{ProxyLine(Scheme::Http, forwarded, "none", 200)});
}

TEST_F(ProxyTest, ServerFailuresBehindTheProxyAreTheServers)
{
    ProxyFixture proxy;
    const QString present = PutFile(QStringLiteral("behind.txt"));
    struct Case {
        QString name;
        QString uri;
        QString pass;   // the server's password
        int status;
        QString user;   // as nginx logs it
    } cases[] = {
        {"missing file", "/proxy/none.txt", NginxFixture::Password(), 404, NginxFixture::User()},
        {"wrong server password", present, "Wrong-Server-Pass", 401, NginxFixture::User()},
    };
    for (Scheme s : {Scheme::Http, Scheme::Https}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(Name(s)) + ", " + c.name.toStdString());
            const int before = proxy.Log().size();
            const int serverBefore = ServerLog(c.uri, 0).size();
            TFetchRequest request = Request(Url(s, c.uri), proxy.Url());
            request.Pass = c.pass;
            const TFetchResult r = FetchOne(request);

            EXPECT_EQ(r.Fault, TFetchFault::Http);
            EXPECT_EQ(r.HttpStatus, c.status);
            EXPECT_EQ(r.Error, QStringLiteral("Błąd: %1 -> The requested URL returned error: %2").arg(Url(s, c.uri)).arg(c.status));
            EXPECT_FALSE(r.Error.contains(QStringLiteral("Proxy"))) << r.Error.toStdString();
            EXPECT_TRUE(r.Plik.isEmpty());
            EXPECT_EQ(proxy.WaitLog(before + 1).mid(before), QStringList{ProxyLine(s, c.uri, "none", 200)});
            EXPECT_EQ(ServerLog(c.uri, serverBefore + 1).mid(serverBefore),
                      QStringList{ServerLine(s, c.status, NginxFixture::User(), c.uri)});
        }
    }
}

TEST_F(ProxyTest, WithoutAProxyTheEnvironmentIsIgnored)
{
    ProxyFixture proxy;
    const std::string address = proxy.Url().toStdString();
    // Every variable libcurl would read, and no exception for the loopback server.
    const ScopedEnv env({{"http_proxy", address},
                         {"https_proxy", address},
                         {"HTTP_PROXY", address},
                         {"HTTPS_PROXY", address},
                         {"ALL_PROXY", address},
                         {"all_proxy", address},
                         {"no_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt}});
    for (Scheme s : {Scheme::Http, Scheme::Https}) {
        SCOPED_TRACE(Name(s));
        const QString uri = PutFile(QStringLiteral("direct-%1.txt").arg(Name(s)));
        const TFetchResult r = FetchOne(Request(Url(s, uri)));
        EXPECT_EQ(r.Error, QString());
        EXPECT_EQ(r.Fault, TFetchFault::None);
        EXPECT_EQ(r.Plik, QStringList({"first", "second"}));
        EXPECT_EQ(ServerLog(uri, 1), QStringList{ServerLine(s, 200, NginxFixture::User(), uri)});
    }
    // Whatever went to the proxy has been logged by the time its answer came.
    EXPECT_EQ(proxy.Log(), QStringList());
}

TEST_F(ProxyTest, ProxiedAndDirectDownloadsKeepToTheirWayAcrossKeptConnections)
{
    // One batch object, so connections and tunnels are kept from batch to batch: a request
    // through the proxy must not take a connection made straight to the server, nor the other
    // way round. Two downloads per scheme, all direct, then all through the proxy, then all
    // direct again, then half and half.
    ProxyFixture proxy;
    THttpBatch batch;
    struct Round {
        const char* name;
        bool proxied[2];  // the first and the second download of each scheme
    } rounds[] = {
        {"direct", {false, false}},
        {"through the proxy", {true, true}},
        {"direct again", {false, false}},
        {"half and half", {true, false}},
    };
    int logged = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        std::vector<TFetchRequest> requests;
        QStringList uris;
        QStringList expectedGets;
        int proxiedHttps = 0;
        for (Scheme s : {Scheme::Http, Scheme::Https}) {
            for (int i = 0; i < 2; ++i) {
                const QString uri = PutFile(QStringLiteral("kept-%1-%2-%3.txt").arg(&round - rounds).arg(Name(s)).arg(i));
                requests.push_back(Request(Url(s, uri), round.proxied[i] ? proxy.Url() : QString()));
                uris << uri;
                if (round.proxied[i] && s == Scheme::Http)
                    expectedGets << ProxyLine(s, uri, "none", 200);
                if (round.proxied[i] && s == Scheme::Https)
                    ++proxiedHttps;
            }
        }
        const std::vector<TFetchResult> results = batch.FetchAll(requests);
        ASSERT_EQ(results.size(), requests.size());
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(requests[i].Url.toStdString());
            EXPECT_EQ(results[i].Error, QString());
            EXPECT_EQ(results[i].Plik, QStringList({"first", "second"}));
            EXPECT_EQ(ServerLog(uris[int(i)], 1).size(), 1);
        }

        // No tunnel before the first round through the proxy: each https download in it needs its own.
        const bool noTunnelYet = &round == &rounds[1];
        const QStringList got = proxy.WaitLog(logged + expectedGets.size() + (noTunnelYet ? proxiedHttps : 0)).mid(logged);
        logged += got.size();
        QStringList gets = got;
        gets.removeIf([](const QString& l) { return l.startsWith(QStringLiteral("CONNECT ")); });
        gets.sort();
        expectedGets.sort();
        // The proxy closes every plain connection: each plain request through it is logged.
        EXPECT_EQ(gets, expectedGets);
        const QStringList connects = got.filter(QRegularExpression(QStringLiteral("^CONNECT ")));
        for (const QString& l : connects)
            EXPECT_EQ(l, ProxyLine(Scheme::Https, {}, "none", 200));
        if (noTunnelYet) {
            EXPECT_EQ(connects.size(), proxiedHttps);
        } else {
            // A kept tunnel may carry a later one; none is made for a direct download.
            EXPECT_LE(connects.size(), proxiedHttps);
        }
    }
}

}  // namespace
