// How the cycle connects: the proxy each request goes through (none, the environment's, an
// address of the settings), a server's pinned key and client certificate, and a pinned key that
// no longer matches.

#include "Error.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"
#include "MonitorFixture.h"
#include "Proxy.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace monitor_fixture;

// Checks proxy choice and per-server credentials at two levels. Two table tests call
// ProxyZSrodowiska and BladAdresuProxy directly; the others run a whole monitor cycle through the
// Cykl fixture with a fake clock, view and fetcher. Settings go into the ini first, then the
// servers are loaded, the fetcher gets its canned answer and Monitoruj runs. The result is read
// from the request the fetcher recorded, or from the event pane and the last report.
TEST(Polaczenia, TheEnvironmentsProxyIsTheOneCurlWouldTake)
{
    using Env = std::map<QByteArray, QString>;
    struct Case {
        const char* what;
        QString url;
        Env env;
        QString proxy;
    } cases[] = {
        {"nothing set", "https://alfa.firma.pl/x", {}, ""},
        {"https_proxy for https", "https://alfa.firma.pl/x", {{"https_proxy", "http://p:3128"}, {"http_proxy", "http://q:1"}},
         "http://p:3128"},
        {"HTTPS_PROXY when the lower case is not set", "https://alfa/x", {{"HTTPS_PROXY", "p:8080"}}, "http://p:8080"},
        {"http_proxy for http", "http://alfa/x", {{"http_proxy", "http://q:1"}, {"https_proxy", "http://p:1"}}, "http://q:1"},
        // A web server's CGI may set HTTP_PROXY from a request's Proxy header.
        {"never HTTP_PROXY", "http://alfa/x", {{"HTTP_PROXY", "http://zly:1"}}, ""},
        {"all_proxy as the last word", "http://alfa/x", {{"all_proxy", "http://w:2"}}, "http://w:2"},
        {"no_proxy names the host", "https://alfa.firma.pl/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "localhost,alfa.firma.pl"}},
         ""},
        {"no_proxy names its domain", "https://alfa.firma.pl/x", {{"https_proxy", "http://p:1"}, {"no_proxy", ".firma.pl"}}, ""},
        {"a domain without its dot", "https://alfa.firma.pl/x", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "firma.pl"}}, ""},
        {"a name that only ends alike", "https://alfafirma.pl/x", {{"https_proxy", "http://p:1"}, {"no_proxy", "firma.pl"}},
         "http://p:1"},
        {"an address with a port", "http://10.0.0.5:8080/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.5:9999"}}, ""},
        {"everything", "http://alfa/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, ""},
        {"another address", "http://10.0.0.6/x", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.5 , localhost"}},
         "http://p:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lookup is passed in, so these rows never touch the real process environment. Names
        // are matched by case: a row that sets only HTTPS_PROXY gives an empty string when
        // https_proxy is asked for.
        const QString got = ProxyZSrodowiska(c.url, [&](const char* name) {
            const auto it = c.env.find(QByteArray(name));
            return it == c.env.end() ? QString() : it->second;
        });
        EXPECT_EQ(got, c.proxy);
    }
}

TEST(Polaczenia, AProxyAddressMustBeAPlainHttpOne)
{
    struct Case {
        QString typed;
        bool ok;
    } cases[] = {
        {"http://proxy.firma.pl:3128", true}, {"10.0.0.5:8080", true}, {"http://u:p@proxy:1", true},
        {"", false}, {"https://proxy:1", false}, {"socks5://proxy:1", false}, {"a b:1", false}, {"proxy:1\r\nX: y", false},
        {"http://", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        EXPECT_EQ(BladAdresuProxy(c.typed).isEmpty(), c.ok) << BladAdresuProxy(c.typed).toStdString();
    }
}

class Cykl : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Members are built in the order they are declared: the ini needs the directory's path, and
    // mon takes the ini, clock, view and fetcher, so it has to stay below them.
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 18, 9, 0, 0)};
    FakeView view;
    FakeFetcher fetcher;
    // Scrambled values carry a mark, so a value used without unscrambling shows.
    TMonitor mon{ini, clock, view, fetcher, [](const QString& s) {
                     // An empty string has no mark either, so unscrambling one throws as well.
                     // "S:tajne" comes out as "tajne".
                     if (!s.startsWith("S:"))
                         throw TError("not scrambled");
                     return s.mid(2);
                 }};
    // The address the monitor is expected to build from the IP and SSL keys written in SetUp. The
    // fetcher's answers are filed under it, so it must change together with those keys.
    const QString url = "https://192.0.2.1/velkor-monit-log/monit_log.txt";

    void SetUp() override
    {
        ini.WriteKey("1", "Nazwa", "Alfa");
        ini.WriteKey("1", "IP", "192.0.2.1");
        ini.WriteKey("1", "SSL", "1");
        ini.WriteKey("1", "Login", "admin");
        ini.WriteKey("1", "Haslo", "S:tajne");
    }
    // Runs one cycle and returns the request it sent. Keys must be written before the call,
    // because the servers are loaded here.
    const TFetchRequest& Request()
    {
        mon.WczytajDaneSerwerow();
        fetcher.SetLines(url, {});
        mon.Monitoruj();
        EXPECT_FALSE(fetcher.batches.empty());
        // Static, because a reference to it is returned. It stands in when the cycle sent nothing,
        // so the caller's checks fail instead of reading from an empty list.
        static const TFetchRequest none;
        if (fetcher.batches.empty() || fetcher.batches.back().empty())
            return none;
        // SetUp configures a single server, so the front of the newest batch is its request.
        return fetcher.batches.back().front();
    }
};

