// Server passwords in a real keyring: gnome-keyring-daemon (its Secret Service only) on a
// private session bus of this test's own, its login keyring made and unlocked with a test
// password in a temporary HOME, so that no real keyring is ever touched. The moves, the editor's
// save, deleting a server and the provider run through QtKeychain; secret-tool, a separate
// program, looks into the keyring. The bus starts nothing on demand: no unlock prompt can appear.

#include "Error.h"
#include "INI.h"
#include "PekKluczy.h"
#include "Szyfrator.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <ostream>

#include <sys/prctl.h>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{' << l.join(", ").toStdString() << '}';
}

namespace {

const QString kKey = QString::fromUtf16(u"\x01" "A\x02" "bc\x03" "De\x04" "fgh\x05" "ij\u00E9klmno");
const QString kHasloPeku = QStringLiteral("haslo-testowego-peku");
const QString kSekrety = QStringLiteral("org.freedesktop.secrets");

QString Sz(const QString& p) { return Szyfruj(kKey, p); }
QString De(const QString& p) { return Deszyfruj(kKey, p); }

bool CzekajNa(const std::function<bool()>& warunek, int ms = 20000)
{
    const QDeadlineTimer koniec(ms);
    while (!warunek()) {
        if (koniec.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// A helper process of this test, ended by the test (by its own id), and by the kernel should
// the test die first.
std::unique_ptr<QProcess> Uruchom(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    auto p = std::make_unique<QProcess>();
    p->setProgram(program);
    p->setArguments(args);
    p->setProcessEnvironment(env);
    p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    p->start();
    return p;
}

void Zakoncz(std::unique_ptr<QProcess>& p)
{
    if (!p)
        return;
    if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(10000)) {
            p->kill();
            p->waitForFinished(10000);
        }
    }
    p.reset();
}

class PrawdziwyPek : public ::testing::Test {
protected:
    static inline std::unique_ptr<QTemporaryDir> dom;
    static inline std::unique_ptr<QProcess> szyna;
    static inline std::unique_ptr<QProcess> demon;
    static inline QProcessEnvironment env;
    static inline QString brak;  // what is missing to run at all

    static void SetUpTestSuite()
    {
        QStringList brakujace;
        for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
            if (QStandardPaths::findExecutable(program).isEmpty())
                brakujace << program;
        }
        if (!brakujace.isEmpty()) {
            brak = "not installed: " + brakujace.join(", ") +
                   " (Debian dbus-daemon, gnome-keyring, libsecret-tools; scripts/install-deps has them)";
            return;
        }
        dom = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dom->isValid());
        const QString d = dom->path();
        for (const char* sub : {"home", "data", "config", "cache", "run"})
            ASSERT_TRUE(QDir(d).mkpath(sub));
        QFile::setPermissions(d + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // A session bus with no service directories: nothing is started on demand.
        QFile konf(d + "/bus.conf");
        ASSERT_TRUE(konf.open(QIODevice::WriteOnly));
        konf.write(QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>\n"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                       .arg(d + "/run")
                       .toUtf8());
        konf.close();

        env = QProcessEnvironment::systemEnvironment();
        for (const char* zmienna : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
            env.remove(zmienna);
        env.insert("HOME", d + "/home");
        env.insert("XDG_DATA_HOME", d + "/data");
        env.insert("XDG_CONFIG_HOME", d + "/config");
        env.insert("XDG_CACHE_HOME", d + "/cache");
        env.insert("XDG_RUNTIME_DIR", d + "/run");

        szyna = Uruchom("dbus-daemon", {"--config-file=" + d + "/bus.conf", "--nofork", "--print-address=1"}, env);
        ASSERT_TRUE(szyna->waitForStarted(10000));
        ASSERT_TRUE(CzekajNa([] { return szyna->canReadLine() || szyna->state() == QProcess::NotRunning; }));
        const QString adres = QString::fromUtf8(szyna->readLine()).trimmed();
        ASSERT_TRUE(adres.startsWith("unix:")) << adres.toStdString();
        env.insert("DBUS_SESSION_BUS_ADDRESS", adres);
        // Before anything of this process has touched a bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", adres.toUtf8());
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }

    static void TearDownTestSuite()
    {
        Zakoncz(demon);
        Zakoncz(szyna);
        dom.reset();
    }

    static bool UslugaJest()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(kSekrety).value();
    }

    // The keyring daemon with the login keyring of the test HOME, unlocked by its password
    // (created with it the first time).
    static void StartPeku()
    {
        ASSERT_FALSE(demon);
        demon = Uruchom("gnome-keyring-daemon", {"--unlock", "--components=secrets", "--foreground"}, env);
        ASSERT_TRUE(demon->waitForStarted(10000));
        demon->write(kHasloPeku.toUtf8());
        demon->closeWriteChannel();
        ASSERT_TRUE(CzekajNa(UslugaJest)) << demon->readAllStandardError().toStdString();
    }

    static void StopPeku()
    {
        Zakoncz(demon);
        ASSERT_TRUE(CzekajNa([] { return !UslugaJest(); }));
    }

    // Locks the default collection, as the desktop does on a screen lock or by the user's hand.
    // (Plain messages: QDBusInterface caches what it introspects for the life of the process.)
    static void ZablokujPek()
    {
        const auto pytanie = [](const QString& metoda, const QVariant& arg) {
            QDBusMessage m = QDBusMessage::createMethodCall(kSekrety, "/org/freedesktop/secrets",
                                                            "org.freedesktop.Secret.Service", metoda);
            m << arg;
            return QDBusConnection::sessionBus().call(m, QDBus::Block, 20000);
        };
        const QDBusMessage alias = pytanie("ReadAlias", QStringLiteral("default"));
        ASSERT_EQ(alias.type(), QDBusMessage::ReplyMessage) << alias.errorMessage().toStdString();
        const auto kolekcja = alias.arguments().value(0).value<QDBusObjectPath>();
        ASSERT_FALSE(kolekcja.path().isEmpty());
        const QDBusMessage odp = pytanie("Lock", QVariant::fromValue(QList<QDBusObjectPath>{kolekcja}));
        ASSERT_EQ(odp.type(), QDBusMessage::ReplyMessage) << odp.errorMessage().toStdString();
    }

    struct Wynik {
        int kod = -1;
        QString wyjscie;
    };
    // secret-tool prints a secret on its standard output and, for search, the attributes on its
    // error output: razem reads both.
    static Wynik SecretTool(const QStringList& args, bool razem = false)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        if (razem)
            p->setProcessChannelMode(QProcess::MergedChannels);
        p->start("secret-tool", args);
        Wynik w;
        if (p->waitForFinished(20000) && p->exitStatus() == QProcess::NormalExit)
            w.kod = p->exitCode();
        w.wyjscie = QString::fromUtf8(p->readAllStandardOutput());
        Zakoncz(p);
        return w;
    }
    // The password secret-tool finds for a server, or nothing.
    static std::optional<QString> WPeku(const QString& nazwa)
    {
        const Wynik w = SecretTool({"lookup", "user", nazwa, "server", kUslugaPeku, "type", "plaintext"});
        if (w.kod != 0)
            return std::nullopt;
        return w.wyjscie;
    }
    // Every entry of the service, locked ones included (their secrets are not shown).
    static int Wpisow()
    {
        return SecretTool({"search", "--all", "server", kUslugaPeku}, true).wyjscie.count("attribute.user = ");
    }

