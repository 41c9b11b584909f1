#include "Aplikacja.h"
#include "Dialogs.h"
#include "DodajSerwer.h"
#include "FunkcjeIM.h"
#include "Glowny.h"
#include "Hasla.h"
#include "HttpGet.h"
#include "INI.h"
#include "KeepHeap.h"
#include "Konfiguracja.h"
#include "Powiadomienia.h"
#include "ProgramFolder.h"
#include "Pulpit.h"

#include "AtomicFile.h"
#include "Error.h"
#include "Serwery.h"
#include "Szyfrator.h"

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QLockFile>
#include <QSocketNotifier>
#include <QLocale>
#include <QSessionManager>
#include <QTimer>
#include <QTranslator>

#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// For the whole-program tests: VELKOR_TEST_STATE names a file into which the window's visible
// state is written after every cycle and a few times a second.
void WriteTestState(const QString& path, TFormGlowny& w)
{
    QJsonArray panels;
    for (int k = 0; k < 5; ++k)
        panels.append(w.statusPanel(k));
    const QJsonObject state{
        {QStringLiteral("visible"), w.isVisible()},
        {QStringLiteral("inTray"), w.inTray()},
        {QStringLiteral("window"), QString::number(w.winId())},
        {QStringLiteral("trayShown"), w.trayShown()},
        {QStringLiteral("trayIconIndex"), w.trayIconIndex()},
        {QStringLiteral("trayAnimating"), w.trayAnimating()},
        {QStringLiteral("trayHint"), w.trayHint()},
        {QStringLiteral("balloonText"), w.BalloonText()},
        {QStringLiteral("balloonsShown"), w.balloonsShown()},
        {QStringLiteral("notificationsShown"), w.notificationsShown()},
        {QStringLiteral("soundsStarted"), w.soundsStarted()},
        {QStringLiteral("cycles"), w.monitor().Licznik},
        {QStringLiteral("events"), w.Memo1Text()},
        {QStringLiteral("status"), w.Memo2Text()},
        {QStringLiteral("statusBar"), panels},
    };
    WriteFileAtomically(path, QJsonDocument(state).toJson(), false);
}

// --help and --version answer on the terminal and end: no window, no display needed. Anything else
// the program does not know is said on standard error with the usage, and it ends with status 2
// instead of starting in the tray as if nothing had been asked.
bool AnswerCommandLine(int argc, char** argv)
{
    static const char* const kUzycie =
        "Użycie: velkor-monitor [--help] [--version]\n"
        "\n"
        "VelkorMonitor obserwuje dzienniki zdarzeń (monit_log.txt) do pięciu serwerów\n"
        "i informuje o nowych zdarzeniach z obszaru powiadomień. Program startuje\n"
        "ukryty w zasobniku; okno otwiera kliknięcie jego ikony.\n"
        "\n"
        "Ustawienia i serwery: config.ini obok programu, a gdy tam nie można pisać,\n"
        "w $XDG_CONFIG_HOME/VelkorMonitor (zwykle ~/.config/VelkorMonitor).\n"
        "\n"
        "  --help     ten opis\n"
        "  --version  wersja programu\n"
        "\n"
        "Przyjmuje też standardowe opcje Qt (np. -platform, -display, -style).\n";
    // Qt's own options, which the application object takes (with one dash or two); those in the
    // first list take a value, in the next argument or after "=".
    static const char* const kOpcjeQtZWartoscia[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
        "qwindowtitle", "session", "display", "name", "title", "geometry", "style", "stylesheet"};
    static const char* const kOpcjeQt[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--version" || arg == "-v") {
            version = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        }
        QByteArray nazwa = arg.startsWith("--") ? arg.mid(2) : arg.startsWith('-') ? arg.mid(1) : QByteArray();
        const qsizetype rowne = nazwa.indexOf('=');
        const bool zWartoscia = rowne >= 0;
        if (zWartoscia)
            nazwa.truncate(rowne);
        bool znana = false;
        if (!nazwa.isEmpty()) {
            for (const char* o : kOpcjeQtZWartoscia) {
                if (nazwa == o) {
                    znana = true;
                    if (!zWartoscia)
                        ++i;  // its value
                }
            }
            for (const char* o : kOpcjeQt)
                znana = znana || (nazwa == o && !zWartoscia);
        }
        if (!znana) {
            std::fprintf(stderr, "%s: %s\n\n%s",
                         arg.startsWith('-') ? "Nieznana opcja" : "Nieznany argument", arg.constData(), kUzycie);
            std::exit(2);
        }
    }
    if (help) {
        std::printf("%s", kUzycie);
        return true;
    }
    if (version) {
        std::printf("VelkorMonitor %s\n", TFormGlowny::kWersja);
        return true;
    }
    return false;
}