TEST_F(Cykl, WithoutTheNewKeysARequestIsAsBefore)
{
    qputenv("https_proxy", "http://127.0.0.1:9");
    const TFetchRequest r = Request();
    // The environment belongs to the whole process, so the variable is removed before the checks
    // and cannot reach later tests.
    qunsetenv("https_proxy");
    EXPECT_EQ(r.Url, url);
    EXPECT_EQ(r.Pass, "tajne");
    EXPECT_TRUE(r.Proxy.isEmpty()) << "no proxy unless the settings say so, whatever the environment";
    EXPECT_TRUE(r.Pin.isEmpty());
    EXPECT_TRUE(r.ClientCert.isEmpty());
    EXPECT_TRUE(r.ClientCertPass.isEmpty());
}

TEST_F(Cykl, TheServersPinAndClientCertificateGoWithItsRequest)
{
    // A SHA-256 digest is 32 bytes, which is 44 characters in base64: 43 and one "=" of padding.
    const QString pin = "sha256//" + QString(43, u'A') + "=";
    ini.WriteKey("1", "Pin", pin);
    ini.WriteKey("1", "CertKlienta", "/etc/velkor/klient.p12");
    ini.WriteKey("1", "HasloCertKlienta", "S:haslo-certyfikatu");
    const TFetchRequest r = Request();
    EXPECT_EQ(r.Pin, pin);
    EXPECT_EQ(r.ClientCert, "/etc/velkor/klient.p12");
    EXPECT_EQ(r.ClientCertPass, "haslo-certyfikatu");
}

TEST_F(Cykl, TheProxySettingDecidesEveryRequestsProxy)
{
    // The login and password are written for every row but expected only in mode 2, so the other
    // modes must not send them along.
    struct Case {
        const char* what;
        QString mode;
        QString address;
        QString env;  // https_proxy
        QString proxy, user, pass;
    } cases[] = {
        {"none", "0", "http://p:1", "http://e:2", "", "", ""},
        {"an unknown mode is none", "7", "http://p:1", "http://e:2", "", "", ""},
        {"the environment's", "1", "http://p:1", "http://e:2", "http://e:2", "", ""},
        {"the environment's, naming none", "1", "http://p:1", "", "", "", ""},
        {"an address", "2", "proxy.firma.pl:3128", "http://e:2", "http://proxy.firma.pl:3128", "jan", "haslo-proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ini.WriteKey("0", "Proxy", c.mode);
        ini.WriteKey("0", "ProxyAdres", c.address);
        ini.WriteKey("0", "ProxyLogin", "jan");
        ini.WriteKey("0", "ProxyHaslo", "S:haslo-proxy");
        // An empty env means the variable is not set at all, rather than set to nothing.
        if (c.env.isEmpty())
            qunsetenv("https_proxy");
        else
            qputenv("https_proxy", c.env.toUtf8());
        clock.advanceMinutes(1);
        const TFetchRequest r = Request();
        qunsetenv("https_proxy");
        EXPECT_EQ(r.Proxy, c.proxy);
        EXPECT_EQ(r.ProxyUser, c.user);
        EXPECT_EQ(r.ProxyPass, c.pass);
    }
}

TEST_F(Cykl, AProxyAddressThatCannotBeUsedIsAnErrorLineNotAWayAround)
{
    ini.WriteKey("0", "Proxy", "2");
    ini.WriteKey("0", "ProxyAdres", "https://proxy:1");
    mon.WczytajDaneSerwerow();
    fetcher.SetLines(url, {});
    mon.Monitoruj();
    // No batch and an empty batch both count as nothing sent. Request() would not do here, since
    // it expects a batch.
    EXPECT_TRUE(fetcher.batches.empty() || fetcher.batches.back().empty()) << "no request goes around the proxy";
    ASSERT_FALSE(view.pane.isEmpty());
    EXPECT_TRUE(view.pane.join('\n').contains("ProxyAdres: Adres proxy musi mieć postać http://host:port."))
        << view.pane.join('\n').toStdString();
}

TEST_F(Cykl, AChangedKeyIsTheServersErrorLineAndMarkedInTheReport)
{
    mon.WczytajDaneSerwerow();
    // The failure between the two mismatches shows that the mark belongs to the latest cycle and
    // does not stick.
    struct Step {
        const char* what;
        TFetchFault fault;
        bool marked;
    } steps[] = {{"the key changed", TFetchFault::PinMismatch, true},
                 {"another failure", TFetchFault::Refused, false},
                 {"the key changed again", TFetchFault::PinMismatch, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock.advanceMinutes(1);
        // All the steps share the same error text and differ only in Fault, so the mark can come
        // only from the fault.
        TFetchResult r = TFetchResult::Failure("Błąd: " + url + " -> something");
        r.Fault = s.fault;
        fetcher.answers[url] = r;
        // Emptied so that the error line found below was written by this step's cycle.
        view.pane.clear();
        mon.Monitoruj();
        EXPECT_TRUE(view.pane.join('\n').contains("Błąd: " + url + " -> something"));
        bool marked = false;
        // A report without an entry for slot 1 counts as not marked.
        for (const TRaportSerwera& x : mon.OstatniRaport())
            marked = marked || (x.Slot == 1 && x.ZmianaCertyfikatu);
        EXPECT_EQ(marked, s.marked);
    }
}

}  // namespace