    QTemporaryDir folder;
    TIni ini{folder.path()};
    TIniHasel cfg{ini};
    TMagazynQtKeychain magazyn;

    struct Serwer {
        QString sekcja, nazwa, haslo;
    };
    const QList<Serwer> serwery = {
        {"1", "Alfa", QString::fromUtf8("ałfa 1")},
        {"2", QString::fromUtf8("Żuraw"), QString::fromUtf8("pąss|wörd=\\x")},
        {"4", "Gamma", "g"},
    };

    void SetUp() override
    {
        if (!brak.isEmpty())
            GTEST_SKIP() << brak.toStdString();
        // A fresh daemon for every test: the keyring unlocked, as the user's session gives it.
        if (demon)
            StopPeku();
        StartPeku();
        SecretTool({"clear", "server", kUslugaPeku});
        ASSERT_EQ(Wpisow(), 0);
        for (const Serwer& s : serwery) {
            ini.WriteKey(s.sekcja, "Nazwa", s.nazwa);
            ini.WriteKey(s.sekcja, "Haslo", Sz(s.haslo));
        }
    }

    TPekKluczy Pek() { return TPekKluczy(cfg, magazyn, Sz, De); }
    bool Znacznik(const QString& s) const { return ini.ReadSrvKey(s, "HasloKeyring") == "1"; }
};

}  // namespace

