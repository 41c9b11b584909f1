// The alerts on top of the cycle's report: a mute from the tray menu, the nightly quiet hours,
// desktop notifications with their actions, and servers switched off from the tray.
#include "Alerty.h"
#include "BoxRecorder.h"
#include "DbusBus.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeNotifications.h"
#include "Glowny.h"
#include "Powiadomienia.h"
#include "Szyfrator.h"
#include "Zasobnik.h"

#include <QAction>
#include <QDBusConnection>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include "QtWait.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

namespace {

// Builds one log line in the agent's format from a device and a time, with the other fields fixed.
// For "router" at 12:01:05 on 15 December 2026 it gives "router|port 1|Brak
// odpowiedzi|15.12.2026|12:01:05|awaria|5|". The third and sixth fields come back in the alerts as
// "Brak odpowiedzi :awaria", so changing them here breaks the texts the tests expect. Times keep
// whole seconds.
QString AgentLine(const QString& device, TDateTime when)
{
    const QDateTime t = FromDayCount(when);
    return QStringLiteral("%1|port 1|Brak odpowiedzi|%2|%3|awaria|5|")
        .arg(device, t.toString("dd.MM.yyyy"), t.toString("HH:mm:ss"));
}

const QString kUrl = QStringLiteral("http://127.0.0.1:8080/velkor-monit-log/monit_log.txt");

// Holds a whole program window over a temporary settings directory, a fake clock and a fake
// download. The order of the members matters: ini is built from dir, and w, which is handed
// fetcher and clock, is declared after them and so is destroyed before them. A test sets further
// keys, calls started() and then drives the cycles by hand.
class AlertyTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    // Noon on a fixed day. Expected texts such as "do 13:00" and the quiet-hours cases are
    // computed from this start, so moving it changes them.
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    FakeFetcher fetcher;
    BoxRecorder boxes;
    std::unique_ptr<TFormGlowny> w;
    // The whole log as the server would serve it. Lines are appended and the full list is given to
    // the fetcher again, so a cycle sees the old lines together with the new one.
    QStringList log;

    // Writes the settings before a window exists, so the tests can add or override keys before
    // make(). The password is stored encrypted with the same directory the window is later given.
    // Nothing is created at the sound's path here; the tests look at the count of sounds started.
    void SetUp() override
    {
        ini.WriteKey("0", "Sound", "1");
        ini.WriteKey("0", "SciezkaDzwiek", dir.filePath("alert.wav"));
        ini.WriteKey("1", "Nazwa", "alfa");
        ini.WriteKey("1", "IP", "127.0.0.1:8080");
        ini.WriteKey("1", "Login", "admin");
        ini.WriteKey("1", "Haslo", SzyfrujHaslo(dir.path(), "haslo"));
    }

    // Starts the program on the current settings, minimises it and stops its cycle timer, so the
    // tests call Monitoruj() themselves at a clock time they choose. The settings stay in dir,
    // which is why a second make() acts as a restart. The assignment builds the new window before
    // it destroys an old one, so a test that restarts calls w.reset() first.
    void make()
    {
        w = std::make_unique<TFormGlowny>(dir.path(), fetcher, clock);
        w->trayFallbackTries = 0;
        w->ApplicationEvents1Minimize();
        w->timerMonitoruj().stop();
    }

    // One cycle a minute later, with a new event of a new device in the log.
    void cycleWithEvent(const QString& device)
    {
        // The line is stamped five seconds before the new cycle and 65 seconds after the previous
        // one. From the start at 12:00:00 the cycle runs at 12:01:10 with a line of about
        // 12:01:05, so the event is newer than what the last cycle saw and not in the future.
        clock.advanceSeconds(70);
        log << AgentLine(device, clock.Now() - 5.0 / 86400);
        fetcher.SetLines(kUrl, log);
        w->Monitoruj();
    }

    // The first cycle reads the history; the events after it alert.
    void started()
    {
        // Tests that need other settings write them before this call. With an empty log the first
        // cycle leaves the sound count at zero, which is why tests can later expect absolute
        // counts such as 1.
        make();
        fetcher.SetLines(kUrl, log);
        w->Monitoruj();
    }
};


// ---------------------------------------------------------------------------------------------
// The notification model: what becomes of the notification of (what, server) as things change.

using Sprawa = TSprawa;
using Ruch = TRuch;

// Servers 1 "Alfa" and 2 "Beta", watched and reachable.
TSerweryAlertow DwaSerwery()
{
    // Slot 0 is left as it is by default: the model's notices that belong to no single server,
    // such as the keyring's, use 0 in their key. Neither server has failures, keyring trouble or a
    // standing log here, so this state also serves as "everything is well again".
    TSerweryAlertow s;
    s[1].Nazwa = "Alfa";
    s[1].Obserwowany = true;
    s[2].Nazwa = "Beta";
    s[2].Obserwowany = true;
    return s;
}

// Gives one server a run of failed cycles and the time of the first one. Bledy(2, 3) leaves Alfa
// reachable and says Beta has failed three times since 08:10:12, the time the expected text
// repeats. The state is taken by value, so the caller's copy is not changed.
TSerweryAlertow Bledy(int slot, int bledy, TSerweryAlertow s = DwaSerwery())
{
    s[size_t(slot)].Dostepnosc.Bledy = bledy;
    s[size_t(slot)].Dostepnosc.BrakOd = bledy > 0 ? At(2026, 12, 15, 8, 10, 12) : 0;
    return s;
}

// Puts the keyring's message on the named servers and leaves their failure counts alone. Pek({2})
// fills in "Beta", and the KeyringStarts case expects that sentence unchanged as the notice's
// text, so the two strings have to be edited together.
TSerweryAlertow Pek(std::initializer_list<int> sloty)
{
    TSerweryAlertow s = DwaSerwery();
    for (int i : sloty)
        s[size_t(i)].Pek = QString::fromUtf8("Hasło serwera „%1” jest w zablokowanym pęku kluczy systemu.").arg(s[size_t(i)].Nazwa);
    return s;
}

// Runs the event loop until done() holds; false when it does not within 10 s. (A QTRY_ macro that
// runs out only returns from the test, unseen by GoogleTest.)
template <class F>
bool Eventually(F done)
{
    return QTest::qWaitFor(done, 10000);
}

// The model's clock for standing logs, and the two forms of "since when".
const TDateTime kTeraz = At(2026, 12, 15, 15, 0, 0);
// The same day as kTeraz, so the title gives the hour alone: "od 14:02".
const TDateTime kDzis = At(2026, 12, 15, 14, 2, 0);
// The day before kTeraz, so the title names the day too: "od 14.12 14:02".
const TDateTime kWczoraj = At(2026, 12, 14, 14, 2, 0);

// The log of slot stands since od (limit 6 h).
TSerweryAlertow Stoi(int slot, TDateTime od = kDzis, TSerweryAlertow s = DwaSerwery())
{
    // Marks the log as standing, with its start and its limit in hours. The 6 is what the notice's
    // "od ponad 6 h" shows, so it cannot change without the expected text.
    s[size_t(slot)].Log = TLogBezZmian{true, od, 6};
    return s;
}

// The fields are device, port, kind and detail, then whether the entry is a whole answer and
// whether the device is Down. The model writes the default one as "router port 1 awaria :brak
// pingu". With down false it stands for the repeat of a device already acknowledged.
TZdarzenieSerwera Zdarzenie(const QString& urzadzenie, bool down = true)
{
    return {urzadzenie, "port 1", "awaria", "brak pingu", false, down};
}

// A cycle's report with one server in it. The name has to match the one DwaSerwery gives the slot,
// because Stan keys its Down devices by that name, as in "Alfa/router".
std::vector<TRaportSerwera> Raport(int slot, const QList<TZdarzenieSerwera>& zdarzenia, const QStringList& bledy = {})
{
    return {TRaportSerwera{slot, slot == 1 ? "Alfa" : "Beta", zdarzenia, bledy}};
}

// The model and the Down devices the test keeps ("Alfa/router").
struct Stan {
    TModelPowiadomien model;
    std::set<QString> down;
    // The model asks through this function whether a device is still Down. It reads the set at the
    // time of the question, so a test that erases "Alfa/router" and then refreshes sees the
    // change. It keeps a pointer to this object and must not outlive it.
    TWDown wDown() const
    {
        return [this](const QString& s, const QString& u) { return down.count(s + "/" + u) > 0; };
    }
    std::vector<TOperacja> PoCyklu(const TSerweryAlertow& s, bool wyciszone = false)
    {
        return model.PoCyklu(s, wyciszone, wDown());
    }
    // Plays the report's alert. The Down devices are entered in the set first, as the model later
    // decides by that set whether an event notice still has a reason to stay. If they were
    // missing, the next PoCyklu or Odswiez would find no device Down and withdraw the notice just
    // sent.
    std::vector<TOperacja> Alarm(const std::vector<TRaportSerwera>& r, const TSerweryAlertow& s = DwaSerwery(),
                                 bool bledyBezSerwera = false)
    {
        for (const TRaportSerwera& x : r)
            for (const TZdarzenieSerwera& z : x.Zdarzenia)
                if (z.Down)
                    down.insert(x.Nazwa + "/" + z.Urzadzenie);
        return model.Alarm(r, s, bledyBezSerwera, "Velkor Monitor");
    }
    // Uses the fixed kTeraz as the present, so whether a title names the day depends on the test's
    // start time alone.
    std::vector<TOperacja> Logi(const TSerweryAlertow& s, bool wyciszone = false)
    {
        return model.LogiBezZmian(s, wyciszone, kTeraz);
    }
};

