/*
 * Makes keys and certificates with openssl in a temporary folder, starts an nginx whose extra
 * server blocks name those files, and downloads small logs from it through THttpBatch. The
 * certificates have to exist before nginx starts and outlive it, so the suite builds both once, in
 * that order, and drops them in reverse. Each download gets a path of its own, so the access log
 * can be searched for exactly the requests it caused. A refusal is proved from both ends: by the
 * fault, text and peer certificate in the result, and by a log that holds no line for that path.
 * Expected pins, fingerprints and dates come from openssl, so the code under test is not measured
 * against itself.
 */
#include "Certyfikat.h"
#include "FetchExpect.h"
#include "HttpGet.h"
#include "NginxFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

// Trust on first use (a pinned server key) and client certificates, against a private nginx
// and certificates made with openssl for the run.
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRelaxed = 2000;  // TimeoutSrv: these downloads are not about time-outs

// The last field of an expected access log line. It is compared literally, so it has to equal what
// the downloads send character for character, with no closing bracket at the end.
const QString kUserAgent = QStringLiteral("Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1");
// Two lines with CR LF. The tests expect the list "alfa", "beta", so line ends must be stripped
// and the final CR LF must not add an empty third entry.
const QByteArray kLog = "alfa\r\nbeta\r\n";

// Passphrases of the client's key: in the PEM file and in the PKCS#12 file.
const QString kKeyPass = QStringLiteral("Klucz#PEM-7 x");
// The two passphrases differ, so each serves as the wrong one for the other's file. A space, '#',
// '%' and a letter outside ASCII make their percent-encoded forms differ from the plain ones,
// which gives ExpectNoSecrets two distinct texts to look for.
const QString kP12Pass = QStringLiteral("Has\u0142o klienta %12");

void WriteFile(const QString& path, const QByteArray& bytes)
{
    // The QFile is flushed and closed when it leaves scope, so an openssl process started after
    // this function returns reads the complete file.
    QFile f(path);
    // A short write counts as a failure too. Throwing suits the constructor of Certs, where no
    // test is running yet; SetUpTestSuite catches it and keeps the text.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    // An empty file is no error here and gives an empty array; only a file that cannot be opened
    // throws.
    return f.readAll();
}

// The certificates of these tests, made before nginx starts (its server blocks name them).
// Server side, each for IP:127.0.0.1 unless said otherwise:
//   self:      self-signed, an authority's extensions (what `openssl req -x509` makes)
//   rekey:     self-signed, a plain leaf with another key
//   elsewhere: self-signed for DNS:elsewhere.invalid only
// Client side, under clientca: klient (.crt, .key; .pem both; -enc.pem with an encrypted key;
// .p12), obcy.pem (klient's certificate with another key), stary.pem (expired in 2021),
// junk.p12 (no PKCS#12 at all).
class Certs {
public:
    Certs()
    {
        // dir_ is constructed before this body runs, so an exception from a later step still
        // removes the folder with whatever was made so far.
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
        // Each extensions text ends with a line feed, because SelfSigned puts its own
        // extendedKeyUsage line directly behind it. Without that the two settings would run
        // together on one line.
        SelfSigned(QStringLiteral("self"), QStringLiteral("Serwer \u0141\u00f3d\u017a 127.0.0.1"),
                   QStringLiteral("basicConstraints = critical,CA:TRUE\n"
                                  "keyUsage = critical,digitalSignature,keyCertSign\n"
                                  "subjectKeyIdentifier = hash\n"),
                   QStringLiteral("IP:127.0.0.1"));
        SelfSigned(QStringLiteral("rekey"), QStringLiteral("Serwer 127.0.0.1 nowy klucz"),
                   QStringLiteral("basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"),
                   QStringLiteral("IP:127.0.0.1"));
        SelfSigned(QStringLiteral("elsewhere"), QStringLiteral("elsewhere.invalid"),
                   QStringLiteral("basicConstraints = critical,CA:TRUE\n"
                                  "keyUsage = critical,digitalSignature,keyCertSign\n"),
                   QStringLiteral("DNS:elsewhere.invalid"));
        // Independent of the server certificates above, but it has to be done before the
        // constructor returns, since nginx is pointed at clientca.crt.
        ClientSide();
    }

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

    // "sha256//<base64>" of a certificate's public key, the way openssl's tools get it.
    QString PinOf(const QString& crt) const
    {
        // The steps go from certificate to PEM public key, to its DER form, to a raw 32-byte
        // digest, to base64 on one line. 32 bytes give 44 characters, so with the 8 of "sha256//"
        // a pin is 52 long. The intermediate files have fixed names and are overwritten by the
        // next call, so calls must not overlap. The certificate may be given by absolute path, as
        // the tests do for nginx's own.
        Openssl({"x509", "-in", crt, "-pubkey", "-noout", "-out", "pin.pub"});
        Openssl({"pkey", "-pubin", "-in", "pin.pub", "-outform", "der", "-out", "pin.spki"});
        Openssl({"dgst", "-sha256", "-binary", "-out", "pin.sha", "pin.spki"});
        Openssl({"base64", "-A", "-in", "pin.sha", "-out", "pin.b64"});
        return QStringLiteral("sha256//") + QString::fromLatin1(ReadFile(Path("pin.b64")).trimmed());
    }

    QByteArray DerOf(const QString& crt) const
    {
        // The tests compare this byte for byte with PeerCert, so it is the bare DER encoding
        // without PEM armour. cert.der is reused by each call and read back at once.
        Openssl({"x509", "-in", crt, "-outform", "der", "-out", "cert.der"});
        return ReadFile(Path("cert.der"));
    }