TEST_F(PrawdziwyPek, MovesEditorSaveDeleteAndProviderThroughTheSecretService)
{
    const TPrzeniesienie wlacz = Pek().WlaczPek();
    ASSERT_TRUE(wlacz.ok()) << wlacz.Blad.toStdString();
    EXPECT_EQ(wlacz.Przeniesione.size(), 3);
    for (const Serwer& s : serwery) {
        SCOPED_TRACE(s.nazwa.toStdString());
        EXPECT_EQ(WPeku(s.nazwa), s.haslo);
        EXPECT_EQ(ini.ReadSrvKey(s.sekcja, "Haslo"), "");
        EXPECT_TRUE(Znacznik(s.sekcja));
        EXPECT_EQ(Pek().HasloSerwera(s.sekcja).Haslo, s.haslo);
    }
    const QString opis = SecretTool({"search", "--all", "user", "Alfa", "server", kUslugaPeku}, true).wyjscie;
    EXPECT_TRUE(opis.contains("label = VelkorMonitor")) << opis.toStdString();
    EXPECT_TRUE(opis.contains("attribute.user = Alfa")) << opis.toStdString();
    QFile plik(ini.path());
    ASSERT_TRUE(plik.open(QIODevice::ReadOnly));
    EXPECT_FALSE(plik.readAll().contains(serwery[0].haslo.toUtf8())) << "no password in config.ini";

    // The editor renames Alfa and gives it a new password.
    ini.WriteKey("0", "Keyring", "1");
    ini.WriteKey("1", "Nazwa", "Alfa 2");
    const TPrzeniesienie zapis = Pek().ZapiszHaslo("1", QString::fromUtf8("nowe ąę"), "Alfa");
    EXPECT_TRUE(zapis.ok());
    EXPECT_TRUE(zapis.Uwagi.isEmpty()) << zapis.Uwagi.join('\n').toStdString();
    EXPECT_EQ(WPeku("Alfa 2"), QString::fromUtf8("nowe ąę"));
    EXPECT_EQ(WPeku("Alfa"), std::nullopt);

    // Gamma deleted.
    EXPECT_TRUE(Pek().UsunSerwer("4").ok());
    EXPECT_EQ(WPeku("Gamma"), std::nullopt);
    EXPECT_EQ(Wpisow(), 2);

    // And back to config.ini.
    const TPrzeniesienie wylacz = Pek().WylaczPek();
    ASSERT_TRUE(wylacz.ok()) << wylacz.Blad.toStdString();
    EXPECT_EQ(wylacz.Przeniesione, QStringList({"Alfa 2", QString::fromUtf8("Żuraw")}));
    EXPECT_EQ(Wpisow(), 0);
    EXPECT_EQ(De(ini.ReadSrvKey("1", "Haslo")), QString::fromUtf8("nowe ąę"));
    EXPECT_EQ(De(ini.ReadSrvKey("2", "Haslo")), serwery[1].haslo);
    EXPECT_FALSE(Znacznik("1"));
    EXPECT_FALSE(Znacznik("2"));
}

TEST_F(PrawdziwyPek, ALockedKeyringGivesClearErrorsAndEveryCopyStays)
{
    ASSERT_TRUE(Pek().WlaczPek().ok());
    ZablokujPek();
    ASSERT_EQ(WPeku("Alfa"), std::nullopt) << "the keyring is locked";

    TPekKluczy cykl = Pek();
    for (const Serwer& s : serwery) {
        const THasloSerwera h = cykl.HasloSerwera(s.sekcja);
        EXPECT_EQ(h.Haslo, "");
        EXPECT_EQ(h.Blad, QString::fromUtf8("Hasło serwera „%1” jest w zablokowanym pęku kluczy systemu. Odblokuj pęk "
                                            "kluczy; hasło zostanie odczytane w następnym cyklu.")
                              .arg(s.nazwa));
    }

    const TPrzeniesienie wylacz = Pek().WylaczPek();
    EXPECT_EQ(wylacz.Sekcja, "1");
    EXPECT_TRUE(wylacz.Blad.startsWith(QString::fromUtf8("Nie udało się przenieść hasła serwera „Alfa” z pęku kluczy "
                                                         "systemu do pliku konfiguracji: pęk kluczy systemu jest "
                                                         "zablokowany")))
        << wylacz.Blad.toStdString();
    EXPECT_TRUE(Znacznik("1"));
    EXPECT_EQ(Wpisow(), 3) << "the entries are all there, locked";

    // Deleting a server whose entry is in a locked keyring: the removal is not believed.
    const TPrzeniesienie usun = Pek().UsunSerwer("4");
    EXPECT_TRUE(usun.Blad.contains(QString::fromUtf8("jest zablokowany"))) << usun.Blad.toStdString();
    EXPECT_EQ(ini.ReadSrvKey("4", "Nazwa"), "");
    EXPECT_EQ(Wpisow(), 3);

    // The editor with the option on: the password goes to config.ini instead.
    ini.WriteKey("0", "Keyring", "1");
    const TPrzeniesienie zapis = Pek().ZapiszHaslo("2", "inne", QString::fromUtf8("Żuraw"));
    EXPECT_TRUE(zapis.ok());
    ASSERT_FALSE(zapis.Uwagi.isEmpty());
    EXPECT_TRUE(zapis.Uwagi[0].contains(QString::fromUtf8("jest zablokowany"))) << zapis.Uwagi[0].toStdString();
    EXPECT_EQ(De(ini.ReadSrvKey("2", "Haslo")), "inne");
    EXPECT_FALSE(Znacznik("2"));
    EXPECT_EQ(Pek().HasloSerwera("2").Haslo, "inne");
}