// One row of the model's table: before brings a fresh model into a state and its operations are
// dropped, step is the change under test, and after is what must become of the notification of
// this kind and slot. Slot 0 stands for no single server.
struct ModelCase {
    const char* name;
    Sprawa sprawa;
    int slot;
    std::function<void(Stan&)> before;
    std::function<std::vector<TOperacja>(Stan&)> step;
    Ruch after;
    const char* title = "";  // the notification's title or a line of its text, where one is sent
    const char* text = "";
    // Lets GoogleTest print a row by its name; without it a failure would show the raw bytes of
    // the struct.
    friend void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
};

// For rows that start from an untouched model, which has not seen a cycle and knows no server
// names.
auto Nothing = [](Stan&) {};

// Rows that need an open notice often reach it in one step: Bledy(2, 5) as the first cycle already
// sends one. The rule is therefore "three failures or more and not told yet", not "exactly three",
// and StillOutOnceTheMuteIsOver depends on the same when it is told at the fourth failure. Wyslane
// is a new notice, Zastapione one put in place of an open one, Wycofane a withdrawal and Nic no
// operation.
const ModelCase kModelCases[] = {
    // Reachability: told once at the third failed cycle, once when back, withdrawn when it no longer holds.
    {"OutTwoCycles", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 1)); },
     [](Stan& s) { return s.PoCyklu(Bledy(2, 2)); }, Ruch::Nic},
    {"OutThirdCycle", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 2)); },
     [](Stan& s) { return s.PoCyklu(Bledy(2, 3)); }, Ruch::Wyslane, "Serwer „Beta” nie odpowiada",
     "Brak połączenia od 2026-12-15 08:10:12."},
    {"OutFourthCycle", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 3)); },
     [](Stan& s) { return s.PoCyklu(Bledy(2, 4)); }, Ruch::Nic},
    {"BackAfterTheNotice", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 5)); },
     [](Stan& s) { return s.PoCyklu(DwaSerwery()); }, Ruch::Zastapione, "Serwer „Beta” znów odpowiada",
     "Połączenie przywrócone."},
    {"BackAfterTheNoticeWasDismissed", Sprawa::Dostepnosc, 2,
     [](Stan& s) {
         // The outage is told, then the user closes the notice. The model must remember that it
         // told the outage, so the return is still announced, but as a new notice, because there
         // is no open one left to replace.
         s.PoCyklu(Bledy(2, 5));
         s.model.Zamknieta(TModelPowiadomien::Klucz(Sprawa::Dostepnosc, 2));
     },
     [](Stan& s) { return s.PoCyklu(DwaSerwery()); }, Ruch::Wyslane, "Serwer „Beta” znów odpowiada"},
    {"BackBeforeAnyNotice", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 2)); },
     [](Stan& s) { return s.PoCyklu(DwaSerwery()); }, Ruch::Nic},
    {"TheOtherServerOut", Sprawa::Dostepnosc, 1, [](Stan& s) { s.PoCyklu(Bledy(2, 5)); },
     [](Stan& s) { return s.PoCyklu(DwaSerwery()); }, Ruch::Nic},
    {"OutWhileMuted", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 2)); },
     [](Stan& s) { return s.PoCyklu(Bledy(2, 3), true); }, Ruch::Nic},
    {"StillOutOnceTheMuteIsOver", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 3), true); },
     [](Stan& s) { return s.PoCyklu(Bledy(2, 4)); }, Ruch::Wyslane, "Serwer „Beta” nie odpowiada"},
    {"BackWhileMuted", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 3)); },
     [](Stan& s) { return s.PoCyklu(DwaSerwery(), true); }, Ruch::Wycofane},
    {"SwitchedOffWhileOut", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 3)); },
     [](Stan& s) {
         // The state has no failures, which alone would read as "Beta answers again". Since the
         // server is no longer watched, the notice has to be withdrawn without that message.
         TSerweryAlertow x = DwaSerwery();
         x[2].Obserwowany = false;
         return s.PoCyklu(x);
     },
     Ruch::Wycofane},
    {"RenamedWhileOut", Sprawa::Dostepnosc, 2, [](Stan& s) { s.PoCyklu(Bledy(2, 3)); },
     [](Stan& s) {
         // The slot now carries another name and no failures. The outage told was Beta's, so the
         // notice goes; announcing that Gamma answers again would be about a server never reported
         // as out.
         TSerweryAlertow x = DwaSerwery();
         x[2].Nazwa = "Gamma";
         return s.PoCyklu(x);
     },
     Ruch::Wycofane},
    {"KeyringTroubleIsNotReachability", Sprawa::Dostepnosc, 2, Nothing, [](Stan& s) { return s.PoCyklu(Pek({2})); },
     Ruch::Nic},

    // The keyring: one notice when it starts, one when it ends.
    {"KeyringStarts", Sprawa::Pek, 0, [](Stan& s) { s.PoCyklu(DwaSerwery()); },
     [](Stan& s) { return s.PoCyklu(Pek({2})); }, Ruch::Wyslane, "Pęk kluczy niedostępny",
     "Hasło serwera „Beta” jest w zablokowanym pęku kluczy systemu."},
    {"KeyringGoesOn", Sprawa::Pek, 0, [](Stan& s) { s.PoCyklu(Pek({2})); },
     [](Stan& s) { return s.PoCyklu(Pek({1, 2})); }, Ruch::Nic},
    {"KeyringBack", Sprawa::Pek, 0, [](Stan& s) { s.PoCyklu(Pek({1, 2})); },
     [](Stan& s) { return s.PoCyklu(DwaSerwery()); }, Ruch::Zastapione, "Pęk kluczy znów dostępny"},

    // Events: per server, replaced while open, withdrawn once seen to.
    {"FirstEvent", Sprawa::Zdarzenia, 1, Nothing, [](Stan& s) { return s.Alarm(Raport(1, {Zdarzenie("router")})); },
     Ruch::Wyslane, "Velkor Monitor", "Alfa: router port 1 awaria :brak pingu"},
    {"TheCycleThatToldItEnds", Sprawa::Zdarzenia, 1, Nothing,
     [](Stan& s) {
         // The report's alert, then the end of the same cycle (the first one: no names known yet).
         std::vector<TOperacja> ops = s.Alarm(Raport(1, {Zdarzenie("router")}));
         // The operations of both calls are joined on purpose. If the end of the cycle withdrew
         // the notice the alert had just sent, there would be two operations with this key and the
         // check for at most one would fail.
         const std::vector<TOperacja> after = s.PoCyklu(DwaSerwery());
         ops.insert(ops.end(), after.begin(), after.end());
         return ops;
     },
     Ruch::Wyslane},
    {"ServerRenamedWithItsEventsShown", Sprawa::Zdarzenia, 1,
     [](Stan& s) {
         // This cycle teaches the model that slot 1 is called Alfa. A change of name can be
         // noticed only against a name seen before, so without it the row would not test a rename.
         s.PoCyklu(DwaSerwery());
         s.Alarm(Raport(1, {Zdarzenie("router")}));
     },
     [](Stan& s) {
         TSerweryAlertow x = DwaSerwery();
         x[1].Nazwa = "Omega";
         return s.PoCyklu(x);
     },
     Ruch::Wycofane},
    {"AnotherServersEvent", Sprawa::Zdarzenia, 1, [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router")})); },
     [](Stan& s) { return s.Alarm(Raport(2, {Zdarzenie("switch")})); }, Ruch::Nic},
    {"NextEventOfTheServer", Sprawa::Zdarzenia, 1, [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router")})); },
     [](Stan& s) { return s.Alarm(Raport(1, {Zdarzenie("switch")})); }, Ruch::Zastapione, "Velkor Monitor",
     "Alfa: switch port 1 awaria :brak pingu\nAlfa: router port 1 awaria :brak pingu"},
    {"NextEventAfterTheNoticeWasDismissed", Sprawa::Zdarzenia, 1,
     [](Stan& s) {
         // Closing the notice drops the lines it had gathered. The next alert is therefore a new
         // notice with the switch line alone, where the row above, with the notice still open,
         // keeps the router line under it.
         s.Alarm(Raport(1, {Zdarzenie("router")}));
         s.model.Zamknieta(TModelPowiadomien::Klucz(Sprawa::Zdarzenia, 1));
     },
     [](Stan& s) { return s.Alarm(Raport(1, {Zdarzenie("switch")})); }, Ruch::Wyslane, "Velkor Monitor",
     "Alfa: switch port 1 awaria :brak pingu"},
    {"WindowOpened", Sprawa::Zdarzenia, 1, [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router")})); },
     [](Stan& s) { return s.model.OknoOtwarte(); }, Ruch::Wycofane},
    {"DeviceAcknowledged", Sprawa::Zdarzenia, 1, [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router")})); },
     [](Stan& s) {
         // Takes the device out of the Down set, as an acknowledgement does, and refreshes without
         // a cycle: the notice must go at once and not wait for the next download.
         s.down.erase("Alfa/router");
         return s.model.Odswiez(s.wDown());
     },
     Ruch::Wycofane},
    {"DeviceUpAgainAfterACycle", Sprawa::Zdarzenia, 1, [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router")})); },
     [](Stan& s) {
         // The same change of the set, but noticed at the end of a cycle and not by an explicit
         // refresh.
         s.down.erase("Alfa/router");
         return s.PoCyklu(DwaSerwery());
     },
     Ruch::Wycofane},
    {"OneOfTwoDevicesAcknowledged", Sprawa::Zdarzenia, 1,
     [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router"), Zdarzenie("switch")})); },
     [](Stan& s) {
         // The switch is still Down, so the notice keeps its reason. It is not sent again with a
         // shorter text either: no operation at all is expected.
         s.down.erase("Alfa/router");
         return s.model.Odswiez(s.wDown());
     },
     Ruch::Nic},
    {"RepeatOfAnAcknowledgedDeviceOnly", Sprawa::Zdarzenia, 1, Nothing,
     [](Stan& s) { return s.Alarm(Raport(1, {Zdarzenie("router", false)})); }, Ruch::Nic},
    {"ServerSwitchedOffWithItsEventsShown", Sprawa::Zdarzenia, 1,
     [](Stan& s) { s.Alarm(Raport(1, {Zdarzenie("router")})); },
     [](Stan& s) {
         TSerweryAlertow x = DwaSerwery();
         x[1].Obserwowany = false;
         return s.PoCyklu(x);
     },
     Ruch::Wycofane},

    // Errors: a failed download is reachability's, never a second, generic notice.
    {"FailedDownload", Sprawa::Bledy, 2, Nothing,
     [](Stan& s) { return s.Alarm(Raport(2, {}, {"Błąd: http://beta -> Connection refused"}), Bledy(2, 1)); },
     Ruch::Nic},
    {"UnreadableLinesOfAServerThatAnswers", Sprawa::Bledy, 2, Nothing,
     [](Stan& s) { return s.Alarm(Raport(2, {}, {"Błąd: 2 linie nieczytelne", "Błąd: inna"})); }, Ruch::Wyslane,
     "Velkor Monitor", "Beta: Wykryto błąd\nBłąd: 2 linie nieczytelne\ni 1 więcej"},
    {"ErrorsOfNoServer", Sprawa::Bledy, 0, Nothing, [](Stan& s) { return s.Alarm({}, DwaSerwery(), true); },
     Ruch::Wyslane, "Velkor Monitor", "Wykryto błąd"},
    {"ErrorsSeenInTheWindow", Sprawa::Bledy, 2, [](Stan& s) { s.Alarm(Raport(2, {}, {"Błąd: nieczytelne"})); },
     [](Stan& s) { return s.model.OknoOtwarte(); }, Ruch::Wycofane},

    // A log that stands: told once when it starts, withdrawn when it grows or its server goes.
    {"LogStartsStanding", Sprawa::LogBezZmian, 1, Nothing, [](Stan& s) { return s.Logi(Stoi(1)); }, Ruch::Wyslane,
     "Log serwera Alfa bez zmian od 14:02",
     "Log nie rośnie od ponad 6 h. Urządzenia tego serwera ze statusem Down nie są uznawane za sprawne, dopóki "
     "log znów nie urośnie."},
    {"LogStandingSinceAnotherDay", Sprawa::LogBezZmian, 1, Nothing, [](Stan& s) { return s.Logi(Stoi(1, kWczoraj)); },
     Ruch::Wyslane, "Log serwera Alfa bez zmian od 14.12 14:02"},
    {"LogNotStanding", Sprawa::LogBezZmian, 1, Nothing, [](Stan& s) { return s.Logi(DwaSerwery()); }, Ruch::Nic},
    {"LogOfTheOtherServerStands", Sprawa::LogBezZmian, 1, Nothing, [](Stan& s) { return s.Logi(Stoi(2)); }, Ruch::Nic},
    {"LogStillStanding", Sprawa::LogBezZmian, 1, [](Stan& s) { s.Logi(Stoi(1)); },
     [](Stan& s) { return s.Logi(Stoi(1)); }, Ruch::Nic},
    {"LogStillStandingAfterTheNoticeWasDismissed", Sprawa::LogBezZmian, 1,
     [](Stan& s) {
         // A closed notice is not an ended state. The log stands as before, so the model must keep
         // in mind that it has told this and stay silent, or the user would get the notice back at
         // the next cycle.
         s.Logi(Stoi(1));
         s.model.Zamknieta(TModelPowiadomien::Klucz(Sprawa::LogBezZmian, 1));
     },
     [](Stan& s) { return s.Logi(Stoi(1)); }, Ruch::Nic},
    {"LogGrowsAgain", Sprawa::LogBezZmian, 1, [](Stan& s) { s.Logi(Stoi(1)); },
     [](Stan& s) { return s.Logi(DwaSerwery()); }, Ruch::Wycofane},
    {"LogStandsAgainAfterGrowing", Sprawa::LogBezZmian, 1,
     [](Stan& s) {
         // Growing clears what the model remembers of the first standstill. The second one is then
         // told as new, with its own start, 14.12 14:02, and not the time of the first.
         s.Logi(Stoi(1));
         s.Logi(DwaSerwery());
     },
     [](Stan& s) { return s.Logi(Stoi(1, kWczoraj)); }, Ruch::Wyslane, "Log serwera Alfa bez zmian od 14.12 14:02"},
    {"LogServerSwitchedOffWhileStanding", Sprawa::LogBezZmian, 1, [](Stan& s) { s.Logi(Stoi(1)); },
     [](Stan& s) {
         // The log still stands here, so the withdrawal can come only from the server no longer
         // being watched.
         TSerweryAlertow x = Stoi(1);
         x[1].Obserwowany = false;
         return s.Logi(x);
     },
     Ruch::Wycofane},
    {"LogServerRenamedWhileStanding", Sprawa::LogBezZmian, 1, [](Stan& s) { s.Logi(Stoi(1)); },
     [](Stan& s) {
         TSerweryAlertow x = DwaSerwery();
         x[1].Nazwa = "Gamma";
         return s.Logi(x);
     },
     Ruch::Wycofane},
    {"LogStartsStandingWhileMuted", Sprawa::LogBezZmian, 1, Nothing, [](Stan& s) { return s.Logi(Stoi(1), true); },
     Ruch::Nic},
    {"LogStillStandingOnceTheMuteIsOver", Sprawa::LogBezZmian, 1, [](Stan& s) { s.Logi(Stoi(1), true); },
     [](Stan& s) { return s.Logi(Stoi(1)); }, Ruch::Wyslane, "Log serwera Alfa bez zmian od 14:02"},
    {"LogGrowsWhileMuted", Sprawa::LogBezZmian, 1, [](Stan& s) { s.Logi(Stoi(1)); },
     [](Stan& s) { return s.Logi(DwaSerwery(), true); }, Ruch::Wycofane},
};

class ModelTable : public ::testing::TestWithParam<ModelCase> {};

// Runs one row on a fresh model. Operations for other keys are dropped, so a row judges its own
// notification even when the step also concerns another server.
TEST_P(ModelTable, BeforeToAfter)
{
    const ModelCase& c = GetParam();
    Stan s;
    c.before(s);
    const std::vector<TOperacja> ops = c.step(s);
    const QString klucz = TModelPowiadomien::Klucz(c.sprawa, c.slot);
    std::vector<TOperacja> mine;
    for (const TOperacja& op : ops)
        if (op.Klucz == klucz)
            mine.push_back(op);
    // Also guards the lookups of mine[0] below, which would otherwise judge the first of several
    // operations and hide the rest.
    ASSERT_LE(mine.size(), 1u) << "one notification per server and kind";
    // The model expresses "nothing changes" by returning no operation for the key, so an empty
    // list is read as Nic.
    const Ruch ruch = mine.empty() ? Ruch::Nic : mine[0].Ruch;
    EXPECT_EQ(int(ruch), int(c.after));
    // An empty expected title or text means the row does not check it; rows that expect a
    // withdrawal or nothing leave both empty.
    if (!mine.empty() && *c.title) {
        EXPECT_EQ(mine[0].Tresc.title, QString::fromUtf8(c.title));
    }
    if (!mine.empty() && *c.text) {
        EXPECT_EQ(mine[0].Tresc.text, QString::fromUtf8(c.text));
    }
    // The model's own record must agree with what it asked for: open after sending or replacing,
    // closed after withdrawing. Nothing is checked for Nic, since both states occur there:
    // OutFourthCycle leaves a notice open, OutTwoCycles has none.
    if (ruch == Ruch::Wyslane || ruch == Ruch::Zastapione) {
        EXPECT_TRUE(s.model.Otwarta(klucz));
    } else if (ruch == Ruch::Wycofane) {
        EXPECT_FALSE(s.model.Otwarta(klucz));
    }
}

// The row's name becomes part of the test's name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ModelTable, ::testing::ValuesIn(kModelCases),
                         [](const auto& c) { return std::string(c.param.name); });

// What an event notice says and asks: the worst line decides its urgency; more than three lines are
// counted; a line of a whole answer says where to look.
TEST(ModelCertificate, AChangedKeyIsToldOnceAndWithdrawnWhenTheServerIsDownloadedAgain)
{
    TModelPowiadomien model;
    const QString klucz = TModelPowiadomien::Klucz(Sprawa::Certyfikat, 1);
    // The error line is the same in both variants and only the flag differs. The model has to go
    // by ZmianaCertyfikatu, not by the wording of the error.
    auto zmiana = [](bool changed) {
        TRaportSerwera r{1, "Alfa", {}, {"Błąd: https://alfa/x -> The server's certificate has changed"}};
        r.ZmianaCertyfikatu = changed;
        return std::vector<TRaportSerwera>{r};
    };
    // The steps share one model and build on each other, so their order is part of the test. The
    // third and fourth both come without the flag; what tells them apart is the failure count, 3
    // against 0. A failed download says nothing about the key and leaves the notice, while a
    // successful one withdraws it.
    struct Step {
        const char* what;
        bool changed;
        TSerweryAlertow serwery;
        Ruch ruch;  // Nic: no operation
    } steps[] = {
        {"the key changed", true, Bledy(1, 1), Ruch::Wyslane},
        {"still changed: not told again", true, Bledy(1, 2), Ruch::Nic},
        {"out of reach now: the notice stays", false, Bledy(1, 3), Ruch::Nic},
        {"downloaded again", false, DwaSerwery(), Ruch::Wycofane},
        {"changed once more", true, Bledy(1, 1), Ruch::Wyslane},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        const std::vector<TOperacja> ops = model.Certyfikaty(zmiana(st.changed), st.serwery);
        if (st.ruch == Ruch::Nic) {
            EXPECT_TRUE(ops.empty());
            continue;
        }
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].Ruch, st.ruch);
        EXPECT_EQ(ops[0].Klucz, klucz);
        if (st.ruch == Ruch::Wyslane) {
            EXPECT_EQ(ops[0].Tresc.title, "Certyfikat serwera Alfa się zmienił");
            EXPECT_EQ(ops[0].Tresc.kind, CycleView::BalloonKind::Error);
        }
    }
    // Dismissed (or shown as a balloon) while the key is still wrong: not told again.
    model.Zamknieta(klucz);
    // The table ended with a notice sent, which was then closed. The model still knows it has told
    // this change, so the same report yields no operation.
    EXPECT_TRUE(model.Certyfikaty(zmiana(true), Bledy(1, 2)).empty());
    // A cycle without failures makes the model forget the change it had told. Its result is not
    // looked at, but without this step the next report would count as already told and there would
    // be no open notice for the last check to withdraw.
    model.Certyfikaty({}, DwaSerwery());
    // A server no longer watched takes its notice along.
    model.Certyfikaty(zmiana(true), Bledy(1, 1));
    TSerweryAlertow off = DwaSerwery();
    off[1].Obserwowany = false;
    const std::vector<TOperacja> ops = model.Certyfikaty({}, off);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].Ruch, Ruch::Wycofane);
}

