#include "ChildProcess.h"
#include "FetchExpect.h"
#include "HttpGet.h"

#include "Ansi.h"
#include "LoopbackServer.h"
#include "NginxFixture.h"
#include "Redirect.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <chrono>
#include <memory>
#include <optional>

// Readable failures: texts instead of code units.
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRelaxed = 2000;  // TimeoutSrv where time-outs are not the point

const QString kUserAgent = QStringLiteral("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1");

// A listener whose queue is full: it never accepts, so a new connection attempt gets no
// answer at all and runs into the connect time-out.
class FullBacklog {
public:
    FullBacklog()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~FullBacklog()
    {
        ::close(filler_);
        ::close(listener_);
    }
    int Port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

NginxFixture::Options ServerOptions()
{
    NginxFixture::Options o;
    o.ExtraPorts = 4;
    o.ExtraCertNames = {QStringLiteral("other.invalid")};
    // /moved/x: to /files/x on the same server; /to-http/x: to /files/x on the plain
    // server; /elsewhere/x: to /files/x on an open server on another port;
    // /to-other-host/x: to /files/x on an open https server named localhost. /status/...:
    // answers that are not the file. /gz/: compressed for who asks, logged apart with the
    // encoding sent.
    o.ServerSnippet = QStringLiteral(
        "    location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }\n"
        "    location /to-http/ { rewrite ^/to-http/(.*)$ http://127.0.0.1:{HTTP_PORT}/files/$1 redirect; }\n"
        "    location /elsewhere/ { rewrite ^/elsewhere/(.*)$ http://127.0.0.1:{PORT0}/files/$1 redirect; }\n"
        "    location /to-other-host/ { rewrite ^/to-other-host/(.*)$ https://localhost:{PORT3}/files/$1 redirect; }\n"
        "    location = /status/no-target { return 302; }\n"
        "    location = /status/not-modified { return 304; }\n"
        "    location /loop/ { return 302 /loop/; }\n"
        "    location /gz/ {\n"
        "      gzip on; gzip_types text/plain; gzip_min_length 1;\n"
        "      access_log {PREFIX}/logs/encoding.log encoding;\n"
        "    }\n");
    // PORT0: open plain server; PORT1: TLS with a certificate for another name; PORT2: a
    // plain site that sends everything to the https server; PORT3: open TLS server.
    o.HttpSnippet = QStringLiteral(
        "  log_format encoding '$request_uri|$sent_http_content_encoding';\n"
        "  server { listen 127.0.0.1:{PORT0}; root {ROOT}; }\n"
        "  server {\n"
        "    listen 127.0.0.1:{PORT1} ssl;\n"
        "    ssl_certificate {PREFIX}/other.invalid.crt;\n"
        "    ssl_certificate_key {PREFIX}/other.invalid.key;\n"
        "    root {ROOT};\n"
        "  }\n"
        "  server { listen 127.0.0.1:{PORT2}; return 301 https://127.0.0.1:{HTTPS_PORT}$request_uri; }\n"
        "  server {\n"
        "    listen 127.0.0.1:{PORT3} ssl;\n"
        "    ssl_certificate {PREFIX}/server.crt;\n"
        "    ssl_certificate_key {PREFIX}/server.key;\n"
        "    root {ROOT};\n"
        "  }\n");
    return o;
}

class HttpGetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            server_ = std::make_unique<NginxFixture>(ServerOptions());
            server_->PutFile(QStringLiteral("files/two.txt"), "first\r\nsecond\r\n");
        } catch (const std::exception& e) {
            startError_ = QString::fromUtf8(e.what());
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override { ASSERT_TRUE(server_) << startError_.toStdString(); }

    static NginxFixture& Nginx() { return *server_; }

    // The fetcher as the cycle sets it up, with the test server's credentials and CA. The
    // time-out is generous: these downloads are not about time-outs, and a TLS handshake
    // under the sanitizers on a busy machine can take a few hundred milliseconds.
    static THttpGet Fetch(const QString& url)
    {
        THttpGet get;
        get.Url = url;
        get.User = NginxFixture::User();
        get.Pass = NginxFixture::Password();
        get.CAFile = Nginx().CAFile();
        get.TimeoutSrv = kRelaxed;
        get.GetFile();
        return get;
    }

    // Access log lines of one path on one port, waiting (bounded) for at least `count` of them.
    static QStringList LogOf(int port, const QString& uri, int count)
    {
        QStringList found;
        const auto until = Clock::now() + std::chrono::seconds(3);
        do {
            found.clear();
            for (const QString& line : Nginx().AccessLog())
                if (line.section(QLatin1Char('|'), 0, 0) == QString::number(port)
                    && line.section(QLatin1Char('|'), 3, 3) == QStringLiteral("GET ") + uri)
                    found << line;
        } while (found.size() < count && Clock::now() < until);
        return found;
    }

    static QString LogLine(int port, int status, const QString& user, const QString& uri)
    {
        return QStringLiteral("%1|%2|%3|GET %4|%5").arg(port).arg(status).arg(user, uri, kUserAgent);
    }

    static inline std::unique_ptr<NginxFixture> server_;
    static inline QString startError_;
};