TEST_F(PrawdziwyPek, AKeyringThatIsGoneGivesClearErrorsAndOneThatComesBackIsUsedAgain)
{
    ASSERT_TRUE(Pek().WlaczPek().ok());
    StopPeku();

    const THasloSerwera h = Pek().HasloSerwera("1");
    EXPECT_EQ(h.Haslo, "");
    EXPECT_TRUE(h.Blad.startsWith(QString::fromUtf8("Hasło serwera „Alfa” jest w pęku kluczy systemu, ale pęk kluczy "
                                                    "systemu jest niedostępny (")))
        << h.Blad.toStdString();
    EXPECT_TRUE(h.Blad.endsWith(QString::fromUtf8("). Uruchom usługę pęku kluczy albo wpisz hasło ponownie w "
                                                  "ustawieniach serwera.")))
        << h.Blad.toStdString();

    const TPrzeniesienie wylacz = Pek().WylaczPek();
    EXPECT_EQ(wylacz.Sekcja, "1");
    EXPECT_TRUE(wylacz.Blad.contains(QString::fromUtf8("jest niedostępny"))) << wylacz.Blad.toStdString();
    EXPECT_TRUE(Znacznik("1"));
    EXPECT_EQ(ini.ReadSrvKey("1", "Haslo"), "");

    ini.WriteKey("3", "Nazwa", "Delta");
    ini.WriteKey("3", "Haslo", Sz("d"));
    const TPrzeniesienie wlacz = Pek().WlaczPek();
    EXPECT_EQ(wlacz.Sekcja, "3");
    EXPECT_TRUE(wlacz.Blad.startsWith(QString::fromUtf8("Nie udało się przenieść hasła serwera „Delta” do pęku kluczy "
                                                        "systemu: pęk kluczy systemu jest niedostępny")))
        << wlacz.Blad.toStdString();
    EXPECT_EQ(De(ini.ReadSrvKey("3", "Haslo")), "d");

    // The same store once the keyring is back: this process's old connection to it is stale.
    StartPeku();
    for (const Serwer& s : serwery)
        EXPECT_EQ(Pek().HasloSerwera(s.sekcja).Haslo, s.haslo) << s.nazwa.toStdString();
    const TPrzeniesienie dalej = Pek().WlaczPek();
    EXPECT_TRUE(dalej.ok()) << dalej.Blad.toStdString();
    EXPECT_EQ(WPeku("Delta"), "d");
}

// libsecret keeps its connection to the service for the life of the process; after the keyring
// restarts, that connection's session is gone and must be made anew.
TEST_F(PrawdziwyPek, AKeyringThatRestartsUnderARunningProgramIsStillReached)
{
    ASSERT_TRUE(Pek().WlaczPek().ok());
    ASSERT_EQ(Pek().HasloSerwera("1").Haslo, serwery[0].haslo);
    StopPeku();
    StartPeku();
    for (const Serwer& s : serwery)
        EXPECT_EQ(Pek().HasloSerwera(s.sekcja).Haslo, s.haslo) << s.nazwa.toStdString();
    EXPECT_TRUE(Pek().WylaczPek().ok());
    EXPECT_EQ(Wpisow(), 0);
}