TEST(ModelEvents, TextUrgencyAndActionsFollowTheLines)
{
    struct Case {
        const char* name;
        QList<TZdarzenieSerwera> zdarzenia;
        const char* text;
        CycleView::BalloonKind kind;
        // Serves three checks: the list itself, in the order of the events, and whether
        // "Potwierdź" and the mute of the device are offered, which holds exactly when the list is
        // not empty.
        QStringList confirm;  // the devices "Potwierdź" acknowledges; none: not offered
    };
    // A whole answer that is not in the log's format. It is not Down, so it is shown as a warning
    // and gives nothing to acknowledge.
    TZdarzenieSerwera cala{"<html>", "", "", "", true, false};
    // An event without a port. The text must leave the field out without a double space: "ups
    // bateria :zasilanie z baterii".
    TZdarzenieSerwera bezSzczegolu{"ups", "", "bateria", "zasilanie z baterii", false, true};
    // In the third case five events come in mixed order. The three that are Down, a, ups and c,
    // fill the three lines in the order given; the whole answer and the repeat of d, which is not
    // Down, are left over and counted as "i 2 więcej". One Down line is enough to make the notice
    // an error.
    const Case cases[] = {
        {"DownIsCritical", {Zdarzenie("router")}, "Alfa: router port 1 awaria :brak pingu", CycleView::BalloonKind::Error,
         {"router"}},
        {"WholeAnswerIsNormal", {cala}, "Alfa: odpowiedź serwera bez zdarzeń w formacie dziennika (cała w oknie programu)",
         CycleView::BalloonKind::Warning, {}},
        {"DownLinesFirstAndTheRestCounted",
         {cala, Zdarzenie("a"), bezSzczegolu, Zdarzenie("c"), Zdarzenie("d", false)},
         "Alfa: a port 1 awaria :brak pingu\nAlfa: ups bateria :zasilanie z baterii\nAlfa: c port 1 awaria :brak pingu\n"
         "i 2 więcej",
         CycleView::BalloonKind::Error, {"a", "ups", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case, as an open notice from the case before would add its lines
        // to the text and turn the operation into a replacement.
        Stan s;
        const std::vector<TOperacja> ops = s.Alarm(Raport(1, c.zdarzenia));
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].Tresc.text, QString::fromUtf8(c.text));
        EXPECT_EQ(ops[0].Tresc.kind, c.kind);
        EXPECT_EQ(ops[0].Tresc.confirm, !c.confirm.isEmpty());
        EXPECT_EQ(ops[0].Tresc.muteDevice, !c.confirm.isEmpty()) << "offered with \"Potwierdź\"";
        // In the notification protocol -1 leaves the time on screen to the server, so an event
        // notice sets no limit of its own.
        EXPECT_EQ(ops[0].Tresc.expireMs, -1);
        EXPECT_EQ(s.model.Potwierdzenie(ops[0].Klucz).Urzadzenia, c.confirm);
    }
}

}  // namespace