    // The SHA-256 fingerprint as openssl prints it ("AB:CD:...").
    QString FingerprintOf(const QString& crt) const
    {
        Openssl({"x509", "-in", crt, "-noout", "-fingerprint", "-sha256", "-out", "fp.txt"});
        // openssl prints a label, '=' and then the fingerprint; section 1 keeps what follows the
        // first '='.
        return QString::fromLatin1(ReadFile(Path("fp.txt")).trimmed()).section(QLatin1Char('='), 1);
    }

    // notBefore and notAfter as openssl reads them.
    std::pair<QDateTime, QDateTime> DatesOf(const QString& crt) const
    {
        Openssl({"x509", "-in", crt, "-noout", "-dateopt", "iso_8601", "-startdate", "-enddate", "-out",
                 "dates.txt"});
        // Both stay invalid if openssl's output lacks the line or the date cannot be parsed, which
        // is why the callers check isValid() before they use them.
        QDateTime from, to;
        for (const QByteArray& line : ReadFile(Path("dates.txt")).split('\n')) {
            // Turns "notAfter=2021-01-01 00:00:00Z" into "2021-01-01T00:00:00Z", which Qt::ISODate
            // reads as UTC. The empty piece after the last line feed has no '=', so indexOf gives
            // -1 and mid(0) an empty value; it then matches neither prefix.
            const QString value = QString::fromLatin1(line.mid(line.indexOf('=') + 1)).replace(u' ', u'T');
            if (line.startsWith("notBefore="))
                from = QDateTime::fromString(value, Qt::ISODate);
            else if (line.startsWith("notAfter="))
                to = QDateTime::fromString(value, Qt::ISODate);
        }
        return {from, to};
    }

private:
    // The folder goes along with each command, which lets the callers use bare file names in the
    // arguments and read the results back through Path().
    void Openssl(const QStringList& args) const { NginxFixture::Run(QStringLiteral("openssl"), args, dir_.path()); }

    void Concat(const QString& out, const QStringList& parts) const
    {
        // The parts are joined in the order given: the PEM files made here hold the certificate
        // first and its key after it.
        QByteArray bytes;
        for (const QString& p : parts)
            bytes += ReadFile(Path(p));
        WriteFile(Path(out), bytes);
    }

    void NewKey(const QString& name) const
    {
        // An unencrypted P-256 key, fresh for each run. Pins therefore change from run to run and
        // have to be computed with PinOf, not written down as constants.
        Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"});
    }

    void SelfSigned(const QString& name, const QString& cn, const QString& extensions, const QString& altName) const
    {
        // The three-argument arg() fills its places in one pass, so a percent sign inside a value
        // would not be taken for another place. The file is written as UTF-8 and says so with utf8
        // = yes; without both, the Polish letters of the names would not arrive intact in the
        // certificate.
        WriteFile(Path(name + ".cnf"),
                  QStringLiteral("[req]\ndistinguished_name = dn\nprompt = no\nutf8 = yes\nstring_mask = utf8only\n"
                                 "[dn]\nCN = %1\nO = Velkor Pr\u00f3ba\n"
                                 "[ext]\n%2extendedKeyUsage = serverAuth\nsubjectAltName = %3\n")
                      .arg(cn, extensions, altName)
                      .toUtf8());
        // The key comes first because the request below signs with it. The certificate is valid
        // from now for two days, enough for a run that crosses midnight.
        NewKey(name);
        Openssl({"req", "-x509", "-config", name + ".cnf", "-extensions", "ext", "-key", name + ".key", "-out",
                 name + ".crt", "-days", "2"});
    }

    // A certificate of the client authority; start and end as openssl ca takes them, or 2 days
    // from now.
    void ClientCert(const QString& name, const QString& start = {}, const QString& end = {}) const
    {
        // Works only after ClientSide has made the authority's key and certificate, ca.cnf,
        // index.txt, the serial file and the issued folder, as openssl ca uses them all.
        NewKey(name);
        // The subject is the common name alone, which is what lets a later test expect exactly
        // "CN=klient".
        Openssl({"req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out", name + ".csr"});
        // -batch keeps openssl from asking for confirmation on a terminal, which would hang the
        // run.
        QStringList args = {"ca", "-batch", "-notext", "-config", "ca.cnf", "-cert", "clientca.crt", "-keyfile",
                            "clientca.key", "-in", name + ".csr", "-out", name + ".crt"};
        // Only start is looked at, so a caller that gives a start must give an end as well.
        if (start.isEmpty())
            args << "-days" << "2";
        else
            args << "-startdate" << start << "-enddate" << end;
        Openssl(args);
    }

