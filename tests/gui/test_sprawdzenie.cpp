// The server editor's connection test through the real dialog, against nginx on 127.0.0.1: what
// the user reads for each kind of server fault, and trust on first use of a self-signed
// certificate (shown, trusted, saved as the server's pin, and a changed key told as such).

#include "BoxRecorder.h"
#include "Certyfikat.h"
#include "DodajSerwer.h"
#include "INI.h"
#include "NginxFixture.h"
#include "Szyfrator.h"
#include "TestFiles.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

// Makes googletest print a QString as quoted text in failure messages. It has to be in the global
// namespace, where QString itself lives, because googletest finds it by argument-dependent lookup.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Used by the editor's two callbacks and by the tests that decrypt what was stored, so both sides
// must use this one key.
const QString kKey = QStringLiteral("klucz-testowy-0123456789");

// A self-signed certificate for 127.0.0.1, made on the spot: name is the file's stem in dir.
void SelfSigned(const QString& dir, const QString& name)
{
    // Run in dir, so the relative names end up there. The address is in subjectAltName, which
    // leaves the missing authority as the only thing wrong with the certificate, and -nodes lets
    // nginx read the key without a passphrase. The subject is fixed, so two certificates made here
    // differ in their keys but not in the name they show.
    NginxFixture::Run(QStringLiteral("openssl"),
                      {"req", "-utf8", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=alfa.velkor.test/O=Velkor Próba",
                       "-addext", "subjectAltName=IP:127.0.0.1"},
                      dir);
}

QString Snippet(const QString& dir, const QString& name, int port)
{
    // %1 becomes the index of the extra port and %2/%3 the certificate's path; for port 1 and
    // "nowy" that gives {PORT1} and nowy.crt in dir. The names in braces are left for NginxFixture
    // to fill in.
    return QStringLiteral("server {\n listen 127.0.0.1:{PORT%1} ssl;\n ssl_certificate %2/%3.crt;\n"
                          " ssl_certificate_key %2/%3.key;\n root {ROOT};\n"
                          " auth_basic \"VelkorMonitor\";\n auth_basic_user_file {PREFIX}/htpasswd;\n}\n")
        .arg(port)
        .arg(dir, name);
}