TEST_F(AlertyTest, MuteSilencesAlertsButEventsGoOnAndItSurvivesARestart)
{
    started();
    w->Wycisz(60);
    EXPECT_TRUE(w->trayHint().endsWith(QString::fromUtf8("\nPowiadomienia wyciszone do 13:00"))) << w->trayHint().toStdString();
    // The mute is stored as the time it ends and not as a duration. That is what lets the restart
    // further down pick it up without counting the hour anew.
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), "2026-12-15 13:00:00");

    // Counts are compared with the one taken here, so a balloon shown by the start itself would
    // not spoil the check.
    const int balloons = w->balloonsShown();
    cycleWithEvent("router");
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> router port 1")) << "events still reach the pane";
    EXPECT_EQ(w->monitor().slDown().size(), 1);
    EXPECT_EQ(w->balloonsShown(), balloons) << "no balloon";
    EXPECT_EQ(w->soundsStarted(), 0) << "no sound";
    EXPECT_EQ(w->trayIconIndex(), 1) << "the icon still shows the alert";

    // The window shown and not in use: no flashing either.
    w->TrayIcon1Click();
    w->memo2()->setFocus();
    cycleWithEvent("switch");
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> switch port 1"));
    EXPECT_EQ(w->flashesStarted(), 0);
    EXPECT_EQ(w->soundsStarted(), 0);

    // The mute is a setting: a new start keeps it.
    w.reset();
    make();
    EXPECT_TRUE(w->Wyciszone());
    EXPECT_TRUE(w->trayHint().contains(QString::fromUtf8("Powiadomienia wyciszone do 13:00")));

    // Revoking has to clear the hint line at once; the check below comes before the next cycle.
    w->WlaczPowiadomienia();
    EXPECT_FALSE(w->Wyciszone());
    EXPECT_FALSE(w->trayHint().contains(QString::fromUtf8("wyciszone")));
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();  // the history of the new start alerts as usual
    // Taken after the new window's first cycle, which alerts for the lines already in the log.
    // From here the ups event alone may add a balloon and a sound.
    const int before = w->balloonsShown();
    const int sounds = w->soundsStarted();
    cycleWithEvent("ups");
    EXPECT_EQ(w->balloonsShown(), before + 1) << "alerts again";
    EXPECT_EQ(w->soundsStarted(), sounds + 1);
}

TEST_F(AlertyTest, MuteEndsByItselfOrLastsUntilRevoked)
{
    started();
    w->Wycisz(15);
    EXPECT_TRUE(w->Wyciszone());
    // One minute past the end. No cycle and no timer runs in between, so Wyciszone() has to
    // compare the end with the clock when it is asked.
    clock.advanceMinutes(16);
    EXPECT_FALSE(w->Wyciszone()) << "a quarter of an hour has passed";
    cycleWithEvent("router");
    EXPECT_EQ(w->soundsStarted(), 1);

    // -1 asks for a mute without an end. Thirty days later it must still hold, and the setting
    // contains the words "do odwołania" in place of a date.
    w->Wycisz(-1);
    clock.advanceMinutes(60 * 24 * 30);
    EXPECT_TRUE(w->Wyciszone());
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), QString::fromUtf8("do odwołania"));
    cycleWithEvent("switch");
    // Still the one sound from the router event, so the switch event was silent.
    EXPECT_EQ(w->soundsStarted(), 1);
}

TEST_F(AlertyTest, TrayMenuOffersMuteAndUnmute)
{
    started();
    QMenu* menu = w->zasobnik().menu();
    // The menu is not opened in the test. Emitting the signal by hand gives it the occasion to
    // bring its entries up to date, which is why it is repeated after the mute changes.
    emit menu->aboutToShow();
    EXPECT_FALSE(w->zasobnik().unmuteAction()->isVisible());
    QStringList mutes;
    for (QAction* a : w->zasobnik().muteMenu()->actions())
        mutes << a->text();
    EXPECT_EQ(mutes, (QStringList{"15 min", "1 h", "4 h", QString::fromUtf8("do odwołania")}));
    // Index 2 is "4 h" in the list just checked: 12:00 plus four hours gives 16:00.
    w->zasobnik().muteMenu()->actions()[2]->trigger();
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), "2026-12-15 16:00:00");
    emit menu->aboutToShow();
    EXPECT_TRUE(w->zasobnik().unmuteAction()->isVisible());
    w->zasobnik().unmuteAction()->trigger();
    EXPECT_FALSE(w->Wyciszone());
    EXPECT_EQ(menu->actions().last()->text(), QString::fromUtf8("Zakończ")) << "the exit stays last";
}