    void ClientSide() const
    {
        // An authority of its own for clients. Only the PORT3 block names it, and it signs none of
        // the server certificates.
        WriteFile(Path("clientca.cnf"),
                  "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Velkor Client CA\n"
                  "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n");
        NewKey(QStringLiteral("clientca"));
        Openssl({"req", "-x509", "-config", "clientca.cnf", "-extensions", "ext", "-key", "clientca.key", "-out",
                 "clientca.crt", "-days", "2"});
        // The policy demands a common name and nothing else, in line with the requests ClientCert
        // makes. The leaf section marks what is issued as an end certificate for client
        // authentication, not as another authority.
        WriteFile(Path("ca.cnf"),
                  "[ca]\ndefault_ca = own\n"
                  "[own]\ndatabase = index.txt\nnew_certs_dir = issued\nserial = serial\ndefault_md = sha256\n"
                  "policy = any\nunique_subject = no\nx509_extensions = leaf\n"
                  "[any]\ncommonName = supplied\n"
                  "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                  "extendedKeyUsage = clientAuth\n");
        // openssl ca stops if its database or serial file is missing, even for the first
        // certificate. An empty database is a valid start. The serial is hexadecimal and counts
        // up: klient gets 1000 and stary 1001.
        WriteFile(Path("index.txt"), {});
        WriteFile(Path("serial"), "1000\n");
        // openssl ca puts a copy of each issued certificate here and does not make the folder
        // itself.
        if (!QDir(dir_.path()).mkpath(QStringLiteral("issued")))
            throw std::runtime_error("cannot make a folder");

        // Has to come first: the PEM, encrypted and PKCS#12 variants, and also obcy.pem, are built
        // from klient.crt.
        ClientCert(QStringLiteral("klient"));
        Concat(QStringLiteral("klient.pem"), {"klient.crt", "klient.key"});
        // The same key in encrypted form, so klient.pem and klient-enc.pem differ only in whether
        // a passphrase is needed.
        Openssl({"pkey", "-in", "klient.key", "-aes256", "-passout", "pass:" + kKeyPass, "-out", "klient-enc.key"});
        Concat(QStringLiteral("klient-enc.pem"), {"klient.crt", "klient-enc.key"});
        Openssl({"pkcs12", "-export", "-in", "klient.crt", "-inkey", "klient.key", "-out", "klient.p12", "-passout",
                 "pass:" + kP12Pass});
        // This key gets no certificate of its own. Paired with klient.crt below, it gives a file
        // whose two halves are each readable but do not belong together.
        NewKey(QStringLiteral("obcy"));
        Concat(QStringLiteral("obcy.pem"), {"klient.crt", "obcy.key"});
        // openssl ca takes explicit dates in the past, which is how an expired certificate comes
        // about without waiting: valid through 2020, ended at midnight UTC on 1 January 2021.
        ClientCert(QStringLiteral("stary"), QStringLiteral("20200101000000Z"), QStringLiteral("20210101000000Z"));
        Concat(QStringLiteral("stary.pem"), {"stary.crt", "stary.key"});
        WriteFile(Path("junk.p12"), "not a PKCS#12 file\n");
    }

    // The folder and all in it go when this is destroyed, so a Certs object has to outlive the
    // nginx whose configuration names its files.
    QTemporaryDir dir_;
};

// Extra servers (basic authentication as on the main ones):
//   PORT0 self, PORT1 rekey, PORT2 elsewhere (all self-signed);
//   PORT3 the test CA's certificate for 127.0.0.1, asking for a client certificate of clientca;
//   PORT4 the test CA's certificate for other.invalid (trusted, another name).
NginxFixture::Options ServerOptions(const Certs& certs)
{
    NginxFixture::Options o;
    // Five ports, for {PORT0} to {PORT4} below; a further server block needs this count raised
    // too.
    o.ExtraPorts = 5;
    o.ExtraCertNames = {QStringLiteral("other.invalid")};
    // %1 to %4 are filled here with port, certificate, key and extra directives. The names in
    // braces are left in the text for the fixture, since ports and folders are not known yet.
    const QString block = QStringLiteral(
        "  server {\n"
        "    listen 127.0.0.1:%1 ssl;\n"
        "    ssl_certificate %2;\n"
        "    ssl_certificate_key %3;\n"
        "%4"
        "    root {ROOT};\n"
        "    auth_basic \"VelkorMonitor\";\n"
        "    auth_basic_user_file {PREFIX}/htpasswd;\n"
        "  }\n");
    // For the self-signed servers: certificate and key come from the folder of Certs, and the
    // place for extra directives stays empty.
    auto own = [&](const QString& port, const QString& name) {
        return block.arg(port, certs.Path(name + ".crt"), certs.Path(name + ".key"), QString());
    };
    // Concatenation order does not matter to nginx; what ties a block to ExtraPort(n) in the tests
    // is the number in its {PORTn}. The client authority's path is put into the inner text first,
    // then that text goes in as %4 of the block.
    o.HttpSnippet = own("{PORT0}", "self") + own("{PORT1}", "rekey") + own("{PORT2}", "elsewhere")
                    + block.arg(QStringLiteral("{PORT3}"), QStringLiteral("{PREFIX}/server.crt"),
                                QStringLiteral("{PREFIX}/server.key"),
                                QStringLiteral("    ssl_verify_client on;\n    ssl_client_certificate %1;\n")
                                    .arg(certs.Path("clientca.crt")))
                    + block.arg(QStringLiteral("{PORT4}"), QStringLiteral("{PREFIX}/other.invalid.crt"),
                                QStringLiteral("{PREFIX}/other.invalid.key"), QString());
    return o;
}

// Holds what the tests share: one set of certificates and one nginx for the whole suite, as making
// keys and starting a server for each test would be slow. The helpers are static and work on that
// pair. Tests stay independent through NewLog, which gives each download a path not used before.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An exception must not leave this function, so its text is kept for SetUp to report. If
        // the certificates fail, both pointers stay null; if nginx fails, only server_ does.
        try {
            certs_ = std::make_unique<Certs>();
            server_ = std::make_unique<NginxFixture>(ServerOptions(*certs_));
        } catch (const std::exception& e) {
            startError_ = QString::fromUtf8(e.what());
        }
    }
    static void TearDownTestSuite()
    {
        // nginx goes first, while the certificate files it was configured with still exist.
        server_.reset();
        certs_.reset();
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so Nginx() and Cert() can
        // dereference their pointers without checking.
        ASSERT_TRUE(certs_ && server_) << startError_.toStdString();
    }

    static NginxFixture& Nginx() { return *server_; }
    static const Certs& Cert() { return *certs_; }
    static QString Crt(const QString& name) { return Cert().Path(name + ".crt"); }

    // A path of its own on every server, holding the log.
    static QString NewLog()
    {
        // Counts on through the whole process, not per test: the first path is /tls/log-1.txt, and
        // no later call repeats it. A repeated path would mix the log lines of two downloads.
        static int n = 0;
        const QString uri = QStringLiteral("/tls/log-%1.txt").arg(++n);
        // mid(1) drops the leading slash, as PutFile gets a relative path where the address needs
        // an absolute one.
        Nginx().PutFile(uri.mid(1), kLog);
        return uri;
    }

    static QString Url(int port, const QString& uri)
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(uri);
    }

    // A request as the cycle makes it, with the test server's credentials and CA.
    static TFetchRequest Request(const QString& url)
    {
        // Pin and client certificate are left alone here; a test sets just the one it is about.
        TFetchRequest r;
        r.Url = url;
        r.User = NginxFixture::User();
        r.Pass = NginxFixture::Password();
        r.CAFile = Nginx().CAFile();
        r.TimeoutSrv = kRelaxed;
        return r;
    }

    static TFetchResult Fetch(const TFetchRequest& r)
    {
        // A new batch for each call, so no connection or TLS session a batch might hold can carry
        // over from the case before.
        THttpBatch batch;
        const std::vector<TFetchResult> results = batch.FetchAll({r});
        // Throws because gtest's fatal assertions work only in functions that return void.
        if (results.size() != 1)
            throw std::runtime_error("one request, not one result");
        return results.front();
    }

    // Access log lines of one path, on any port.
    static QStringList Logged(const QString& uri)
    {
        QStringList found;
        // A log line reads port|status|user|GET path|agent, and section counts from 0, so field 3
        // is the request. Comparing the whole field keeps /tls/log-1.txt from matching
        // /tls/log-10.txt.
        for (const QString& line : Nginx().AccessLog())
            if (line.section(QLatin1Char('|'), 3, 3) == QStringLiteral("GET ") + uri)
                found << line;
        return found;
    }

    // The lines of one path, waiting (bounded) for at least `count` of them.
    static QStringList LoggedAtLeast(const QString& uri, int count)
    {
        // nginx writes its log line after it has sent the answer, so a download can be finished
        // before its line is in the file.
        const auto until = Clock::now() + std::chrono::seconds(3);
        QStringList found = Logged(uri);
        // Returns early with whatever is there once the count is reached, extra lines included,
        // and after 3 seconds with what was found. The caller's comparison then shows lines that
        // are missing or too many.
        while (found.size() < count && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = Logged(uri);
        }
        return found;
    }

    // Waits until nginx has logged a request made now: a request that a download before it
    // made would be in the log by then.
    static void Barrier()
    {
        // An empty result of Logged could just mean that nginx has not written yet. Waiting for a
        // later request to show up is what gives that emptiness its meaning, so call this before
        // expecting no lines.
        static int n = 0;
        const QString uri = QStringLiteral("/barrier/%1").arg(++n);
        // The result is dropped on purpose: no file was put at this path, and an error answer is
        // logged as well as a good one.
        Fetch(Request(Nginx().HttpUrl(uri)));
        // A fatal failure here leaves only this helper; the calling test goes on and is already
        // marked as failed.
        ASSERT_EQ(LoggedAtLeast(uri, 1).size(), 1) << "nginx logged no request for " << uri.toStdString();
    }

    static QString LogLine(int port, int status, const QString& uri)
    {
        // The counterpart of the fields Logged takes apart. For status 200 it gives
        // port|200|user|GET /tls/log-1.txt|agent. Tests compare it as the single item of a list,
        // so a second request would fail them.
        return QStringLiteral("%1|%2|%3|GET %4|%5").arg(port).arg(status).arg(NginxFixture::User(), uri, kUserAgent);
    }

    // No secret of ours in an error text, as given or as an address would carry it.
    static void ExpectNoSecrets(const QString& error)
    {
        // Looks for each secret twice, since an address would carry a space as %20 and '#' as %23,
        // and the plain text would then not be found.
        for (const QString& secret : {NginxFixture::Password(), kKeyPass, kP12Pass}) {
            EXPECT_FALSE(error.contains(secret)) << error.toStdString();
            EXPECT_FALSE(error.contains(QString::fromLatin1(QUrl::toPercentEncoding(secret)))) << error.toStdString();
        }
    }

    static inline std::unique_ptr<Certs> certs_;
    static inline std::unique_ptr<NginxFixture> server_;
    // Empty unless the set-up failed; SetUp prints it as the reason for each test that could not
    // run.
    static inline QString startError_;
};