// Takes the first certificate of a PEM file as raw DER bytes, the form PinKlucza is given. An
// unreadable file gives an empty array.
QByteArray DerOf(const QString& pemFile)
{
    QFile f(pemFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = f.readAll();
    const qsizetype a = pem.indexOf("-----BEGIN CERTIFICATE-----");
    const qsizetype b = pem.indexOf("-----END CERTIFICATE-----");
    const qsizetype from = a + qsizetype(strlen("-----BEGIN CERTIFICATE-----"));
    // simplified() turns the line breaks into single spaces and replace() removes those, which
    // leaves one unbroken base64 string to decode.
    return QByteArray::fromBase64(pem.mid(from, b - from).simplified().replace(' ', ""));
}

// The certificates and nginx are made once and shared by all tests of the suite, while the
// settings directory, the message recorder and the dialog are new for each test. A test may
// therefore save servers freely but must leave the files nginx serves alone.
class ConnectionTest : public ::testing::Test {
protected:
    static inline QTemporaryDir* certs = nullptr;
    static inline NginxFixture* nginx = nullptr;

    static void SetUpTestSuite()
    {
        certs = new QTemporaryDir;
        SelfSigned(certs->path(), QStringLiteral("alfa"));
        SelfSigned(certs->path(), QStringLiteral("nowy"));
        NginxFixture::Options o;
        // Extra port 0 serves the certificate "alfa" and port 1 "nowy", both behind the same
        // login. Moving from one port to the other looks to the editor like a server whose key has
        // changed.
        o.ExtraPorts = 2;
        o.HttpSnippet = Snippet(certs->path(), QStringLiteral("alfa"), 0) + Snippet(certs->path(), QStringLiteral("nowy"), 1);
        nginx = new NginxFixture(o);
        // The first row takes 53 bytes and the second 39, which makes the 92 B and two rows
        // expected in the answer. The second row has the later time, 08:01:02. Any edit here
        // changes that expected text.
        nginx->PutFile(QStringLiteral("log/monit_log.txt"),
                       "router|port 1|Down|18.12.2026|07:55:00|brak pingu|5|\n"
                       "drukarka||Up|18.12.2026|08:01:02|ok|5|\n");
        // Found and served like the log, but it is a web page. Its first line, <html>, is quoted
        // back in the expected answer.
        nginx->PutFile(QStringLiteral("strona/monit_log.txt"), "<html>\n<body>Zaloguj się</body>\n</html>\n");
    }
    static void TearDownTestSuite()
    {
        // nginx goes first, since its configuration refers to files in the certificates'
        // directory.
        delete nginx;
        delete certs;
    }

    QTemporaryDir dir;
    TIni ini{dir.path()};
    BoxRecorder boxes;
    // Constructed on ini, so it must stay declared after it. The two callbacks encrypt and decrypt
    // with the test key, which lets a test check the stored text on its own.
    TFormDodajSerwer editor{ini, [](const QString& s) { return Szyfruj(kKey, s); },
                            [](const QString& s) { return Deszyfruj(kKey, s); }};

    void TearDown() override { editor.hide(); }

    // Slot "0" opens the dialog for a new server, which on saving takes slot "1" in these tests;
    // "1" opens that saved server for editing.
    void Open(const QString& slot = QStringLiteral("0"))
    {
        // Set before the dialog is shown, so that the fields it loads come from this slot.
        editor.IDSerwera = slot;
        editor.show();
        QCoreApplication::processEvents();
    }
    void Fill(const QString& ip, bool ssl, const QString& login, const QString& pass, const QString& path)
    {
        // The path is passed through slot 0 of the settings and not through a field. One test
        // changes it between checks without reopening the dialog, so the check has to read it
        // afresh each time.
        ini.WriteKey("0", "Sciezka", path);
        ini.WriteKey("0", "CAFile", QString());
        editor.nazwa()->setText("Alfa");
        editor.adres()->setText(ip);
        editor.ssl()->setChecked(ssl);
        editor.login()->setText(login);
        editor.haslo()->setText(pass);
    }
    // Presses the button and waits (bounded) for the answer.
    QString Check()
    {
        editor.sprawdzButton()->click();
        // At most 400 waits of 25 ms, about 10 seconds. QTest::qWait keeps the event loop running,
        // without which the answer could not arrive.
        for (int i = 0; i < 400 && editor.SprawdzanieTrwa(); ++i)
            QTest::qWait(25);
        // EXPECT lets the function go on after a timeout and return whatever the label shows,
        // which then appears in the caller's failure message.
        EXPECT_FALSE(editor.SprawdzanieTrwa());
        return editor.wynikSprawdzenia()->text();
    }
};

TEST_F(ConnectionTest, EachServerFaultIsToldInPlainWords)
{
    // Listening for a moment makes the system pick a free port. Closed again, it is a port number
    // on which nothing listens, so the connection is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString closedPort = QString::number(closed.serverPort());
    closed.close();
    const QString http = "127.0.0.1:" + QString::number(nginx->HttpPort());
    struct Case {
        const char* what;
        QString ip;
        bool ssl;
        QString pass;
        QString path;
        QString expected;  // the answer starts with it
    } cases[] = {
        {"the log", http, false, NginxFixture::Password(), "/log/",
         "Połączenie działa. Dziennik: 92 B, wierszy: 2, najnowszy z 18.12.2026 08:01:02."},
        {"a wrong password", http, false, "zle", "/log/", "Serwer nie przyjął loginu lub hasła (401)."},
        {"a wrong path", http, false, NginxFixture::Password(), "/nie-ma/",
         "Pod ścieżką /nie-ma/monit_log.txt nie ma pliku dziennika (404)."},
        {"nothing listening", "127.0.0.1:" + closedPort, false, NginxFixture::Password(), "/log/",
         "Serwer 127.0.0.1 nie przyjmuje połączeń na porcie " + closedPort},
        {"a page instead of the log", http, false, NginxFixture::Password(), "/strona/",
         "Serwer odpowiedział, ale to nie jest dziennik monitoringu. Pierwszy wiersz: „<html>”"},
        {"a certificate of no trusted authority", "127.0.0.1:" + QString::number(nginx->ExtraPort(0)), true,
         NginxFixture::Password(), "/log/", "Certyfikatu serwera nie wystawił zaufany urząd"},
    };
    // Opened once for all the cases, so each check must also replace the previous answer.
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fill(c.ip, c.ssl, NginxFixture::User(), c.pass, c.path);
        const QString answer = Check();
        EXPECT_TRUE(answer.startsWith(c.expected)) << answer.toStdString();
        EXPECT_FALSE(answer.contains(c.pass)) << "no password in the answer";
        EXPECT_TRUE(editor.isVisible()) << "the dialog stays open";
    }
    // Nothing is saved by a test: the slot stays free.
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "");
}