TEST_F(AlertyTest, QuietHoursShowButDoNotSoundOrFlash)
{
    struct Case {
        const char* od;
        const char* do_;
        bool quiet;
    };
    // The clock stands at 12:00 and moves a few minutes.
    for (const Case& c : {Case{"11:00", "13:00", true}, Case{"22:00", "12:30", true}, Case{"12:30", "11:00", false},
                          Case{"12:00", "12:00", false}, Case{"", "", false}}) {
        // The cases around noon: 11:00-13:00 contains it; 22:00-12:30 runs over midnight and still
        // contains it; 12:30-11:00 also runs over midnight but leaves out the gap that holds noon;
        // equal or empty ends mean no quiet hours. The two events come at 12:01:10 and 12:02:20,
        // well before 12:30.
        SCOPED_TRACE(std::string(c.od) + "-" + c.do_);
        ini.WriteKey("0", "CiszaOd", c.od);
        ini.WriteKey("0", "CiszaDo", c.do_);
        // The turn before moved the clock and filled the log. Both go back to the start, so the
        // counts of 1 below mean the same in every turn.
        clock.set(At(2026, 12, 15, 12, 0, 0));
        log.clear();
        started();
        EXPECT_EQ(w->CiszaNocna(), c.quiet);
        EXPECT_EQ(w->trayHint().contains(QString::fromUtf8("Cisza nocna do ")), c.quiet);
        cycleWithEvent("router");
        EXPECT_EQ(w->balloonsShown(), 1) << "the balloon shows in the quiet hours too";
        EXPECT_EQ(w->soundsStarted(), c.quiet ? 0 : 1);
        w->TrayIcon1Click();
        w->memo2()->setFocus();
        cycleWithEvent("switch");
        EXPECT_EQ(w->flashesStarted(), c.quiet ? 0 : 1);
        // Ends this window before the next turn writes new hours and starts another, so two
        // windows do not share the settings directory.
        w.reset();
    }
}

TEST_F(AlertyTest, ServersMenuSwitchesAServerOffAndOn)
{
    ini.WriteKey("3", "Nazwa", "gamma");
    ini.WriteKey("3", "IP", "127.0.0.3:8080");
    ini.WriteKey("3", "Aktywny", "0");
    started();
    QMenu* servers = w->zasobnik().serversMenu();
    emit w->zasobnik().menu()->aboutToShow();
    // Slot 2 is not configured and gets no entry, so the position in the menu is not the slot: the
    // second entry is server 3, as the writes below confirm.
    ASSERT_EQ(servers->actions().size(), 2);
    EXPECT_EQ(servers->actions()[0]->text(), "alfa");
    EXPECT_TRUE(servers->actions()[0]->isChecked());
    EXPECT_EQ(servers->actions()[1]->text(), "gamma");
    EXPECT_FALSE(servers->actions()[1]->isChecked());

    // setChecked emits toggled but not triggered, so this passes only when the menu does not wait
    // for triggered. The setting has to be written at once, without a cycle.
    servers->actions()[0]->setChecked(false);
    EXPECT_EQ(ini.ReadSrvKey("1", "Aktywny"), "0");
    servers->actions()[1]->setChecked(true);
    EXPECT_EQ(ini.ReadSrvKey("3", "Aktywny"), "1");
}

// Desktop notifications through a notification service on a private session bus.
class NotificationsTest : public AlertyTest {
protected:
    // Declared before the bus and the program's connection, so it is in place by the time anything
    // asks for the desktop's settings.
    FakeGsettings gsettings;  // GNOME's settings: none unless a test sets a value
    DbusBus bus;
    // The program and the server are two separate clients of the bus although they live in one
    // process, so calls and signals travel through the bus daemon. Both sides need the event loop
    // to run, which is why the tests wait for a result and do not look at it straight after a
    // call.
    QDBusConnection program = QDBusConnection::connectToBus(bus.Address(), "alerty-program");
    QDBusConnection server = QDBusConnection::connectToBus(bus.Address(), "alerty-server");
    std::unique_ptr<FakeNotifications> service;
    std::unique_ptr<TPowiadomienia> powiadomienia;

    // Goes from the user to the used: the window holds a plain pointer to powiadomienia and must
    // go first, and powiadomienia goes before the server it talks to. The connections' names are
    // released last, so the next test can connect under them again.
    void TearDown() override
    {
        w.reset();
        powiadomienia.reset();
        service.reset();
        QDBusConnection::disconnectFromBus("alerty-program");
        QDBusConnection::disconnectFromBus("alerty-server");
    }

    // The program with a notification server (the test's own, if it made one), once the
    // desktop's do-not-disturb is known.
    void withService()
    {
        if (!service)
            service = std::make_unique<FakeNotifications>(server);
        // ASSERT_TRUE and the QTRY macro below return from this helper alone, not from the test
        // that called it. In that case make() has not run and w is null.
        ASSERT_TRUE(service->Register());
        powiadomienia = std::make_unique<TPowiadomienia>(program);
        // The window is made only after this. An alert raised before the server is known would
        // have no service to go to, and one raised before the do-not-disturb is known could still
        // make a sound.
        QTRY_VERIFY_WITH_TIMEOUT(powiadomienia->available() && powiadomienia->doNotDisturbSettled(), 10000);
        make();
        w->SetPowiadomienia(powiadomienia.get());
        fetcher.SetLines(kUrl, log);
        w->Monitoruj();
    }
};

TEST_F(NotificationsTest, AlertsGoToTheServiceAndItsActionsAreHeard)
{
    withService();
    cycleWithEvent("router");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);
    const FakeNotifications::Call& c = service->calls[0];
    EXPECT_EQ(c.summary, "Velkor Monitor");
    EXPECT_EQ(c.body, QString::fromUtf8("alfa: router port 1 Brak odpowiedzi :awaria"));
    EXPECT_EQ(c.hints.value("urgency").toInt(), 2) << "the device is Down";
    EXPECT_EQ(c.hints.value("desktop-entry").toString(), "velkor-monitor");
    EXPECT_FALSE(c.hints.contains("suppress-sound"));
    // The protocol passes actions as one flat list of pairs, a key and then its label. The keys
    // are what comes back when a button is pressed, and "default" is the click on the
    // notification's body.
    EXPECT_EQ(c.actions, (QStringList{"default", QString::fromUtf8("Pokaż"), "potwierdz", QString::fromUtf8("Potwierdź"),
                                      "wycisz-urzadzenie", QString::fromUtf8("Wycisz urządzenie"), "wycisz1h",
                                      "Wycisz na 1 h"}));
    EXPECT_EQ(w->balloonsShown(), 0) << "no balloon beside the notification";
    EXPECT_EQ(w->soundsStarted(), 1) << "the program's own sound as before";

    // The server's next alert replaces it, the earlier line kept under the new one.
    cycleWithEvent("switch");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 2, 10000);
    // The new alert must name the earlier notification as the one it replaces, or the desktop
    // would show two for the same server.
    EXPECT_EQ(service->calls[1].replacesId, service->calls[0].id);
    EXPECT_EQ(service->calls[1].body, QString::fromUtf8("alfa: switch port 1 Brak odpowiedzi :awaria\n"
                                                        "alfa: router port 1 Brak odpowiedzi :awaria"));
    const uint id = service->calls[1].id;

    // "Wycisz na 1 h" mutes the alerts for an hour.
    service->InvokeAction(id, "wycisz1h");
    QTRY_VERIFY_WITH_TIMEOUT(w->Wyciszone(), 10000);
    // The fake clock has not moved since the second cycle, so the end can be computed here as one
    // twenty-fourth of a day from now.
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), FromDayCount(clock.Now() + 1.0 / 24).toString("yyyy-MM-dd HH:mm:ss"));

    // "Pokaż" (the click on it) restores the window; another program's notification is none of ours.
    service->InvokeAction(id + 100, "default");
    // That nothing happens cannot be waited for, so the event loop runs for a fixed time, long
    // enough for a wrong reaction to show itself.
    QTest::qWait(300);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(service->closeCalls.empty());
    service->InvokeAction(id, "default");
    QTRY_VERIFY_WITH_TIMEOUT(w->isVisible(), 10000);
    // The window shows the events now: their notification goes.
    QTRY_COMPARE_WITH_TIMEOUT(service->closeCalls, std::vector<uint>{id}, 10000);
}