TEST_F(TlsTest, SelfSignedServerWithoutPinIsUntrustedAndHandsOverItsCertificate)
{
    struct Case {
        int port;
        QString cert;
    } cases[] = {
        {Nginx().ExtraPort(0), "self"},
        {Nginx().ExtraPort(1), "rekey"},
        // Also for another name: no authority vouches for it, which is what the user can act on.
        {Nginx().ExtraPort(2), "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert.toStdString());
        const QString uri = NewLog();
        const TFetchResult r = Fetch(Request(Url(c.port, uri)));
        EXPECT_TRUE(r.Error.startsWith(QStringLiteral("Błąd: ") + Url(c.port, uri) + " -> ")) << r.Error.toStdString();
        EXPECT_EQ(r.Fault, TFetchFault::Untrusted);
        EXPECT_TRUE(r.Plik.isEmpty());
        // The certificate has to come back although the connection was refused: it is what a user
        // can look at before deciding to trust its key.
        EXPECT_EQ(r.PeerCert, Cert().DerOf(Crt(c.cert)));
        // The pin computed from the returned bytes must equal openssl's, or a pin taken over from
        // this result would not match at the next download.
        EXPECT_EQ(PinKlucza(r.PeerCert), Cert().PinOf(Crt(c.cert)));
        ExpectNoSecrets(r.Error);
        Barrier();
        EXPECT_EQ(Logged(uri), QStringList());
    }
}

TEST_F(TlsTest, PinnedSelfSignedServerGivesTheLogAndGetsTheUser)
{
    struct Case {
        int port;
        QString cert;
        bool extraCa;  // the test CA besides the system's authorities, or those alone
    } cases[] = {
        {Nginx().ExtraPort(0), "self", true},
        {Nginx().ExtraPort(0), "self", false},
        {Nginx().ExtraPort(1), "rekey", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert.toStdString() + (c.extraCa ? " with the test CA" : " with the system's CAs"));
        const QString uri = NewLog();
        TFetchRequest request = Request(Url(c.port, uri));
        request.Pin = Cert().PinOf(Crt(c.cert));
        // Without the test CA only the system's authorities are left. The pin has to suffice in
        // both settings, because neither vouches for this server.
        if (!c.extraCa)
            request.CAFile.clear();
        const TFetchResult r = Fetch(request);
        EXPECT_EQ(r.Error, QString());
        EXPECT_EQ(r.Fault, TFetchFault::None);
        EXPECT_EQ(r.Plik, QStringList({"alfa", "beta"}));
        // The certificate is handed over with a refusal, not with a success.
        EXPECT_TRUE(r.PeerCert.isEmpty());
        // One request, carrying the user from the start.
        EXPECT_EQ(LoggedAtLeast(uri, 1), QStringList{LogLine(c.port, 200, uri)});
    }
}

TEST_F(TlsTest, AnotherKeyThanThePinnedOneIsRefusedBeforeTheRequest)
{
    struct Case {
        int port;
        QString served;
        QString pinned;
    } cases[] = {
        {Nginx().ExtraPort(1), "rekey", "self"},
        {Nginx().ExtraPort(0), "self", "rekey"},
        {Nginx().ExtraPort(0), "self", "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.served.toStdString() + " served, " + c.pinned.toStdString() + " pinned");
        const QString uri = NewLog();
        TFetchRequest request = Request(Url(c.port, uri));
        const QString trusted = Cert().PinOf(Crt(c.pinned));
        const QString now = Cert().PinOf(Crt(c.served));
        // Guards the test itself: with equal keys the download would rightly succeed and the case
        // would prove nothing.
        ASSERT_NE(trusted, now);
        request.Pin = trusted;
        const TFetchResult r = Fetch(request);
        EXPECT_EQ(r.Fault, TFetchFault::PinMismatch);
        EXPECT_TRUE(r.Error.startsWith(QStringLiteral("Błąd: ") + Url(c.port, uri) + " -> ")) << r.Error.toStdString();
        EXPECT_TRUE(r.Error.contains(QStringLiteral("The server's certificate has changed: its key %1 is not the "
                                                     "trusted %2; nothing was sent")
                                         .arg(now, trusted)))
            << r.Error.toStdString();
        EXPECT_TRUE(r.Plik.isEmpty());
        // The result carries the certificate the server showed, not the pinned one, so the new key
        // can be examined.
        EXPECT_EQ(r.PeerCert, Cert().DerOf(Crt(c.served)));
        ExpectNoSecrets(r.Error);
        // Nothing reached the server, so neither did the credentials.
        Barrier();
        EXPECT_EQ(Logged(uri), QStringList());
    }
}

TEST_F(TlsTest, CertificateForAnotherNameIsRefusedWithOrWithoutPin)
{
    // This one is issued by the test CA and lies in nginx's folder, so full paths are used in the
    // table.
    const QString otherInvalid = Nginx().Dir() + QStringLiteral("/other.invalid.crt");
    struct Case {
        QString what;
        int port;
        QString cert;
        bool pinned;
    } cases[] = {
        {"self-signed for elsewhere.invalid, its key pinned", Nginx().ExtraPort(2), Crt("elsewhere"), true},
        {"the test CA's for other.invalid", Nginx().ExtraPort(4), otherInvalid, false},
        {"the test CA's for other.invalid, its key pinned", Nginx().ExtraPort(4), otherInvalid, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what.toStdString());
        const QString uri = NewLog();
        TFetchRequest request = Request(Url(c.port, uri));
        // c.cert is a full path, which openssl accepts just like a name in its own folder.
        if (c.pinned)
            request.Pin = Cert().PinOf(c.cert);
        const TFetchResult r = Fetch(request);
        // The key is the trusted one; the name is what is wrong.
        EXPECT_EQ(r.Fault, TFetchFault::Certificate) << r.Error.toStdString();
        EXPECT_FALSE(r.Error.isEmpty());
        EXPECT_FALSE(r.Error.contains(QStringLiteral("has changed"))) << r.Error.toStdString();
        EXPECT_TRUE(r.Plik.isEmpty());
        EXPECT_EQ(r.PeerCert, Cert().DerOf(c.cert));
        Barrier();
        EXPECT_EQ(Logged(uri), QStringList());
    }
}

TEST_F(TlsTest, ServerAnAuthorityVouchesForIsStillHeldToItsPin)
{
    const QString serverCrt = Nginx().Dir() + QStringLiteral("/server.crt");
    const QString serverPin = Cert().PinOf(serverCrt);
    // An empty pin means no pin: the authority's word is then enough. With the right pin both
    // checks pass, and the outcome is the same.
    for (const QString& pin : {QString(), serverPin}) {
        SCOPED_TRACE(pin.isEmpty() ? "without a pin" : "with its own pin");
        const QString uri = NewLog();
        TFetchRequest request = Request(Nginx().HttpsUrl(uri));
        request.Pin = pin;
        const TFetchResult r = Fetch(request);
        EXPECT_EQ(r.Error, QString());
        EXPECT_EQ(r.Plik, QStringList({"alfa", "beta"}));
        EXPECT_EQ(LoggedAtLeast(uri, 1), QStringList{LogLine(Nginx().HttpsPort(), 200, uri)});
    }

    // Trusted by the CA, but not the pinned key: libcurl's own check refuses it.
    const QString uri = NewLog();
    TFetchRequest request = Request(Nginx().HttpsUrl(uri));
    request.Pin = Cert().PinOf(Crt("self"));
    const TFetchResult r = Fetch(request);
    EXPECT_EQ(r.Fault, TFetchFault::PinMismatch);
    EXPECT_TRUE(r.Error.contains(QStringLiteral("its key %1 is not the trusted %2; nothing was sent")
                                     .arg(serverPin, request.Pin)))
        << r.Error.toStdString();
    // libcurl stops this connection after the authority check has passed, and the certificate must
    // still be handed over for the message and the user.
    EXPECT_EQ(r.PeerCert, Cert().DerOf(serverCrt));
    EXPECT_TRUE(r.Plik.isEmpty());
    ExpectNoSecrets(r.Error);
    Barrier();
    EXPECT_EQ(Logged(uri), QStringList());
}

TEST_F(TlsTest, MalformedPinIsRefusedWithoutConnecting)
{
    const QString good = Cert().PinOf(Crt("self"));
    // A good pin is 52 characters, 8 of prefix and 44 of base64, so mid(8) cuts off exactly the
    // prefix. The variant with '*' replaces the one character at index 20 and keeps the length,
    // which a check of length alone would let through.
    const QString pins[] = {
        "sha256//",
        "sha256//abc",
        good.left(good.size() - 1),          // one character short
        good + "A",                          // one too many
        good.toUpper(),                      // "SHA256//": libcurl takes only the lower case
        "sha1//" + good.mid(8),
        good.mid(8),                         // the base64 alone
        good.left(20) + "*" + good.mid(21),  // not base64
        good + ";" + good,                   // libcurl's list of several keys: one key is kept
        " " + good,
    };
    for (const QString& pin : pins) {
        SCOPED_TRACE(pin.toStdString());
        const QString uri = NewLog();
        TFetchRequest request = Request(Url(Nginx().ExtraPort(0), uri));
        request.Pin = pin;
        const TFetchResult r = Fetch(request);
        EXPECT_TRUE(r.Error.contains(QStringLiteral("(Pin) jest niepoprawny"))) << r.Error.toStdString();
        EXPECT_NE(r.Fault, TFetchFault::None);
        // A badly written pin must not be reported as a changed key: the server has shown none
        // yet, as the empty PeerCert below confirms.
        EXPECT_NE(r.Fault, TFetchFault::PinMismatch);
        EXPECT_TRUE(r.Plik.isEmpty());
        EXPECT_TRUE(r.PeerCert.isEmpty());
        ExpectNoSecrets(r.Error);
        Barrier();
        EXPECT_EQ(Logged(uri), QStringList());
    }
}

TEST_F(TlsTest, PinFormIsSha256AndTheBase64Of32Bytes)
{
    const QString good = Cert().PinOf(Crt("self"));
    EXPECT_TRUE(PinPoprawny(good));
    EXPECT_TRUE(PinPoprawny(Cert().PinOf(Crt("rekey"))));
    // 32 bytes of 0xFF encode to 42 slashes, '8' and '='. The slashes follow those of the prefix
    // directly, so the prefix must be cut by length and not by the last slash.
    EXPECT_TRUE(PinPoprawny(QStringLiteral("sha256//") + QString::fromLatin1(QByteArray(32, '\xff').toBase64())));
    // 31, 32 and 33 bytes each give 44 characters and differ only in padding: two '=', one, none.
    // Length alone therefore cannot tell them apart. The URL alphabet writes '_' for '/' and is
    // refused. The trailing line feed is there because '$' in a regular expression can match in
    // front of one.
    const QString bad[] = {
        "",
        "sha256//",
        "sha256//" + QString::fromLatin1(QByteArray(31, 'a').toBase64()),
        "sha256//" + QString::fromLatin1(QByteArray(33, 'a').toBase64()),
        "sha256//" + QString::fromLatin1(QByteArray(32, '\xff').toBase64(QByteArray::Base64UrlEncoding)),
        good.toUpper(),
        good.left(good.size() - 1),
        good + "=",
        good + "\n",
        good + ";" + good,
    };
    for (const QString& pin : bad)
        EXPECT_FALSE(PinPoprawny(pin)) << pin.toStdString();
}

TEST_F(TlsTest, ClientCertificateOpensTheServerThatAsksForOne)
{
    const int port = Nginx().ExtraPort(3);
    struct Case {
        QString what;
        QString file;  // below the certificates' folder; empty: none
        QString pass;
        TFetchFault fault;
        int status;  // the server's answer; 0: no request goes out
    } cases[] = {
        {"PEM with its key", "klient.pem", "", TFetchFault::None, 200},
        {"PEM with its encrypted key", "klient-enc.pem", kKeyPass, TFetchFault::None, 200},
        {"PKCS#12", "klient.p12", kP12Pass, TFetchFault::None, 200},
        {"PKCS#12, wrong passphrase", "klient.p12", kKeyPass, TFetchFault::ClientCert, 0},
        {"PKCS#12, no passphrase", "klient.p12", "", TFetchFault::ClientCert, 0},
        {"PEM with an encrypted key, wrong passphrase", "klient-enc.pem", kP12Pass, TFetchFault::ClientCert, 0},
        {"no such file", "missing.pem", "", TFetchFault::ClientCert, 0},
        {"no client certificate", "", "", TFetchFault::Http, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what.toStdString());
        const QString uri = NewLog();
        TFetchRequest request = Request(Url(port, uri));
        // For the case without a file the request stays as Request made it. nginx completes the
        // handshake even then and answers 400 over HTTP, so this is an Http fault with a log line,
        // not a failed connection.
        if (!c.file.isEmpty())
            request.ClientCert = Cert().Path(c.file);
        request.ClientCertPass = c.pass;
        const TFetchResult r = Fetch(request);
        EXPECT_EQ(r.Fault, c.fault) << r.Error.toStdString();
        ExpectNoSecrets(r.Error);
        if (c.fault == TFetchFault::None) {
            EXPECT_EQ(r.Error, QString());
            EXPECT_EQ(r.Plik, QStringList({"alfa", "beta"}));
            EXPECT_EQ(LoggedAtLeast(uri, 1), QStringList{LogLine(port, 200, uri)});
            continue;
        }
        EXPECT_TRUE(r.Error.startsWith(QStringLiteral("Błąd: ") + Url(port, uri) + " -> ")) << r.Error.toStdString();
        EXPECT_TRUE(r.Plik.isEmpty());
        EXPECT_EQ(r.HttpStatus, c.status);
        // A certificate that cannot be loaded must stop the download, not let it go on without
        // one; otherwise the server would log a 400 here.
        if (c.status == 0) {
            Barrier();
            EXPECT_EQ(Logged(uri), QStringList());
        } else {
            const QStringList lines = LoggedAtLeast(uri, 1);
            ASSERT_EQ(lines.size(), 1);
            // Only port and status are compared here; the remaining fields are not what this case
            // is about.
            EXPECT_EQ(lines[0].section(QLatin1Char('|'), 0, 1), QStringLiteral("%1|%2").arg(port).arg(c.status));
        }
    }
}

TEST_F(TlsTest, ClientCertificateProblemsAreToldBeforeUse)
{
    // The moment is passed to the check as a parameter, which lets the cases below stand just
    // before and just after the validity without waiting or setting a clock.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto [from, to] = Cert().DatesOf(Cert().Path("klient.crt"));
    ASSERT_TRUE(from.isValid() && to.isValid());
    const QString wrongPass = QStringLiteral("z\u0142e has\u0142o certyfikatu klienta");
    // The reasons give the dates in local time.
    const auto local = [](const QDateTime& t) { return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")); };
    // The same instant as the end date ClientSide gives to stary.
    const QDateTime staryEnd(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC);
    struct Case {
        QString what;
        QString file;
        QString pass;
        QDateTime at;
        QString expected;  // a part of the reason; empty: no problem
    } cases[] = {
        {"PEM with its key", "klient.pem", "", now, ""},
        {"PEM with its key and a passphrase it does not need", "klient.pem", "zbędne", now, ""},
        {"PEM with its encrypted key", "klient-enc.pem", kKeyPass, now, ""},
        {"PKCS#12", "klient.p12", kP12Pass, now, ""},
        {"PKCS#12, wrong passphrase", "klient.p12", kKeyPass, now, wrongPass},
        {"PKCS#12, no passphrase", "klient.p12", "", now, wrongPass},
        {"PEM, wrong passphrase of its key", "klient-enc.pem", kP12Pass, now, wrongPass},
        {"PEM, no passphrase for its encrypted key", "klient-enc.pem", "", now, wrongPass},
        {"no such file", "missing.pem", "", now, "nie można odczytać pliku certyfikatu klienta"},
        {"not PKCS#12", "junk.p12", "", now, "nie jest certyfikatem PKCS#12"},
        {"a key alone", "klient.key", "", now, "nie ma certyfikatu"},
        {"a certificate alone", "klient.crt", "", now, "nie ma klucza prywatnego"},
        {"another certificate's key", "obcy.pem", "", now, "nie należy do certyfikatu"},
        {"expired in 2021", "stary.pem", "", now, "certyfikat klienta wygasł " + local(staryEnd)},
        {"valid, held to a moment after its end", "klient.pem", "", to.addSecs(1),
         "certyfikat klienta wygasł " + local(to)},
        {"valid, held to its last second", "klient.pem", "", to, ""},
        {"valid, held to a moment before its start", "klient.pem", "", from.addSecs(-1),
         "certyfikat klienta jest ważny dopiero od " + local(from)},
    };
    // The table fixes the limits: the end itself is still valid, one second later is expired, one
    // second before the start is too early. A passphrase that an unencrypted key does not need is
    // ignored. For PKCS#12, a file that cannot be parsed and one that does not open with the
    // passphrase give different reasons, as junk.p12 and klient.p12 show, both without a
    // passphrase.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what.toStdString());
        const QString problem = ProblemCertyfikatuKlienta(Cert().Path(c.file), c.pass, c.at);
        if (c.expected.isEmpty())
            EXPECT_EQ(problem, QString());
        else
            EXPECT_TRUE(problem.contains(c.expected)) << problem.toStdString();
        ExpectNoSecrets(problem);
    }
}

TEST_F(TlsTest, DescriptionOfASelfSignedCertificate)
{
    const QString crt = Crt("self");
    const auto [from, to] = Cert().DatesOf(crt);
    ASSERT_TRUE(from.isValid() && to.isValid());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::optional<TCertyfikat> c = OpiszCertyfikat(Cert().DerOf(crt), QStringLiteral("127.0.0.1"), now);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->Podmiot.contains(QStringLiteral("CN=Serwer \u0141\u00f3d\u017a 127.0.0.1"))) << c->Podmiot.toStdString();
    EXPECT_TRUE(c->Podmiot.contains(QStringLiteral("O=Velkor Pr\u00f3ba"))) << c->Podmiot.toStdString();
    // Issuer and subject are the same name in a self-signed certificate; the one issued by the
    // client authority at the end shows the opposite.
    EXPECT_EQ(c->Wystawca, c->Podmiot);
    EXPECT_TRUE(c->SamPodpisany);
    EXPECT_TRUE(c->NazwaPasuje);
    // QDateTime compares instants, so it does not matter whether the two sides are kept in UTC or
    // in local time.
    EXPECT_EQ(c->WaznyOd, from);
    EXPECT_EQ(c->WaznyDo, to);
    EXPECT_TRUE(c->Aktualny);
    EXPECT_EQ(c->Odcisk, Cert().FingerprintOf(crt));
    // 32 bytes as two hex digits each with 31 colons between them: 64 + 31 = 95.
    EXPECT_EQ(c->Odcisk.size(), 32 * 3 - 1);
    EXPECT_EQ(c->Pin, Cert().PinOf(crt));

    // The name, and the dates, against other hosts and moments.
    struct Case {
        QString cert;
        QString host;
        QDateTime at;
        bool nameMatches;
        bool current;
    } cases[] = {
        {"self", "10.0.0.1", now, false, true},
        {"self", "localhost", now, false, true},
        {"self", "127.0.0.1", to, true, true},
        {"self", "127.0.0.1", to.addSecs(1), true, false},
        {"self", "127.0.0.1", from.addSecs(-1), true, false},
        {"elsewhere", "elsewhere.invalid", now, true, true},
        {"elsewhere", "ELSEWHERE.invalid", now, true, true},
        {"elsewhere", "127.0.0.1", now, false, true},
        {"elsewhere", "x.elsewhere.invalid", now, false, true},
    };
    // Names are matched against the text in the certificate, without resolving: localhost fails
    // although it is usually this same address. DNS names ignore case, and a name does not cover
    // its subdomains. Name and dates are judged separately, so one can fail while the other holds.
    for (const Case& k : cases) {
        SCOPED_TRACE((k.cert + " for " + k.host + " at " + k.at.toString(Qt::ISODate)).toStdString());
        const auto d = OpiszCertyfikat(Cert().DerOf(Crt(k.cert)), k.host, k.at);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->NazwaPasuje, k.nameMatches);
        EXPECT_EQ(d->Aktualny, k.current);
    }

    // Issued by the client CA: not self-signed.
    const auto issued = OpiszCertyfikat(Cert().DerOf(Cert().Path("klient.crt")), QStringLiteral("klient"), now);
    ASSERT_TRUE(issued.has_value());
    EXPECT_FALSE(issued->SamPodpisany);
    EXPECT_EQ(issued->Wystawca, QStringLiteral("CN=Velkor Client CA"));
    EXPECT_EQ(issued->Podmiot, QStringLiteral("CN=klient"));
}