bool AnyServerConfigured(const TIni& ini)
{
    for (int i = 1; i <= MaxSerwerow; ++i)
        if (!TrimCtl(ini.ReadSrvKey(QString::number(i), QStringLiteral("Nazwa"))).isEmpty())
            return true;
    return false;
}

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[0], &byte, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (AnswerCommandLine(argc, argv))
        return 0;
    KeepFreedHeap();
    // A limit on file sizes makes a write fail (and the program say so), instead of killing it.
    ::signal(SIGXFSZ, SIG_IGN);

    TAplikacja app(argc, argv);
    TAplikacja::setApplicationName(QStringLiteral("VelkorMonitor"));
    TAplikacja::setDesktopFileName(QStringLiteral("velkor-monitor"));
    // The window goes to the tray, and only the exit command (or a close that ends the program) quits.
    TAplikacja::setQuitOnLastWindowClosed(false);

    // Qt's own buttons and dialogs speak Polish too.
    QTranslator qtPolish;
    if (qtPolish.load(QLocale(QLocale::Polish, QLocale::Poland), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        TAplikacja::installTranslator(&qtPolish);

    const QString folder = ProgramFolder();
    // In a folder other users may change, config.ini and velkor.key could be theirs: nothing is read
    // or written there, not even the lock. Said on the terminal too.
    const QString unsafe = ProgramFolderProblem(folder);
    if (!unsafe.isEmpty()) {
        std::fprintf(stderr, "%s\n", unsafe.toUtf8().constData());
        Dialogs::Show(nullptr, {Dialogs::Kind::Critical, QString(), unsafe, QMessageBox::Ok});
        return 1;
    }
    // One program per folder: two would write the same config.ini and lastlog.txt.
    QLockFile lock(folder + QStringLiteral("/velkor-monitor.lock"));
    if (!lock.tryLock(200)) {
        Dialogs::Show(nullptr, {Dialogs::Kind::Warning, QString(),
                                QStringLiteral("Program VelkorMonitor jest już uruchomiony (%1).").arg(folder),
                                QMessageBox::Ok});
        return 1;
    }
    // Copies left by a write that was killed half-way hold the whole file, passwords included.
    RemoveStaleTemporaries(folder);
    const TIni ini(folder);
    try {
        ApplyStyle(ini.ReadKey(QStringLiteral("0"), QStringLiteral("Styl"), QStringLiteral("Velkor")));
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());  // a config.ini that cannot be read: said once, the program goes on
    }

    TSystemClock clock;
    THttpBatch fetcher;
    TFormGlowny glowny(folder, fetcher, clock);
    TFormDodajSerwer editor(
        ini, [&](const QString& s) { return glowny.Szyfruj(s); }, [&](const QString& s) { return glowny.Deszyfruj(s); },
        &glowny);
    TFormKonfiguracja konfiguracja(ini, editor, [&]() { return glowny.DomyslnyDzwiek(); }, &glowny);
    editor.SetOptionsDialog(&konfiguracja);
    glowny.SetOptionsDialog([&]() { return konfiguracja.ShowModal(); });

    // Server passwords: scrambled in config.ini, or in the desktop's keyring when the option is on.
    TMagazynQtKeychain magazyn;
    THasla hasla(
        ini, magazyn, [&](const QString& s) { return glowny.Szyfruj(s); },
        [&](const QString& s) { return glowny.Deszyfruj(s); });
    editor.SetPasswordStore(hasla.EditorStore());
    konfiguracja.SetKeyringSwitch(hasla.KeyringSwitch());
    konfiguracja.SetRegulyHooks({
        [&]() { return glowny.monitor().Wyciszenia(); },
        [&](const QString& serwer, const QString& urzadzenie) { return glowny.OdwolajWyciszenie(serwer, urzadzenie); },
        [&]() { return glowny.monitor().Potwierdzenia(); },
        [&](const QString& serwer, const QString& urzadzenie) { return glowny.CofnijPotwierdzenie(serwer, urzadzenie); },
    });
    glowny.monitor().UstawHasla(hasla.CyclePasswords());

    // Alerts go to the desktop's notification service when the session has one.
    TPowiadomienia powiadomienia(QDBusConnection::sessionBus());
    glowny.SetPowiadomienia(&powiadomienia);

    // Sleep and the network as the desktop tells them (logind and NetworkManager on the system
    // bus): a machine that sleeps or is offline is not taken for servers that fail.
    TPulpit pulpit;
    glowny.SetPulpit(&pulpit);
    pulpit.SluchajSnu(QDBusConnection::systemBus());
    pulpit.SluchajSieci();

    // The window has closed for good: the loop ends. Not quit(), which asks every window to close once
    // more and gives up when one stays open, so the program could run on with no window.
    QObject::connect(
        &glowny, &TFormGlowny::programEnds, &app, []() { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    // The end of the desktop session never waits on the program and never loses its record; the
    // program is not restarted by the session (the autostart entry is the user's choice).
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &glowny, [&](QSessionManager& manager) {
        manager.setRestartHint(QSessionManager::RestartNever);
        glowny.SessionEnding();
    });
    QObject::connect(&app, &QGuiApplication::saveStateRequest, &glowny,
                     [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
    // SIGTERM, SIGHUP and SIGINT (a session without a session manager, a service stop) end the
    // program the same way.
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[1], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &glowny, [&]() {
            char byte = 0;
            [[maybe_unused]] const auto n = ::read(g_signalPipe[1], &byte, 1);
            glowny.TerminationSignal();
        });
        struct sigaction sa{};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGHUP, SIGINT})
            ::sigaction(sig, &sa, nullptr);
    }

    QTimer stateTimer;
    const QString statePath = qEnvironmentVariable("VELKOR_TEST_STATE");
    if (!statePath.isEmpty()) {
        auto write = [&]() { WriteTestState(statePath, glowny); };
        QObject::connect(&glowny, &TFormGlowny::cycleFinished, &glowny, write);
        QObject::connect(&stateTimer, &QTimer::timeout, &glowny, write);
        stateTimer.start(300);
    }

    // Created minimised: the program goes straight to the tray.
    QTimer::singleShot(0, &glowny, &TFormGlowny::ApplicationEvents1Minimize);
    // A first start (no server yet) would show an empty window or only an icon: the options open on
    // their server page, ready to add one. Once per start, after the icon has docked.
    QTimer::singleShot(500, &glowny, [&]() {
        try {
            if (!AnyServerConfigured(ini)) {
                konfiguracja.OpenOnServersPage();
                glowny.SpeedButton1Click();
            }
        } catch (const TError&) {
            // an unreadable config.ini has been reported already
        }
    });
    // Stored passwords that the key file no longer opens: said once, with what to do.
    QTimer::singleShot(0, &glowny, [folder]() {
        try {
            const QString problem = KeyProblem(folder);
            if (!problem.isEmpty())
                TAplikacja::ShowError(problem);
        } catch (const TError&) {
            // an unreadable config.ini has been reported already
        }
    });
    return app.exec();
}