// "Potwierdź" on an event notification acknowledges its Down devices and withdraws it; an
// acknowledgement from the status pane withdraws the notice of that device too.
TEST_F(NotificationsTest, AcknowledgingWithdrawsTheDevicesNotice)
{
    withService();
    cycleWithEvent("router");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);
    const uint first = service->calls[0].id;
    service->InvokeAction(first, "potwierdz");
    QTRY_VERIFY_WITH_TIMEOUT(w->monitor().Potwierdzone("alfa", "router"), 10000);
    // Checked without another cycle: the acknowledgement itself has to redraw the pane.
    EXPECT_TRUE(w->Memo2Text().endsWith(" [potwierdzone]")) << "the status pane redrawn: " << w->Memo2Text().toStdString();
    QTRY_COMPARE_WITH_TIMEOUT(service->closeCalls, std::vector<uint>{first}, 10000);

    // The next event is a notice of its own, with only its line.
    cycleWithEvent("switch");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 2, 10000);
    // The router's notice was withdrawn, so there is nothing to replace and 0 asks for a new
    // notification. Its body must not carry the router line over.
    EXPECT_EQ(service->calls[1].replacesId, 0u);
    EXPECT_EQ(service->calls[1].body, QString::fromUtf8("alfa: switch port 1 Brak odpowiedzi :awaria"));
    const uint second = service->calls[1].id;
    // PotwierdzLinie takes the full line of the Down list, not a device name, so the entry is
    // looked up by its first field. If none is found, the empty text is refused and the assertion
    // stops the test.
    QString entry;
    for (const QString& e : w->monitor().slDown())
        if (e.startsWith("switch|"))
            entry = e;
    ASSERT_TRUE(w->PotwierdzLinie(entry));
    // closeCalls keeps growing, so the first id is expected again before the second. An extra or
    // repeated withdrawal would fail the comparison too.
    QTRY_COMPARE_WITH_TIMEOUT(service->closeCalls, (std::vector<uint>{first, second}), 10000);
}

TEST_F(NotificationsTest, QuietHoursAskForSilenceAndTheSettingChoosesTheBalloon)
{
    ini.WriteKey("0", "CiszaOd", "11:00");
    ini.WriteKey("0", "CiszaDo", "13:00");
    withService();
    cycleWithEvent("router");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);
    EXPECT_EQ(service->calls[0].hints.value("suppress-sound").toBool(), true);
    EXPECT_EQ(w->soundsStarted(), 0);

    // Changed while the program runs and followed by an ordinary cycle: the setting has to take
    // effect without a restart. One notification before it and one balloon after it show that an
    // alert goes one way or the other, not both.
    ini.WriteKey("0", "Powiadomienia", "0");
    cycleWithEvent("switch");
    QTest::qWait(300);
    EXPECT_EQ(service->calls.size(), 1u) << "the balloon always, when notifications are off";
    EXPECT_EQ(w->balloonsShown(), 1);
}

TEST_F(NotificationsTest, AServerOutOfReachIsShownApartFromEvents)
{
    const QString kBeta = QStringLiteral("http://127.0.0.2:8080/velkor-monit-log/monit_log.txt");
    ini.WriteKey("2", "Nazwa", "beta");
    ini.WriteKey("2", "IP", "127.0.0.2:8080");
    ini.WriteKey("2", "Login", "admin");
    ini.WriteKey("2", "Haslo", SzyfrujHaslo(dir.path(), "haslo"));
    withService();
    // Taken after the first cycle, so whatever the start sent is left out and the later counts
    // show what the outages added.
    const size_t before = service->calls.size();
    auto told = [&](const QString& summary) {
        std::vector<FakeNotifications::Call> out;
        for (const auto& c : service->calls)
            if (c.summary == summary)
                out.push_back(c);
        return out;
    };

    // Both out in the same cycles.
    const QString error = QString::fromUtf8("Błąd: ") + kUrl + " -> Connection refused";
    fetcher.SetError(kUrl, error);
    fetcher.SetError(kBeta, QString::fromUtf8("Błąd: ") + kBeta + " -> Connection refused");
    clock.advanceSeconds(70);
    // Read after the clock has moved and before the cycle, so it is the time the cycle itself
    // sees, 12:01:10. The hint and the notice must keep showing it through all the later failures.
    const TDateTime firstFailure = clock.Now();
    w->Monitoruj();
    const QString line = "alfa: brak połączenia od " + FromDayCount(firstFailure).toString("HH:mm:ss");
    EXPECT_TRUE(w->trayHint().contains(line)) << w->trayHint().toStdString();
    EXPECT_TRUE(w->trayHint().contains("beta: brak połączenia od "));
    EXPECT_TRUE(w->zasobnik().badge());
    EXPECT_TRUE(w->Memo1Text().contains(error)) << "the pane's error line as always";

    // Told once each, at the third failed cycle in a row; the time is the first failure's.
    const QString lostAlfa = QString::fromUtf8("Serwer „alfa” nie odpowiada");
    const QString lostBeta = QString::fromUtf8("Serwer „beta” nie odpowiada");
    clock.advanceSeconds(70);
    w->Monitoruj();
    // Lets a notification that was sent too early arrive, so the count below would catch it.
    QTest::qWait(200);
    EXPECT_EQ(service->calls.size(), before) << "nothing after two failed cycles";
    // Failures three, four and five. The third brings the two notices and the other two must add
    // nothing, so exactly one per server remains.
    for (int k = 0; k < 3; ++k) {
        clock.advanceSeconds(70);
        w->Monitoruj();
    }
    QTRY_COMPARE_WITH_TIMEOUT(told(lostAlfa).size() + told(lostBeta).size(), size_t(2), 10000);
    QTest::qWait(200);
    ASSERT_EQ(told(lostAlfa).size(), 1u) << "not every cycle";
    ASSERT_EQ(told(lostBeta).size(), 1u);
    const uint alfaId = told(lostAlfa)[0].id;
    const uint betaId = told(lostBeta)[0].id;
    EXPECT_NE(alfaId, betaId) << "two notices side by side";
    EXPECT_EQ(told(lostAlfa)[0].body, "Brak połączenia od " + FormatDateTime(firstFailure) + ".");
    EXPECT_EQ(service->calls.size(), before + 2) << "no generic error notice beside them";
    EXPECT_TRUE(w->trayHint().contains(line)) << "still since the first failure";

    // Beta back: its notice becomes "znów odpowiada" for a while; alfa's stays.
    clock.advanceSeconds(70);
    // An answer without lines is still an answer: it ends the outage although beta's log is empty.
    fetcher.SetLines(kBeta, {});
    w->Monitoruj();
    QTRY_COMPARE_WITH_TIMEOUT(told(QString::fromUtf8("Serwer „beta” znów odpowiada")).size(), size_t(1), 10000);
    // A copy, because told() returns a temporary list; a reference to its element would be left
    // dangling after this statement.
    const FakeNotifications::Call back = told(QString::fromUtf8("Serwer „beta” znów odpowiada"))[0];
    EXPECT_EQ(back.replacesId, betaId);
    EXPECT_GT(back.timeout, 0) << "it goes by itself";
    EXPECT_EQ(back.hints.value("urgency").toInt(), 0);
    // Beta's notice was replaced and not closed, so no close call at all is expected at this
    // point.
    EXPECT_TRUE(service->closeCalls.empty()) << "alfa's notice stays";
    EXPECT_TRUE(w->zasobnik().badge()) << "alfa is still out";
    EXPECT_FALSE(w->trayHint().contains("beta: brak"));

    clock.advanceSeconds(70);
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();
    QTRY_COMPARE_WITH_TIMEOUT(told(QString::fromUtf8("Serwer „alfa” znów odpowiada")).size(), size_t(1), 10000);
    EXPECT_EQ(told(QString::fromUtf8("Serwer „alfa” znów odpowiada"))[0].replacesId, alfaId);
    EXPECT_FALSE(w->zasobnik().badge());
    EXPECT_FALSE(w->trayHint().contains("brak połączenia"));
    for (const auto& c : service->calls)
        EXPECT_FALSE(c.body.contains(QString::fromUtf8("Wykryto błąd"))) << c.summary.toStdString();
}

// Error lines of no server (memory entries that do not convert) get the generic notice.
TEST_F(NotificationsTest, ErrorsOfNoServerGetTheGenericNotice)
{
    withService();
    const size_t before = service->calls.size();
    // 31 February does not exist, so the entry cannot be converted to a date. The error arises in
    // the program's own memory and not in a download, so it belongs to no server.
    w->monitor().UstawListy({"A|X|E|31.02.2026|12:00:00|M|5|alfa|"}, {});
    clock.advanceSeconds(70);
    w->Monitoruj();
    QTRY_COMPARE_WITH_TIMEOUT(service->calls.size(), before + 1, 10000);
    EXPECT_EQ(service->calls.back().body, QString::fromUtf8("Wykryto błąd"));
}