TEST_F(TlsTest, WhatIsNoCertificateIsNotDescribed)
{
    const QByteArray der = Cert().DerOf(Crt("self"));
    // The truncated copy starts like a real certificate, so looking at the first bytes is not
    // enough to accept it.
    const QByteArray notCertificates[] = {QByteArray(), QByteArray("not a certificate"), der.left(der.size() / 2),
                                          ReadFile(Crt("self"))};  // PEM, not DER
    for (const QByteArray& bytes : notCertificates) {
        SCOPED_TRACE(bytes.left(40).toStdString());
        EXPECT_FALSE(OpiszCertyfikat(bytes, QStringLiteral("127.0.0.1"), QDateTime::currentDateTimeUtc()).has_value());
        // Bytes that cannot be read give an empty pin, not the hash of something else.
        EXPECT_EQ(PinKlucza(bytes), QString());
    }
}

// A FIFO where the client certificate should be (nobody writes it): neither the batch nor the
// connection test's explanation waits for it.
TEST(ClientCertificateFile, AFifoInItsPlaceHoldsNothingUp)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("klient.pem"));
    // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
    // The file's kind therefore has to be checked before a plain open. Mode 0600 lets the owner
    // open it, so a missing permission cannot end the call early.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Started before both calls, so the limit at the end covers the two together.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ProblemCertyfikatuKlienta(fifo, QString(), QDateTime::currentDateTimeUtc()).startsWith(
        QStringLiteral("nie można odczytać pliku certyfikatu klienta")));
    TFetchRequest r;
    // No server is needed: the client certificate is refused first, and the fault expected below
    // is ClientCert, not a failed connection.
    r.Url = QStringLiteral("https://127.0.0.1:1/monit_log.txt");
    r.ClientCert = fifo;
    // Longer than the 4 seconds allowed below, so a batch that got stuck and ended only when its
    // total time ran out would fail the test.
    r.TotalMs = 5000;
    THttpBatch batch;
    const std::vector<TFetchResult> results = batch.FetchAll({r});
    // Fatal, because the next lines index the first result.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Fault, TFetchFault::ClientCert);
    EXPECT_TRUE(results[0].Error.contains(QStringLiteral("no regular file there"))) << results[0].Error.toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