TEST_F(ConnectionTest, SelfSignedCertificateIsShownTrustedAndSavedAsTheServersPin)
{
    const QString ip = "127.0.0.1:" + QString::number(nginx->ExtraPort(0));
    // Worked out from the certificate file and not from the dialog, so the two are compared
    // independently.
    const QString pin = PinKlucza(DerOf(certs->filePath("alfa.crt")));
    // Stops the test if the file gave no proper pin; the comparisons below would then prove
    // nothing.
    ASSERT_TRUE(PinPoprawny(pin));
    Open();
    Fill(ip, true, NginxFixture::User(), NginxFixture::Password(), "/log/");
    // The answer's wording is covered by the test above; what counts here is the certificate the
    // check leaves on show.
    Check();
    ASSERT_TRUE(editor.certyfikat()->isVisible());
    const QString shown = editor.certyfikat()->text();
    EXPECT_TRUE(shown.contains("CN=alfa.velkor.test")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("(samopodpisany)"));
    EXPECT_TRUE(shown.contains(pin)) << "the key's fingerprint is shown";
    ASSERT_TRUE(editor.ufajButton()->isVisible());
    EXPECT_EQ(editor.ufajButton()->text(), "Ufaj temu certyfikatowi");
    // Taken only when VELKOR_ZRZUT names a file to write, so an ordinary run passes over this
    // block.
    if (const QString zrzut = qEnvironmentVariable("VELKOR_ZRZUT"); !zrzut.isEmpty()) {
        // For the documentation, under a real X server: the dialog with its frame.
        editor.move(40, 40);
        QTest::qWait(500);
        // frameGeometry includes the window's title bar and borders, which geometry would leave
        // out. Window 0 means the whole screen, so the rectangle is cut out in screen coordinates.
        const QRect g = editor.frameGeometry();
        EXPECT_TRUE(editor.screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).save(zrzut));
    }

    // Trusting runs the test again, now against the pin.
    editor.ufajButton()->click();
    // Waits here and does not call Check, which would press the test button and start another run
    // on top of the one begun by trusting.
    for (int i = 0; i < 400 && editor.SprawdzanieTrwa(); ++i)
        QTest::qWait(25);
    EXPECT_EQ(editor.Pin(), pin);
    EXPECT_TRUE(editor.wynikSprawdzenia()->text().startsWith("Połączenie działa.")) << editor.wynikSprawdzenia()->text().toStdString();
    EXPECT_TRUE(editor.zaufanyKlucz()->text().contains(pin));
    editor.zapiszButton()->click();
    // Saving went through without a message box.
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ini.ReadSrvKey("1", "Pin"), pin);

    // The server's key changes: loud, and the new certificate may be looked at and trusted anew.
    Open("1");
    // Read back from the saved slot, so the next check starts with the old key trusted.
    EXPECT_EQ(editor.Pin(), pin);
    // The other port presents the certificate "nowy": its key differs from the pin although its
    // subject is the same.
    editor.adres()->setText("127.0.0.1:" + QString::number(nginx->ExtraPort(1)));
    const QString answer = Check();
    EXPECT_TRUE(answer.startsWith("Certyfikat serwera się zmienił")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("Nie wysłano loginu ani hasła"));
    // The new key's fingerprint has to be shown before the user decides; the old pin stays until a
    // button is pressed.
    const QString newPin = PinKlucza(DerOf(certs->filePath("nowy.crt")));
    EXPECT_TRUE(editor.certyfikat()->text().contains(newPin));
    ASSERT_TRUE(editor.ufajButton()->isVisible());
    EXPECT_EQ(editor.ufajButton()->text(), "Ufaj nowemu certyfikatowi");

    // "Nie ufaj" forgets the pin; saving then leaves no Pin key.
    editor.nieUfajButton()->click();
    EXPECT_TRUE(editor.Pin().isEmpty());
    editor.adres()->setText(ip);
    editor.zapiszButton()->click();
    // "brak" is the default that ReadKey returns for an absent key, so this tells a removed key
    // from one saved empty.
    EXPECT_EQ(ini.ReadKey("1", "Pin", "brak"), "brak");
}

TEST_F(ConnectionTest, ClientCertificateAndItsPassphraseAreSavedScrambled)
{
    Open();
    // No check is run in this test, so nothing has to listen at this address; the fields only have
    // to be good enough to save.
    Fill("127.0.0.1:1", true, "u", "p", "/log/");
    editor.certyfikatKlienta()->setText("/etc/velkor/klient.p12");
    editor.hasloCertyfikatu()->setText("Sekret-certyfikatu");
    editor.zapiszButton()->click();
    EXPECT_EQ(ini.ReadSrvKey("1", "CertKlienta"), "/etc/velkor/klient.p12");
    const QString stored = ini.ReadSrvKey("1", "HasloCertKlienta");
    EXPECT_NE(stored, "Sekret-certyfikatu");
    // Differing from the plain text is not enough: the stored value must also decrypt back to it.
    EXPECT_EQ(Deszyfruj(kKey, stored), "Sekret-certyfikatu");
    // Searches the whole settings file, so a plain copy under some other key would be found too.
    EXPECT_FALSE(ReadAll(ini.path()).contains("Sekret-certyfikatu"));
    Open("1");
    EXPECT_EQ(editor.certyfikatKlienta()->text(), "/etc/velkor/klient.p12");
    // The reopened dialog shows the passphrase decrypted, so saving again without touching the
    // field starts from the right text.
    EXPECT_EQ(editor.hasloCertyfikatu()->text(), "Sekret-certyfikatu");
    // Emptied, the keys go: the file is as an earlier version wrote it.
    editor.certyfikatKlienta()->clear();
    editor.hasloCertyfikatu()->clear();
    editor.zapiszButton()->click();
    EXPECT_EQ(ini.ReadKey("1", "CertKlienta", "brak"), "brak");
    EXPECT_EQ(ini.ReadKey("1", "HasloCertKlienta", "brak"), "brak");
}

}  // namespace