TEST_F(HttpGetTest, GoodCredentialsGiveTheLinesAndGoWithTheFirstRequest)
{
    Nginx().PutFile(QStringLiteral("good/plain.txt"), "alpha\r\nbeta\r\n");
    Nginx().PutFile(QStringLiteral("good/tls.txt"), "alpha\r\nbeta\r\n");
    Nginx().PutFile(QStringLiteral("good/in-url.txt"), "alpha\r\nbeta\r\n");
    Nginx().PutFile(QStringLiteral("good/velkor@2024/monit_log.txt"), "alpha\r\nbeta\r\n");
    struct Case {
        QString url;
        int port;
        QString uri;
        bool credentialsInUrl;
    } cases[] = {
        {Nginx().HttpUrl("/good/plain.txt"), Nginx().HttpPort(), "/good/plain.txt", false},
        {Nginx().HttpsUrl("/good/tls.txt"), Nginx().HttpsPort(), "/good/tls.txt", false},
        {QStringLiteral("http://velkor:Tajne%23Has%C5%82o-7@127.0.0.1:%1/good/in-url.txt").arg(Nginx().HttpPort()),
         Nginx().HttpPort(), "/good/in-url.txt", true},
        // An '@' in the path is part of the path.
        {Nginx().HttpUrl("/good/velkor@2024/monit_log.txt"), Nginx().HttpPort(), "/good/velkor@2024/monit_log.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        THttpGet get;
        get.Url = c.url;
        if (!c.credentialsInUrl) {
            get.User = NginxFixture::User();
            get.Pass = NginxFixture::Password();
        }
        get.CAFile = Nginx().CAFile();
        get.TimeoutSrv = kRelaxed;
        get.GetFile();
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), QStringList({"alpha", "beta"}));
        // One request only, already carrying the user: no 401 before the 200.
        EXPECT_EQ(LogOf(c.port, c.uri, 1), QStringList{LogLine(c.port, 200, NginxFixture::User(), c.uri)});
    }
}

TEST_F(HttpGetTest, ProxyVariablesOfTheEnvironmentAreIgnored)
{
    // A proxy that would refuse every connection: the downloads still go straight through.
    ClosedPort closed;
    const QByteArray proxy = "http://127.0.0.1:" + QByteArray::number(closed.Port());
    struct Restore {
        QList<std::pair<QByteArray, std::optional<QByteArray>>> saved;
        ~Restore()
        {
            for (const auto& [name, value] : saved)
                value ? qputenv(name.constData(), *value) : qunsetenv(name.constData());
        }
    } restore;
    const QByteArrayList names = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const QByteArray& n : names)
        restore.saved.append({n, qEnvironmentVariableIsSet(n.constData()) ? std::optional(qgetenv(n.constData())) : std::nullopt});
    for (const QByteArray& n : names)
        qputenv(n.constData(), proxy);

    for (const QString& url : {Nginx().HttpUrl("/files/two.txt"), Nginx().HttpsUrl("/files/two.txt")}) {
        SCOPED_TRACE(url.toStdString());
        const THttpGet get = Fetch(url);
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), QStringList({"first", "second"}));
    }
}