// A keyring that cannot give a password is its own state: a hint line, one notice when it starts
// and one when it ends; the server is neither counted out of reach nor told as such.
TEST_F(NotificationsTest, KeyringTroubleIsToldApartFromReachability)
{
    // The password callback below reads this at the time of each request, so the test switches the
    // trouble on and off between cycles without installing another callback.
    bool pekDown = false;
    const QString why = QString::fromUtf8("Hasło serwera „alfa” jest w zablokowanym pęku kluczy systemu. Odblokuj pęk "
                                          "kluczy; hasło zostanie odczytane w następnym cyklu.");
    withService();
    // The outer function supplies the one that is asked for a password. It answers through gotowe
    // with the password, an error text and a flag: true marks the failure as the keyring's and
    // keeps it apart from a wrong password or a lost connection. It is installed after
    // withService(), so the start runs as usual.
    w->monitor().UstawHasla([&]() -> TMonitor::Password {
        return [&](int, const QString& haslo, TMonitor::PasswordDone gotowe) {
            if (pekDown)
                gotowe(QString(), why, true);
            else
                gotowe(w->Deszyfruj(haslo), QString(), false);
        };
    });
    const size_t before = service->calls.size();
    pekDown = true;
    // Five cycles, more than the three failures after which a server is told as out of reach. Had
    // the keyring's failures been counted as the server's, its notice would be here as a second
    // one.
    for (int k = 0; k < 5; ++k) {
        clock.advanceSeconds(70);
        w->Monitoruj();
    }
    QTRY_COMPARE_WITH_TIMEOUT(service->calls.size(), before + 1, 10000);
    QTest::qWait(200);
    ASSERT_EQ(service->calls.size(), before + 1) << "one notice for the whole time";
    // Copied, as a later call is appended to the same list and may move its elements; the id is
    // needed again at the end.
    const FakeNotifications::Call c = service->calls.back();
    EXPECT_EQ(c.summary, QString::fromUtf8("Pęk kluczy niedostępny"));
    EXPECT_EQ(c.body, why);
    EXPECT_TRUE(w->trayHint().contains(QString::fromUtf8("Pęk kluczy niedostępny: hasło serwera alfa")))
        << w->trayHint().toStdString();
    EXPECT_FALSE(w->trayHint().contains("brak połączenia"));
    EXPECT_FALSE(w->zasobnik().badge());
    EXPECT_TRUE(w->monitor().Dostepnosc(1).Dostepny());

    pekDown = false;
    clock.advanceSeconds(70);
    w->Monitoruj();
    QTRY_COMPARE_WITH_TIMEOUT(service->calls.size(), before + 2, 10000);
    EXPECT_EQ(service->calls.back().summary, QString::fromUtf8("Pęk kluczy znów dostępny"));
    EXPECT_EQ(service->calls.back().replacesId, c.id);
    EXPECT_FALSE(w->trayHint().contains(QString::fromUtf8("Pęk kluczy")));
}

// The desktop's do-not-disturb (the notification server inhibited, or GNOME's banners off) keeps
// the program's own sound and flashing quiet as the quiet hours and a mute do; the events, the
// hint and the notifications go on.
namespace {

// NoProperty stands for a notification server that does not have the Inhibited property at all.
// The program must treat that as not inhibited and must not wait for an answer for good.
enum class Inhibited { True, False, NoProperty };

void PrintTo(Inhibited i, std::ostream* os)
{
    *os << (i == Inhibited::True ? "inhibited" : i == Inhibited::False ? "not inhibited" : "no Inhibited property");
}

using DndCase = std::tuple<Inhibited, std::optional<bool> /*show-banners*/, bool /*quiet hours*/, bool /*muted*/>;

class DoNotDisturbTable : public NotificationsTest, public ::testing::WithParamInterface<DndCase> {};

// Compared as a part of the hint, so the tests do not depend on its position among the other
// lines.
const QString kDndLine = QString::fromUtf8("Nie przeszkadzać (pulpit): bez dźwięku i migania");

TEST_P(DoNotDisturbTable, SoundAndFlashing)
{
    const auto [inhibited, banners, quiet, muted] = GetParam();
    // banners is an optional: an empty one is not equal to false, so a desktop whose setting is
    // unknown does not count as do-not-disturb. Only a known false does.
    const bool dnd = inhibited == Inhibited::True || banners == false;
    const bool loud = !dnd && !quiet && !muted;
    gsettings.Set(banners);
    if (quiet) {
        ini.WriteKey("0", "CiszaOd", "11:00");
        ini.WriteKey("0", "CiszaDo", "13:00");
    }
    // The server is made here and not in withService(), because its properties have to be set
    // before the program first asks for them.
    service = std::make_unique<FakeNotifications>(server);
    service->inhibitedProperty = inhibited != Inhibited::NoProperty;
    service->SetInhibited(inhibited == Inhibited::True);
    withService();
    EXPECT_EQ(w->trayHint().contains(kDndLine), dnd) << w->trayHint().toStdString();
    // The mute comes after the first cycle and after the check of the hint, so that check concerns
    // the do-not-disturb line alone.
    if (muted)
        w->Wycisz(60);

    cycleWithEvent("router");
    EXPECT_EQ(w->soundsStarted(), loud ? 1 : 0);
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> router port 1"));
    // A mute stops the notification itself, so there is nothing to wait for. Do-not-disturb does
    // not: the notification is still sent and carries suppress-sound only because of the program's
    // own quiet hours.
    if (!muted) {
        QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);
        EXPECT_EQ(service->calls[0].hints.contains("suppress-sound"), quiet) << "the server silences itself";
    }

    w->TrayIcon1Click();
    w->memo2()->setFocus();
    cycleWithEvent("switch");
    EXPECT_EQ(w->flashesStarted(), loud ? 1 : 0);
    // The count runs over both events, so a loud case ends with two sounds. The sound of the first
    // event came with the window minimised, the second with it shown.
    EXPECT_EQ(w->soundsStarted(), loud ? 2 : 0);
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> switch port 1"));
    // Whatever silences the alerts, both devices must still be recorded as Down.
    EXPECT_EQ(w->monitor().slDown().size(), 2);
}

std::string DndName(const ::testing::TestParamInfo<DndCase>& info)
{
    const auto& [inhibited, banners, quiet, muted] = info.param;
    std::string name = inhibited == Inhibited::True    ? "Inhibited"
                       : inhibited == Inhibited::False ? "NotInhibited"
                                                       : "NoInhibitedProperty";
    // Tests for a missing value first, as reading an empty optional would be undefined. One
    // complete name is "Inhibited_BannersOff_Day_Muted".
    name += !banners ? "_BannersUnknown" : *banners ? "_BannersOn" : "_BannersOff";
    name += quiet ? "_QuietHours" : "_Day";
    name += muted ? "_Muted" : "_NotMuted";
    return name;
}

// Each combination of the four conditions runs once: 3 x 3 x 2 x 2 = 36 cases. The loud ones are
// those not inhibited, with banners on or unknown, outside the quiet hours and not muted.
INSTANTIATE_TEST_SUITE_P(Cases, DoNotDisturbTable,
                         ::testing::Combine(::testing::Values(Inhibited::True, Inhibited::False, Inhibited::NoProperty),
                                            ::testing::Values(std::optional<bool>(true), std::optional<bool>(false),
                                                              std::optional<bool>()),
                                            ::testing::Bool(), ::testing::Bool()),
                         DndName);

}  // namespace