TEST_F(HttpGetTest, RequestHoldsOnlyHostCredentialsUserAgentAndAccepts)
{
    LoopbackServer plain({{0, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n"}}, true);
    const THttpGet get = Fetch(plain.Url());
    EXPECT_EQ(get.Error(), QString());
    EXPECT_EQ(get.Plik(), QStringList{"ok"});

    const QByteArrayList requests = plain.Requests();
    ASSERT_EQ(requests.size(), 1);
    QByteArrayList lines = requests[0].split('\n');
    for (QByteArray& l : lines)
        l = l.trimmed();
    lines.removeAll(QByteArray());
    const QByteArray basic =
        (NginxFixture::User() + ':' + NginxFixture::Password()).toUtf8().toBase64();
    QByteArrayList expected = {
        "GET /monit_log.txt HTTP/1.1",
        "Host: 127.0.0.1:" + QByteArray::number(plain.Port()),
        "Authorization: Basic " + basic,
        "User-Agent: " + kUserAgent.toUtf8(),
        "Accept: */*",
        "Accept-Encoding: gzip, deflate",
    };
    std::sort(lines.begin() + 1, lines.end());
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(HttpGetTest, FailuresBecomeOneErrorLineWithoutLines)
{
    ClosedPort closed;
    FullBacklog full;
    const QString wrongPass = QStringLiteral("Wrong-Pass-42");
    struct Case {
        QString name;
        QString url;
        QString pass;
        QString caFile;
        QString message;  // the text after " -> ", a regular expression
        int atLeastMs;    // how long the failure must take to come; above 0 it is a time-out
    } cases[] = {
        {"wrong password", Nginx().HttpUrl("/files/two.txt"), wrongPass, Nginx().CAFile(),
         "The requested URL returned error: 401", 0},
        {"missing file", Nginx().HttpUrl("/files/none.txt"), NginxFixture::Password(), Nginx().CAFile(),
         "The requested URL returned error: 404", 0},
        {"https redirected to http", Nginx().HttpsUrl("/to-http/refused.txt"), NginxFixture::Password(), Nginx().CAFile(),
         "Redirect from https to http refused", 0},
        {"upgraded to https, then redirected to http", QStringLiteral("http://127.0.0.1:%1/to-http/refused.txt").arg(Nginx().ExtraPort(2)),
         NginxFixture::Password(), Nginx().CAFile(), "Redirect from https to http refused", 0},
        {"redirect without a target", Nginx().HttpUrl("/status/no-target"), NginxFixture::Password(), Nginx().CAFile(),
         "The server answered 302 without a redirect target", 0},
        {"not modified", Nginx().HttpUrl("/status/not-modified"), NginxFixture::Password(), Nginx().CAFile(),
         "The server answered 304 instead of the file", 0},
        {"endless redirects", Nginx().HttpUrl("/loop/x"), NginxFixture::Password(), Nginx().CAFile(),
         "Maximum \\(15\\) redirects followed", 0},
        {"untrusted certificate", Nginx().HttpsUrl("/files/two.txt"), NginxFixture::Password(), QString(),
         "SSL certificate problem: (self-signed certificate in certificate chain|unable to get local issuer certificate)", 0},
        {"certificate for another host", QStringLiteral("https://127.0.0.1:%1/files/two.txt").arg(Nginx().ExtraPort(1)),
         NginxFixture::Password(), Nginx().CAFile(),
         "SSL: no alternative certificate subject name matches target host name '127\\.0\\.0\\.1'", 0},
        {"refused connection", QStringLiteral("http://127.0.0.1:%1/monit_log.txt").arg(closed.Port()),
         NginxFixture::Password(), QString(),
         QStringLiteral("Failed to connect to 127\\.0\\.0\\.1 port %1 after \\d+ ms: Couldn't connect to server").arg(closed.Port()), 0},
        {"connect time-out", QStringLiteral("http://127.0.0.1:%1/monit_log.txt").arg(full.Port()),
         NginxFixture::Password(), QString(), "Connection timed out after 300 ms", 300},
        {"unreadable CA file", Nginx().HttpsUrl("/files/two.txt"), NginxFixture::Password(),
         Nginx().Dir() + "/no-such-ca.pem", "Cannot read the CA file " + QRegularExpression::escape(Nginx().Dir() + "/no-such-ca.pem"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        THttpGet get;
        get.Url = c.url;
        get.User = NginxFixture::User();
        get.Pass = c.pass;
        get.CAFile = c.caFile;
        get.TimeoutSrv = c.atLeastMs > 0 ? c.atLeastMs : kRelaxed;
        const auto start = Clock::now();
        get.GetFile();
        const qint64 ms = MsSince(start);

        const QString head = QStringLiteral("Błąd: ") + c.url + QStringLiteral(" -> ");
        ASSERT_TRUE(get.Error().startsWith(head)) << get.Error().toStdString();
        const QString message = get.Error().mid(head.size());
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.message)).match(message).hasMatch())
            << message.toStdString();
        EXPECT_FALSE(get.Error().contains(QLatin1Char('\n')) || get.Error().contains(QLatin1Char('\r')));
        EXPECT_FALSE(get.Error().contains(c.pass));
        EXPECT_TRUE(get.Plik().isEmpty());
        EXPECT_TRUE(get.Torn().isNull());
        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LT(ms, c.atLeastMs + 1500);  // the others fail at once, not after a time-out
    }
    EXPECT_EQ(LogOf(Nginx().HttpPort(), "/files/refused.txt", 0), QStringList());
}

TEST_F(HttpGetTest, RedirectsAreFollowedWithCredentialsOnlyForTheSameServer)
{
    const QString user = NginxFixture::User();
    struct Case {
        QString name;
        QString scheme;
        int fromPort;
        QString from;
        int status;
        int toPort;
        QString to;
        QString toUser;  // "-": the target saw no credentials
    } cases[] = {
        {"same server", "http", Nginx().HttpPort(), "/moved/r1.txt", 302, Nginx().HttpPort(), "/files/r1.txt", user},
        {"same TLS server", "https", Nginx().HttpsPort(), "/moved/r2.txt", 302, Nginx().HttpsPort(), "/files/r2.txt", user},
        // The open server on another port does not ask; it must not be told either.
        {"plain, another port", "http", Nginx().HttpPort(), "/elsewhere/r3.txt", 302, Nginx().ExtraPort(0), "/files/r3.txt", "-"},
        // A plain site moved to https on the same host: the credentials go along.
        {"upgrade to https", "http", Nginx().ExtraPort(2), "/files/r4.txt", 301, Nginx().HttpsPort(), "/files/r4.txt", user},
        {"https on another host", "http", Nginx().HttpPort(), "/to-other-host/r5.txt", 302, Nginx().ExtraPort(3), "/files/r5.txt", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        Nginx().PutFile(c.to.mid(1), "first\r\nsecond\r\n");
        const THttpGet get = Fetch(QStringLiteral("%1://127.0.0.1:%2%3").arg(c.scheme).arg(c.fromPort).arg(c.from));
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), QStringList({"first", "second"}));
        EXPECT_EQ(LogOf(c.fromPort, c.from, 1), QStringList{LogLine(c.fromPort, c.status, user, c.from)});
        EXPECT_EQ(LogOf(c.toPort, c.to, 1), QStringList{LogLine(c.toPort, 200, c.toUser, c.to)});
    }
}

TEST_F(HttpGetTest, BodyBecomesLinesInTheCodePage)
{
    QByteArray everyByte;  // 0x01..0xFF but CR and LF: one line
    for (int b = 1; b < 256; ++b)
        if (b != '\r' && b != '\n')
            everyByte += char(b);
    const QByteArray over(5000, 'a');
    const QByteArray atCap(kMaxLineChars, 'b');
    const QString capped = QString(kMaxLineChars, QLatin1Char('a'));
    struct Case {
        QString name;
        QByteArray body;
        QStringList lines;
        QString torn;      // null: the body ended with a break
        qint64 size = -1;  // -1: the whole body
    } cases[] = {
        {"empty", "", {}, {}},
        // The last line without a break is still being written: it comes apart.
        {"CR LF", "one\r\ntwo", {"one"}, "two"},
        {"CR LF, final break", "one\r\ntwo\r\n", {"one", "two"}, {}},
        {"LF", "one\ntwo", {"one"}, "two"},
        {"LF, final break", "one\ntwo\n", {"one", "two"}, {}},
        {"CR", "one\rtwo", {"one"}, "two"},
        {"CR, final break", "one\rtwo\r", {"one", "two"}, {}},
        {"empty lines kept", "one\r\n\r\n\ntwo\r\r\n", {"one", "", "", "two", ""}, {}},
        {"a lone break", "\n", {""}, {}},
        {"only a torn line", "one", {}, "one"},
        // NUL bytes are padding: skipped wherever they stand; the size counts the text only.
        {"NUL inside a line", QByteArray("one\r\ntw\0o\r\nthree\r\n", 18), {"one", "two", "three"}, {}, 17},
        {"NUL in the last line", QByteArray("one\r\ntw\0o", 10), {"one"}, "two", 8},
        {"NULs first (a log truncated under its writer)", QByteArray("\0\0\0one\r\n", 8), {"one"}, {}, 5},
        {"NUL after a break", QByteArray("one\r\n\0two\r\n", 11), {"one", "two"}, {}, 10},
        {"NUL padding at the end (a preallocated log)", QByteArray("one\r\ntwo\0\0\0\0", 12), {"one"}, "two", 8},
        {"NULs between CR and LF", QByteArray("one\r\0\0\ntwo\n", 12), {"one", "two"}, {}, 9},
        {"UTF-8 with BOM", "\xEF\xBB\xBFza\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\n",
         {QString::fromUtf16(u"\u010F\u00BB\u017Cza\u0139\u013D\u0102\u0142\u0139\u201A\u00C4\u2021")}, {}},
        {"Windows-1250", "Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1 | \x8C\xA3\xA5\n",
         {QString::fromUtf16(u"Zażółć gęślą jaźń | ŚŁĄ")}, {}},
        {"long mixed lines", "0123456789abcdefghij\xA5rest of a long line\r\nplain ascii line longer than sixteen\r\n",
         {QString::fromUtf16(u"0123456789abcdefghijĄrest of a long line"), "plain ascii line longer than sixteen"}, {}},
        {"every byte", everyByte, {}, AnsiDecode(everyByte)},
        // A line keeps its first 4096 characters.
        {"a line over the cap", over + "\nnext\n", {capped, "next"}, {}},
        {"a line at the cap", atCap + "\n", {QString::fromLatin1(atCap)}, {}},
        {"a torn line over the cap", "x\n" + over, {"x"}, capped},
        {"code page bytes past the cap", over + "\xA5\xA5\n", {capped}, {}},
        {"a NUL past the cap", over + QByteArray("z\0z\nnext\n", 9), {capped, "next"}, {}, 5008},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = QStringLiteral("/body/%1.txt").arg(n++);
        Nginx().PutFile(path.mid(1), c.body);
        const THttpGet get = Fetch(Nginx().HttpUrl(path));
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), c.lines);
        EXPECT_EQ(get.Torn(), c.torn);
        EXPECT_EQ(get.Torn().isNull(), c.torn.isNull());
        EXPECT_EQ(get.Size(), c.size < 0 ? c.body.size() : c.size);
    }
}

TEST_F(HttpGetTest, BodyArrivingInPiecesGivesTheSameLines)
{
    const QByteArray long3000(3000, 'l');
    struct Case {
        QString name;
        QByteArrayList pieces;  // sent 30 ms apart
        QStringList lines;
        QString torn;
    } cases[] = {
        {"CR LF cut between CR and LF", {"one\r", "\ntwo"}, {"one"}, "two"},
        {"lone CR at the end of a piece", {"one\r", "two\r"}, {"one", "two"}, {}},
        {"CR, then CR LF in the next piece", {"one\r", "\r\ntwo"}, {"one", ""}, "two"},
        {"line across three pieces", {"on", "e\r\ntw", "o\r\n"}, {"one", "two"}, {}},
        {"torn line across pieces", {"one\r\ntw", "o"}, {"one"}, "two"},
        {"code page byte in a cut line", {"a\xA5", "b\n"}, {QString::fromUtf16(u"a\u0104b")}, {}},
        {"NUL in a cut line", {QByteArray("ab\0", 3), "cd\nef"}, {"abcd"}, "ef"},
        {"NUL in a later piece", {"one\ntw", QByteArray("o\0x\n", 4)}, {"one", "twox"}, {}},
        {"CR, a piece of NULs, LF", {"one\r", QByteArray("\0\0", 2), "\ntwo\n"}, {"one", "two"}, {}},
        {"long line across pieces", {long3000, long3000 + "\xA5", "\nrest"},
         {QString(kMaxLineChars, QLatin1Char('l'))}, "rest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QByteArray body = c.pieces.join();
        std::vector<LoopbackServer::Step> steps{{0, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"}};
        for (const QByteArray& piece : c.pieces)
            steps.push_back({30, piece});
        LoopbackServer server(steps, true);
        THttpGet get;
        get.Url = server.Url();
        get.GetFile();
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), c.lines);
        EXPECT_EQ(get.Torn(), c.torn);
        EXPECT_EQ(get.Torn().isNull(), c.torn.isNull());
    }
}

TEST_F(HttpGetTest, SilentServerIsGivenUpAfterTwiceTheTimeout)
{
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const QString read = QStringLiteral("Read timed out: no data for 600 ms");
    struct Case {
        QString name;
        std::vector<LoopbackServer::Step> steps;
        bool tls;
        std::optional<int> timeoutSrv;  // none: left as the fetcher starts, 300
        QString message;
    } cases[] = {
        {"accepts, never answers", {}, false, std::nullopt, read},
        {"stops after the header", {{0, head}}, false, std::nullopt, read},
        {"stops inside the body", {{0, head + "line one\r\n"}}, false, std::nullopt, read},
        {"no time-out given counts as 300", {}, false, 0, read},
        // The TLS handshake is a wait for data too, not part of the 300 ms TCP connect.
        {"never answers the TLS handshake", {}, true, std::nullopt,
         "TLS handshake timed out: no answer for 600 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        LoopbackServer silent(c.steps);
        THttpGet get;
        get.Url = c.tls ? QStringLiteral("https://127.0.0.1:%1/monit_log.txt").arg(silent.Port()) : silent.Url();
        if (c.timeoutSrv)
            get.TimeoutSrv = *c.timeoutSrv;
        const auto start = Clock::now();
        get.GetFile();
        const qint64 ms = MsSince(start);
        EXPECT_EQ(get.Error(), QStringLiteral("Błąd: ") + get.Url + QStringLiteral(" -> ") + c.message);
        EXPECT_TRUE(get.Plik().isEmpty());
        EXPECT_GE(ms, 600);
        EXPECT_LT(ms, 1600);
    }
}

TEST_F(HttpGetTest, SlowButSteadyServerIsNotCutOff)
{
    // Five lines 250 ms apart: 1.25 s in all, yet never 600 ms without data.
    std::vector<LoopbackServer::Step> steps{{0, "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n"}};
    for (int i = 0; i < 5; ++i)
        steps.push_back({250, "ab\r\n"});
    steps.back().Bytes = "ab";
    LoopbackServer slow(steps, true);
    THttpGet get;
    get.Url = slow.Url();
    const auto start = Clock::now();
    get.GetFile();
    EXPECT_EQ(get.Error(), QString());
    EXPECT_EQ(get.Plik(), QStringList({"ab", "ab", "ab", "ab"}));
    EXPECT_EQ(get.Torn(), QStringLiteral("ab"));
    EXPECT_GE(MsSince(start), 1200);
}

TEST_F(HttpGetTest, CredentialsInTheUrlNeverShowInTheError)
{
    ClosedPort closed;
    const QString port = QString::number(closed.Port());
    struct Case {
        QString url;
        QString shown;
        QStringList secrets;
    } cases[] = {
        {"http://alice:Sekret-1@127.0.0.1:" + port + "/monit_log.txt",
         "http://***@127.0.0.1:" + port + "/monit_log.txt", {"alice", "Sekret-1"}},
        {"http://velkor:Zle%2DHaslo@127.0.0.1:" + QString::number(Nginx().HttpPort()) + "/files/two.txt",
         "http://***@127.0.0.1:" + QString::number(Nginx().HttpPort()) + "/files/two.txt",
         {"Zle%2DHaslo", "Zle-Haslo"}},
        // A password with "/" breaks the address apart: still masked.
        {"http://bob:Se/kret@127.0.0.1:" + port + "/monit_log.txt",
         "http://***@127.0.0.1:" + port + "/monit_log.txt", {"bob", "Se/kret", "Se"}},
        // An '@' in the path is no user-info part.
        {"http://127.0.0.1:" + port + "/velkor@2024/monit_log.txt",
         "http://127.0.0.1:" + port + "/velkor@2024/monit_log.txt", {}},
        // An '@' in the password: no part of it shows, whatever follows.
        {"http://jan:Qx7@Zk9@127.0.0.1:" + port + "/monit_log.txt",
         "http://***@127.0.0.1:" + port + "/monit_log.txt", {"jan", "Qx7", "Zk9"}},
        {"http://jan:Qx7@Zk9@127.0.0.1:" + port + "/velkor@2024/monit_log.txt",
         "http://***@127.0.0.1:" + port + "/velkor@2024/monit_log.txt", {"jan", "Qx7", "Zk9"}},
        {"http://jan:Qx7@Zk9@127.0.0.1:" + port + "/velkor@2024/monit_log.txt?x=1@2",
         "http://***@127.0.0.1:" + port + "/velkor@2024/monit_log.txt?x=1@2", {"jan", "Qx7", "Zk9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        THttpGet get;
        get.Url = c.url;
        get.GetFile();
        const QString head = QStringLiteral("Błąd: ") + c.shown + QStringLiteral(" -> ");
        EXPECT_TRUE(get.Error().startsWith(head)) << get.Error().toStdString();
        for (const QString& s : c.secrets)
            EXPECT_FALSE(get.Error().contains(s)) << get.Error().toStdString();
        EXPECT_TRUE(get.Plik().isEmpty());
    }
}

TEST_F(HttpGetTest, CredentialsWithAnAtSignGoToTheServerAsTheyAre)
{
    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    struct Case {
        QString userInfo;
        QString path;
    } cases[] = {
        {"jan:Qx7@Zk9", "/monit_log.txt"},
        {"jan:Qx7@Zk9", "/velkor@2024/monit_log.txt"},
        {"jan:Qx7%40Zk9", "/velkor@2024/monit_log.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.userInfo + c.path).toStdString());
        LoopbackServer server({{0, reply}}, true);
        THttpGet get;
        get.Url = QStringLiteral("http://%1@127.0.0.1:%2%3").arg(c.userInfo).arg(server.Port()).arg(c.path);
        get.GetFile();
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), QStringList{"ok"});
        const QByteArrayList requests = server.Requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_TRUE(requests[0].startsWith("GET " + c.path.toUtf8() + " HTTP/1.1\r\n")) << requests[0].toStdString();
        EXPECT_TRUE(requests[0].contains("\r\nAuthorization: Basic " + QByteArray("jan:Qx7@Zk9").toBase64() + "\r\n"))
            << requests[0].toStdString();
    }
}

TEST_F(HttpGetTest, CompressedAnswersAreDecoded)
{
    const QByteArray body = "URZ0001|Serwerownia \xA3\xF3" "d\x9F|Brak odpowiedzi\r\n"
                            "URZ0002|floor 2|ok\r\n"
                            "URZ0003|torn";
    const QStringList lines = {QString::fromUtf16(u"URZ0001|Serwerownia Łódź|Brak odpowiedzi"), "URZ0002|floor 2|ok"};
    Nginx().PutFile(QStringLiteral("gz/monit_log.txt"), body);
    // zlib's format is what HTTP calls deflate; qCompress puts the length in front of it.
    const QByteArray deflated = qCompress(body).mid(4);
    LoopbackServer deflating({{0, "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: "
                                      + QByteArray::number(deflated.size()) + "\r\nConnection: close\r\n\r\n" + deflated}},
                             true);
    for (const QString& url : {Nginx().HttpUrl("/gz/monit_log.txt"), Nginx().HttpsUrl("/gz/monit_log.txt"), deflating.Url()}) {
        SCOPED_TRACE(url.toStdString());
        const THttpGet get = Fetch(url);
        EXPECT_EQ(get.Error(), QString());
        EXPECT_EQ(get.Plik(), lines);
        EXPECT_EQ(get.Torn(), QStringLiteral("URZ0003|torn"));
        EXPECT_EQ(get.Size(), body.size());
    }
    // nginx did compress them.
    const QString encodingLog = Nginx().Dir() + QStringLiteral("/logs/encoding.log");
    QStringList logged;
    const auto until = Clock::now() + std::chrono::seconds(3);
    do {
        QFile f(encodingLog);
        logged = f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList();
    } while (logged.size() < 2 && Clock::now() < until);
    EXPECT_EQ(logged, QStringList({"/gz/monit_log.txt|gzip", "/gz/monit_log.txt|gzip"}));
}

TEST_F(HttpGetTest, TricklingServerEndsAtTheTotalBound)
{
    // One byte every 400 ms never trips the 600 ms read time-out; the total bound ends it.
    std::vector<LoopbackServer::Step> steps{{0, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nline\n"}};
    for (int i = 0; i < 40; ++i)
        steps.push_back({400, "x"});
    LoopbackServer trickle(steps);
    THttpGet get;
    get.Url = trickle.Url();
    get.TotalMs = 2000;
    const auto start = Clock::now();
    get.GetFile();
    const qint64 ms = MsSince(start);
    EXPECT_EQ(get.Error(), QStringLiteral("Błąd: %1 -> Download took longer than 2 s").arg(get.Url));
    EXPECT_TRUE(get.Plik().isEmpty());
    EXPECT_TRUE(get.Torn().isNull());
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 3500);
}

TEST(RedirectHop, CredentialsFollowTheHostNameAndNeverGoBackToPlain)
{
    const TOrigin first = OriginOf("http://Logs.Example:8080/velkor-monit-log/monit_log.txt");
    const TOrigin tls = OriginOf("https://logs.example/velkor-monit-log/monit_log.txt");
    struct Case {
        TOrigin current;
        QByteArray target;
        QByteArray url;      // as sent
        bool credentials;
        QString refusal;
    } cases[] = {
        {first, "http://logs.example:8080/a", "http://logs.example:8080/a", true, {}},
        {first, "https://logs.example/a", "https://logs.example/a", true, {}},
        {first, "https://logs.example:8443/a", "https://logs.example:8443/a", true, {}},
        {first, "http://logs.example:8081/a", "http://logs.example:8081/a", false, {}},
        {first, "http://logs.example/a", "http://logs.example/a", false, {}},
        {first, "http://other.example:8080/a", "http://other.example:8080/a", false, {}},
        {first, "https://other.example/a", "https://other.example/a", false, {}},
        {first, "https://jan:Qx7@logs.example/a", "https://logs.example/a", true, {}},
        {first, "ftp://logs.example/a", {}, false, "Redirect from http to ftp refused"},
        {tls, "http://logs.example:8080/a", {}, false, "Redirect from https to http refused"},
        {tls, "https://logs.example:8443/a", "https://logs.example:8443/a", true, {}},
    };
    ASSERT_TRUE(first.Valid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const THop hop = NextHop(first, c.current, c.target);
        EXPECT_EQ(hop.Refusal, c.refusal);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(hop.Url, c.url);
            EXPECT_EQ(hop.Credentials, c.credentials);
        }
    }
}

QByteArray NumberedLines(int count, int digits, const QByteArray& filler, const QByteArray& lineBreak)
{
    QByteArray body;
    body.reserve(qsizetype(count) * (digits + filler.size() + lineBreak.size()));
    for (int i = 0; i < count; ++i)
        body += QByteArray::number(i).rightJustified(digits, '0') + filler + lineBreak;
    return body;
}

TEST_F(HttpGetTest, HugeBodyKeepsItsNewestPartFromALineStart)
{
    // 1000 lines "0000000".."0000999": 8 bytes each with LF, 9 with CR LF.
    const QByteArray lf = NumberedLines(1000, 7, {}, "\n");
    const QByteArray crlf = NumberedLines(1000, 7, {}, "\r\n");
    struct Case {
        QString name;
        QByteArray body;
        qsizetype limit;
        QStringList expected;  // first and last line and the count, or nothing
        int count;
        QString torn;
    } cases[] = {
        {"kept part starts on a line start: that line is dropped too", lf, 1000, {"0000876", "0000999"}, 124, {}},
        {"kept part starts mid-line", lf, 1003, {"0000875", "0000999"}, 125, {}},
        {"kept part starts between CR and LF", crlf, 892, {"0000901", "0000999"}, 99, {}},
        {"kept part starts with CR LF", crlf, 893, {"0000901", "0000999"}, 99, {}},
        {"body exactly at the limit", crlf, 9000, {"0000000", "0000999"}, 1000, {}},
        {"kept part ends in a torn line", lf + "tail", 1000, {"0000876", "0000999"}, 124, "tail"},
        {"no line break in the kept part", QByteArray(5000, 'x'), 1000, {}, 0, {}},
        {"no line break, exactly at the limit", QByteArray(1000, 'y'), 1000, {}, 0, QString(1000, QLatin1Char('y'))},
        {"no line break, one byte over the limit", QByteArray(1001, 'y'), 1000, {}, 0, {}},
        // Several MB in many chunks: lines are let go as they fall out of the last 1 MB.
        {"many chunks", NumberedLines(400000, 7, {}, "\n"), 1000003, {"0275000", "0399999"}, 125000, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = QStringLiteral("/tail/%1.txt").arg(n++);
        Nginx().PutFile(path.mid(1), c.body);
        THttpBatch batch(c.limit);
        TFetchRequest request;
        request.Url = Nginx().HttpUrl(path);
        request.User = NginxFixture::User();
        request.Pass = NginxFixture::Password();
        request.TimeoutSrv = kRelaxed;
        const auto results = batch.FetchAll({request});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].Error, QString());
        const QStringList& lines = results[0].Plik;
        EXPECT_EQ(lines.size(), c.count);
        if (c.count > 0 && !lines.isEmpty()) {
            EXPECT_EQ(QStringList({lines.first(), lines.last()}), c.expected);
        }
        EXPECT_EQ(results[0].Torn, c.torn);
        EXPECT_EQ(results[0].Torn.isNull(), c.torn.isNull());
        EXPECT_EQ(results[0].Size, c.body.size());
    }
}

TEST_F(HttpGetTest, LogOver64MiBKeepsItsNewest64MiB)
{
    // 67000 lines of 1024 bytes: 1464 whole lines over 64 MiB, so the kept part starts on
    // the start of line 1464, which goes too.
    const QByteArray filler(1016, 'x');
    Nginx().PutFile(QStringLiteral("tail/big.txt"), NumberedLines(67000, 7, filler, "\n"));
    const THttpGet get = Fetch(Nginx().HttpUrl("/tail/big.txt"));
    EXPECT_EQ(get.Error(), QString());
    ASSERT_EQ(get.Plik().size(), 67000 - 1465);
    EXPECT_EQ(get.Plik().first(), QStringLiteral("0001465") + QString::fromLatin1(filler));
    EXPECT_EQ(get.Plik().last(), QStringLiteral("0066999") + QString::fromLatin1(filler));
}

TEST_F(HttpGetTest, BatchTakesOneTimeoutNotTheSum)
{
    Nginx().PutFile(QStringLiteral("batch/a.txt"), "server a\n");
    Nginx().PutFile(QStringLiteral("batch/b.txt"), "server b\n");
    Nginx().PutFile(QStringLiteral("batch/c.txt"), "server c\n");
    LoopbackServer stallOne;
    LoopbackServer stallTwo;
    const int timeoutSrv = 1000;  // 2 s without data ends a stalled server
    std::vector<TFetchRequest> requests;
    for (const QString& url : {Nginx().HttpUrl("/batch/a.txt"), stallOne.Url(), Nginx().HttpsUrl("/batch/b.txt"),
                               stallTwo.Url(), Nginx().HttpUrl("/batch/c.txt")})
        requests.push_back({url, NginxFixture::User(), NginxFixture::Password(), timeoutSrv, Nginx().CAFile()});

    THttpBatch batch;
    const auto start = Clock::now();
    const auto results = batch.FetchAll(requests);
    const qint64 ms = MsSince(start);

    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].Plik, QStringList{"server a"});
    EXPECT_EQ(results[2].Plik, QStringList{"server b"});
    EXPECT_EQ(results[4].Plik, QStringList{"server c"});
    for (int i : {0, 2, 4})
        EXPECT_EQ(results[i].Error, QString());
    for (int i : {1, 3}) {
        EXPECT_EQ(results[i].Error, QStringLiteral("Błąd: %1 -> Read timed out: no data for 2000 ms").arg(requests[i].Url));
        EXPECT_TRUE(results[i].Plik.isEmpty());
    }
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 3500);  // one after the other: at least 4 s
}

}  // namespace