// It comes and goes while the program runs: the hint follows at once, sound and flashing with the
// next alert, and the notifications go on all the while.
TEST_F(NotificationsTest, DoNotDisturbComesAndGoesWhileRunning)
{
    // The value must exist before the program starts, as this is what it reads first; Change
    // further down is the change it has to notice while running.
    gsettings.Set(true);
    withService();
    EXPECT_FALSE(w->trayHint().contains(kDndLine));

    service->SetInhibited(true);
    QTRY_VERIFY_WITH_TIMEOUT(w->trayHint().contains(kDndLine), 10000);
    cycleWithEvent("router");
    EXPECT_EQ(w->soundsStarted(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);

    // The server lets notifications through, GNOME's banners go off.
    gsettings.Change(false);
    service->SetInhibited(false);
    // The two sources report separately, so the test waits until both have arrived. After that the
    // hint line rests on GNOME's banners alone, which shows that either source is enough.
    QTRY_VERIFY_WITH_TIMEOUT(!powiadomienia->inhibited() && powiadomienia->gnome()->showBanners() == false, 10000);
    EXPECT_TRUE(w->trayHint().contains(kDndLine));
    cycleWithEvent("switch");
    EXPECT_EQ(w->soundsStarted(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 2, 10000);

    gsettings.Change(true);
    QTRY_VERIFY_WITH_TIMEOUT(!w->trayHint().contains(kDndLine), 10000);
    cycleWithEvent("ups");
    // The total since the start: the router and switch events were silent and the ups event is the
    // first to sound.
    EXPECT_EQ(w->soundsStarted(), 1);
}

TEST_F(AlertyTest, AcknowledgedDeviceStaysDownWithoutAlarmsUntilItRecovers)
{
    ini.WriteKey("0", "RepeatTime", "5");
    started();
    cycleWithEvent("router");
    const int balloons = w->balloonsShown();
    // value(0) gives an empty text when the list is empty, where at(0) would stop the program; the
    // assertion below then reports it.
    const QString down = w->monitor().slDown().value(0);
    ASSERT_FALSE(down.isEmpty());
    // A line that is not in the Down list is refused and must leave the state alone, which the
    // exact text of the pane below confirms.
    EXPECT_FALSE(w->PotwierdzLinie("nie ma takiej linii"));
    EXPECT_TRUE(w->PotwierdzLinie(down));
    EXPECT_EQ(w->Memo2Text(), down + " [potwierdzone]");

    // A repeat after RepeatTime: in the pane, no alarm.
    clock.advanceMinutes(6);
    // Six minutes is more than the RepeatTime of 5, so this line counts as a repeat and reaches
    // the pane a second time. The acknowledgement has to hold back the alarm and not the entry.
    log << AgentLine("router", clock.Now());
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();
    EXPECT_EQ(w->Memo1Text().count("alfa -> router port 1"), 2);
    EXPECT_EQ(w->balloonsShown(), balloons);
    EXPECT_TRUE(w->Memo2Text().endsWith(" [potwierdzone]"));

    // "Potwierdź wszystkie" in the tray menu does the same for every Down device.
    cycleWithEvent("switch");
    EXPECT_EQ(w->balloonsShown(), balloons + 1) << "a new device alerts";
    // The entry's state is brought up to date when the menu is about to open, so the signal is
    // sent before it is checked and used.
    emit w->zasobnik().menu()->aboutToShow();
    ASSERT_TRUE(w->zasobnik().confirmAllAction()->isEnabled());
    w->zasobnik().confirmAllAction()->trigger();
    EXPECT_EQ(w->Memo2Text().count(" [potwierdzone]"), 2);
}

// The tray hint counts the mutes of single devices in force and tells of every watched server whose
// log stands, since when (the time alone today, the day too before).
TEST_F(AlertyTest, HintCountsMutedDevicesAndTellsOfStandingLogs)
{
    struct Case {
        const char* name;
        const char* limit;  // LogBezZmian; empty: none
        TDateTime newest;   // the log's newest line
        int mutes;          // devices muted (one more mute has ended before the cycle)
        bool switchedOff;   // the server switched off after its first download
        QStringList present;
        QStringList absent;
    };
    // An hour and a half before the cases' start at 12:00: past a limit of 1 hour and within one
    // of 2, so the same time serves both sides of the limit.
    const TDateTime today = At(2026, 12, 15, 10, 30, 0);
    const TDateTime yesterday = At(2026, 12, 14, 10, 30, 0);
    const Case cases[] = {
        {"NothingToTell", "", today, 0, false, {}, {QString::fromUtf8("Wyciszone urządzenia"), "log bez zmian"}},
        {"TwoMutesInForce", "", today, 2, false, {QString::fromUtf8("Wyciszone urządzenia: 2")}, {"log bez zmian"}},
        {"LogStandingSinceToday", "1", today, 0, false, {"alfa: log bez zmian od 10:30"},
         {QString::fromUtf8("Wyciszone urządzenia")}},
        {"LogStandingSinceAnotherDay", "1", yesterday, 1, false,
         {"alfa: log bez zmian od 14.12 10:30", QString::fromUtf8("Wyciszone urządzenia: 1")}, {}},
        {"LogWithinItsLimit", "2", today, 0, false, {}, {"log bez zmian"}},
        {"StandingLogOfAServerSwitchedOff", "1", today, 0, true, {}, {"log bez zmian"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        // Single-device mutes are kept in this file across restarts. The old window is gone by
        // now, and without the removal its mutes would be counted in the next case.
        QFile::remove(dir.filePath("wyciszenia.json"));
        clock.set(At(2026, 12, 15, 12, 0, 0));
        ini.WriteKey("1", "LogBezZmian", c.limit);
        ini.WriteKey("1", "Aktywny", "1");
        log = QStringList{AgentLine("router", c.newest)};
        started();
        // The first mute gets the end 0, which stands for no end and not for a time long past, as
        // it is still counted after two minutes. Further ones end an hour later.
        for (int k = 0; k < c.mutes; ++k)
            w->monitor().WyciszUrzadzenie("alfa", QStringLiteral("urzadzenie%1").arg(k), k == 0 ? 0 : clock.Now() + 1.0 / 24);
        // Ends after one minute, and the cycle runs after two. It must be missing from the count,
        // so "Wyciszone urządzenia: 2" is right with three mutes made.
        w->monitor().WyciszUrzadzenie("alfa", "koniec", clock.Now() + 1.0 / kMinutesPerDay);
        if (c.switchedOff)
            w->PrzelaczSerwer(1, false);
        clock.advanceSeconds(120);
        w->Monitoruj();
        // Expected texts have to be complete lines of the hint, so a wrong time or count fails.
        // Unwanted ones are searched for as parts, so they are found whatever server or number
        // stands beside them.
        const QStringList hint = w->trayHint().split(u'\n');
        for (const QString& line : c.present)
            EXPECT_TRUE(hint.contains(line)) << line.toStdString() << " in " << w->trayHint().toStdString();
        for (const QString& part : c.absent)
            EXPECT_FALSE(w->trayHint().contains(part)) << part.toStdString() << " in " << w->trayHint().toStdString();
    }
}

// "Wycisz urządzenie" on an event notification mutes its Down devices for four hours and withdraws
// it; their repeats are then shown in the pane without a notice or sound, while another device
// alerts as before.
TEST_F(NotificationsTest, MutingTheDevicesOfANoticeWithdrawsItAndQuietsTheirRepeats)
{
    ini.WriteKey("0", "RepeatTime", "5");
    withService();
    // Had withService() given up early, this would be null and the first cycle would crash; here
    // the test fails with a reason.
    ASSERT_TRUE(w) << "the notification service came up";
    cycleWithEvent("router");
    cycleWithEvent("switch");
    ASSERT_TRUE(Eventually([&] { return int(service->calls.size()) == 2; }));
    const uint id = service->calls[1].id;
    // The notice now carries both devices, so its button has to mute the router from the earlier
    // alert as well as the switch.
    ASSERT_EQ(service->calls[1].replacesId, service->calls[0].id) << "one notice for both devices";
    EXPECT_TRUE(service->calls[1].actions.contains("wycisz-urzadzenie"));
    ASSERT_EQ(w->soundsStarted(), 2);

    service->InvokeAction(id, "wycisz-urzadzenie");
    ASSERT_TRUE(Eventually([&] { return w->monitor().Wyciszone("alfa", "router") && w->monitor().Wyciszone("alfa", "switch"); }));
    const std::vector<TWyciszenieUrzadzenia> mutes = w->monitor().Wyciszenia();
    ASSERT_EQ(mutes.size(), 2u);
    // Ends are fractions of a day, where four hours is 4/24. The tolerance of 1/86400, one second,
    // allows for rounding.
    for (const TWyciszenieUrzadzenia& m : mutes)
        EXPECT_NEAR(m.Do, clock.Now() + 4.0 / 24, 1.0 / 86400) << m.Urzadzenie.toStdString();
    ASSERT_TRUE(Eventually([&] { return service->closeCalls == std::vector<uint>{id}; }));
    EXPECT_TRUE(w->trayHint().split(u'\n').contains(QString::fromUtf8("Wyciszone urządzenia: 2"))) << w->trayHint().toStdString();
    EXPECT_FALSE(w->Wyciszone()) << "the alerts as a whole are not muted";

    // A repeat of a muted device: in the pane and still Down, but no notice and no sound.
    clock.advanceMinutes(6);
    // Past the RepeatTime of 5 minutes, so the program does take it as a repeat, and the silence
    // below is the mute's doing.
    log << AgentLine("router", clock.Now());
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();
    EXPECT_EQ(w->Memo1Text().count("alfa -> router port 1"), 2);
    QTest::qWait(300);
    EXPECT_EQ(service->calls.size(), 2u);
    EXPECT_EQ(w->soundsStarted(), 2);

    cycleWithEvent("ups");
    ASSERT_TRUE(Eventually([&] { return int(service->calls.size()) == 3; }));
    // The earlier notice was withdrawn, so its lines must not come back under this one.
    EXPECT_EQ(service->calls[2].body, QString::fromUtf8("alfa: ups port 1 Brak odpowiedzi :awaria"));
    EXPECT_EQ(w->soundsStarted(), 3);
}

// A server's log that stops growing beyond its limit is one notice, told once; it goes, with its
// hint line, once the log grows again.
TEST_F(NotificationsTest, AStandingLogIsToldOnceAndWithdrawnWhenItGrows)
{
    ini.WriteKey("1", "LogBezZmian", "1");
    withService();  // the log's first download, at 12:00, with no lines: it last grew then
    ASSERT_TRUE(w) << "the notification service came up";
    const QString title = QString::fromUtf8("Log serwera alfa bez zmian od 12:00");
    auto told = [&]() {
        std::vector<FakeNotifications::Call> out;
        for (const auto& c : service->calls)
            if (c.summary == title)
                out.push_back(c);
        return out;
    };
    // Cycles at 12:19, 12:38 and 12:57, the last of them three minutes short of the limit of one
    // hour.
    for (int k = 0; k < 3; ++k) {
        clock.advanceMinutes(19);
        w->Monitoruj();
    }
    QTest::qWait(200);
    EXPECT_TRUE(told().empty()) << "within its hour";
    EXPECT_FALSE(w->trayHint().contains("log bez zmian"));
    // Cycles at 13:17, 13:37 and 13:57. The first is past the hour and brings the notice; the
    // other two show that it is not repeated.
    for (int k = 0; k < 3; ++k) {
        clock.advanceMinutes(20);
        w->Monitoruj();
    }
    ASSERT_TRUE(Eventually([&] { return told().size() == size_t(1); }));
    QTest::qWait(200);
    ASSERT_EQ(told().size(), 1u) << "not again while it stands";
    EXPECT_TRUE(told()[0].body.contains(QString::fromUtf8("nie są uznawane za sprawne"))) << told()[0].body.toStdString();
    EXPECT_TRUE(w->trayHint().split(u'\n').contains("alfa: log bez zmian od 12:00")) << w->trayHint().toStdString();
    const uint stale = told()[0].id;

    clock.advanceMinutes(1);
    fetcher.SetAnswer(kUrl, {AgentLine("router", clock.Now())}, QString(), 60);
    w->Monitoruj();
    // Compared as a whole list: the notice is withdrawn once and nothing else is closed, although
    // the line that made the log grow is itself a new event.
    ASSERT_TRUE(Eventually([&] { return service->closeCalls == std::vector<uint>{stale}; }));
    EXPECT_FALSE(w->trayHint().contains("log bez zmian"));
}
