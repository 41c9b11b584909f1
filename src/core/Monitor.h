#pragma once

// Public face of the monitoring cycle, used by the main window. The implementation is free to
// add private members; keep these public names and meanings.

#include "CycleView.h"
#include "DateTime.h"
#include "Fetch.h"
#include "Serwery.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

class TIni;

// The monitoring timer as the scheduling rules see it (the window wraps a QTimer).
class TMonitorTimer {
public:
    virtual ~TMonitorTimer() = default;
    virtual int Interval() const = 0;
    virtual void SetInterval(int ms) = 0;  // a new interval restarts the countdown
    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool on) = 0;  // enabling a disabled timer restarts the countdown
};

// Whether a server slot could be reached in the cycles that visited it.
struct TDostepnosc {
    TDateTime BrakOd = 0;  // FetchStart of the first failed cycle in the current run of failures; 0: reachable
    int Bledy = 0;         // failed cycles in a row (a download or its password that failed)
    bool Dostepny() const { return Bledy == 0; }
};

// The monitoring cycle and what lives across cycles: the event memory, the Down list, the
// server table, reachability and acknowledgements. One cycle runs at a time; it goes through its
// steps (passwords, downloads, the walk of each server, the report) as its keyring jobs and its
// batch of downloads end, and never waits in an event loop of its own, so nothing the user opens
// holds it up.
// What a cycle reported of one server, for the alerts that tell what happened.
struct TZdarzenieSerwera {
    QString Urzadzenie;      // Device
    QString Szczegol;        // DeviceDetail
    QString Tekst;           // EventText
    QString Komunikat;       // EventMessage
    bool CalaOdpowiedz = false;  // a line without a date: the event pane shows the whole answer
    bool Down = false;           // the device is in slDown after the cycle and not acknowledged
};
struct TRaportSerwera {
    int Slot = 0;  // 0: error lines of no slot (memory entries of a server named in them that did not
                   // convert, number settings out of their ranges)
    QString Nazwa;
    QList<TZdarzenieSerwera> Zdarzenia;  // as the event pane shows them: oldest first
    QStringList Bledy;                   // its error lines of the cycle (a failed download among them)
    bool ZmianaCertyfikatu = false;      // its certificate's key is no longer the one trusted: nothing
                                         // was sent to it
    int Pominiete = 0;                   // lines its rules left out in this cycle
    bool LogBezZmian = false;            // its log has not grown for longer than its limit
};

// A muted device (server name, device) and until when; Do == 0: until revoked.
struct TWyciszenieUrzadzenia {
    QString Serwer;
    QString Urzadzenie;
    TDateTime Do = 0;
};

// A server's log that has stopped growing for longer than its limit (LogBezZmian).
struct TLogBezZmian {
    bool Stoi = false;        // beyond the limit now
    TDateTime BezZmianOd = 0; // when it last grew (at the first download: its newest line's stamp)
    int LimitGodzin = 0;      // the server's limit, 0: none
};

class TMonitor {
public:
    // The stored (scrambled) password in clear. It may raise TError: that server alone is then not
    // downloaded and counts as a failed download.
    using Unscramble = std::function<QString(const QString& scrambled)>;
    // The answer to a password asked for: the password, or why there is none (a whole sentence);
    // pek: the desktop's keyring could not give it (its own state, not a failure of the server).
    using PasswordDone = std::function<void(const QString& haslo, const QString& blad, bool pek)>;
    // A server's password for a download, from its slot and its stored Haslo: gotowe is called
    // once, at once or later from the event loop. It may also raise TError instead.
    using Password = std::function<void(int slot, const QString& haslo, PasswordDone gotowe)>;
    // Asked once by every cycle that visits a server, before its first password: what that cycle
    // takes its passwords from (so a provider can keep what it learns for one cycle only).
    using CyclePasswords = std::function<Password()>;

    TMonitor(const TIni& ini, const TClock& clock, CycleView& view, TLogFetcher& fetcher, Unscramble deszyfruj);
    ~TMonitor();
    TMonitor(const TMonitor&) = delete;
    TMonitor& operator=(const TMonitor&) = delete;

    // State that lives across cycles.
    TSrvTable Srv;
    int Licznik = 0;
    TDateTime Start = 0;
    QString DomyslnyDzwiek;  // default of SciezkaDzwiek

    // A cycle has started and not yet ended with its report.
    bool TrwaMonitoring() const;

    // The event memory and the Down list, entries in list order (index 0 first). Both live as
    // long as the monitor; ResetMemory only empties them.
    QStringList slMem() const;
    QStringList slDown() const;
    // Puts these entries into the lists as they stand, replacing what they hold. An entry that does
    // not convert is dropped by the next cycle with an error line.
    void UstawListy(const QStringList& mem, const QStringList& down);

    // Loads the server table from config.ini (keeps each slot's OstatniTest once set).
    void WczytajDaneSerwerow();

    // Starts a monitoring cycle; one that is running gives way to it first (see Ustap). The cycle's
    // final report always runs. Where the cycle ends inside this call (passwords and downloads that
    // answer at once), an error of the cycle (a setting that does not convert) is raised after the
    // report; a cycle that ends later hands its error to the handler of UstawObslugeCyklu. A log line
    // that does not convert becomes an error line of the report and never stops the cycle. A server
    // whose address (its IP, or the Sciezka setting) would take the download elsewhere (see
    // AddressFault and PathFault) is neither downloaded nor asked for its password: one error line
    // of each cycle says why, without credentials or line breaks; as it is not the server's fault,
    // its last test and reachability stay as they were.
    void Monitoruj();
    // The running cycle gives way: its downloads are cancelled, what it has learnt is dropped, it
    // changes nothing and reports nothing. Nothing happens when no cycle runs.
    void Ustap();
    // The program is closing: the running cycle's downloads are cancelled, and what had come is
    // reported (downloads that ended for the closing write no error line); then potem runs. No
    // cycle starts after this. With no cycle running, potem runs at once.
    void Zakoncz(std::function<void()> potem);
    // The program goes on after all (its record could not be stored): cycles start again.
    void Wznow();
    // The machine goes to sleep: the running cycle gives way quietly (a walk that has begun
    // finishes), and no cycle starts until Obudzony.
    void Usypia();
    // It has woken: for the next graceSeconds a download that fails is the network coming back,
    // not the server: no error line, no failure counted, its last test kept (the next tick tries
    // again). The caller runs a cycle at once.
    void Obudzony(int graceSeconds = kLagodnie);
    static constexpr int kLagodnie = 30;
    // A sleep told and never followed by its wake: a cycle asked for this many seconds after it
    // (by the clock, either way) wakes the monitor as Obudzony does.
    static constexpr int kSenBezObudzenia = 120;
    // The desktop says the network is gone (false) or back (true). Gone: the running cycle gives way,
    // the event pane gets one line "Brak połączenia z siecią", and no cycle starts until it is back.
    // Back: the caller runs a cycle at once, and downloads that fail in the next kLagodnie seconds
    // are the link still coming up, as after a wake. Nothing happens when nothing changed.
    void UstawSiec(bool jest);
    bool Siec() const;
    // What runs at the end of every cycle that reported, and what takes the error of a cycle that
    // ended after the call that started it.
    void UstawObslugeCyklu(std::function<void()> koniec, std::function<void(std::exception_ptr)> blad);

    // Options dialog closed with OK: Licznik := 0, slMem and slDown emptied (and the memory of
    // log lines already reported as unreadable, and every acknowledgement).
    void ResetMemory();

    // Replaces the passwords given at construction (deszyfruj of the stored Haslo). Empty: back to those.
    void UstawHasla(CyclePasswords hasla);

    // Reachability of slot 1..MaxSerwerow (another slot: reachable). A visited server whose download
    // failed is unreachable from its first failed cycle until its next good download (a log that is
    // still coming in on a slow link counts as reachable). A slot not visited by a cycle, or whose
    // name or address changed at a reload, starts afresh. A cycle that gives way changes nothing.
    TDostepnosc Dostepnosc(int slot) const;

    // Servers whose password the keyring could not give in the last cycle that asked: why (a whole
    // sentence), empty when it could. Such a server is not downloaded and keeps its last test, its
    // reachability stays as it was, and the cycle says so in one error line for all of them.
    QString BladPeku(int slot) const;

    // What the last cycle that reported found, server by server (those with events or errors).
    const std::vector<TRaportSerwera>& OstatniRaport() const;

    // Acknowledgements of Down devices, until the device is up again. An acknowledged device's lines
    // are reported as usual, but a cycle whose only events are such lines (with the EventText the
    // device had when acknowledged) raises no balloon, sound or flashing. A line of the device with
    // another EventText ends the acknowledgement, and so does the device leaving slDown; ResetMemory
    // ends them all, and so does removing the server. The status pane shows acknowledged entries
    // followed by ZnacznikPotwierdzenia(). With a file set, they outlive the program: they are read
    // from it at once and written (owner-only) whenever they change.
    void UstawPlikPotwierdzen(const QString& path);
    //
    // Acknowledges (server name, device) when slDown holds an entry of it; false otherwise.
    bool Potwierdz(const QString& serwer, const QString& urzadzenie);
    // The same for the device of an entry as slDown holds it, or of a line of the status pane.
    bool PotwierdzWpis(const QString& wpis);
    // Acknowledges every device in slDown; gives how many devices that is.
    int PotwierdzWszystkie();
    bool Potwierdzone(const QString& serwer, const QString& urzadzenie) const;
    bool PotwierdzonyWpis(const QString& wpis) const;
    // " [potwierdzone]"
    static QString ZnacznikPotwierdzenia();
    // The acknowledged devices (server name, device), for the rules page; and the end of one.
    std::vector<std::pair<QString, QString>> Potwierdzenia() const;
    bool CofnijPotwierdzenie(const QString& serwer, const QString& urzadzenie);

    // Mutes of single devices. A muted device is judged and listed as any other (pane lines, slDown,
    // the status pane), but its lines raise no alarm of their own: no balloon, sound, flashing or
    // event notification (TRaportSerwera leaves them out). A mute ends by itself at its time (do ==
    // 0: when revoked), when its server is removed; ResetMemory keeps them. With a file set they
    // outlive the program (owner-only, atomic), read from it at once and written when they change.
    void UstawPlikWyciszen(const QString& path);
    void WyciszUrzadzenie(const QString& serwer, const QString& urzadzenie, TDateTime doKiedy);
    // The same for the device of an entry as slDown holds it, or of a line of the status pane.
    bool WyciszWpis(const QString& wpis, TDateTime doKiedy);
    bool OdwolajWyciszenie(const QString& serwer, const QString& urzadzenie);
    bool Wyciszone(const QString& serwer, const QString& urzadzenie) const;  // muted now
    std::vector<TWyciszenieUrzadzenia> Wyciszenia() const;                  // the mutes in force

    // A server's log that has not grown for longer than its limit: its hint line, notice and pane
    // line. While it stands, its Down devices are not counted as recovered (silence of the whole
    // log is not the recovery of every device). Slot 1..MaxSerwerow.
    TLogBezZmian LogBezZmian(int slot) const;
    // Lines the servers' rules (Pomijaj) left out in the last cycle that reported, all servers.
    int Pominiete() const;

    // The status pane's text for the Down list as it stands (a later cycle's form): its entries
    // from the last to the first, acknowledged ones marked, one per line.
    QString TekstListyDown() const;

    // The number settings a cycle reads and the ranges it takes them within. The options dialog
    // writes narrower ranges; a hand-written file may go beyond them (the tests run on TestTime 0
    // to 4 and RepeatTime 0 or 1). A value outside its range is taken as the nearer end, and the cycle says so
    // in one error line of the event pane the first time it meets it, again only once it changes.
    struct TZakres {
        const char* Klucz;
        const char* Domyslnie;
        int Min;
        int Max;
        const char* Jednostka;
    };
    // The interval is (TestTime + 1) * 1050 ms: 0 gives 1.05 s (below, a 0 ms timer would run cycles
    // back to back); a day at most, beyond which nothing is watched in any useful sense.
    static constexpr TZakres kTestTime{"TestTime", "60", 0, 86400, "s"};
    // 0 holds no new line of a device back as a repeat (below, lines older than the device's entry
    // would be reported again); a day at most, so that an entry leaves slMem, and the repeat rule lets
    // a silent device leave slDown, within a day and a half.
    static constexpr TZakres kRepeatTime{"RepeatTime", "10", 0, 1440, "min"};
    // Below 0.1 s (the read time-out is twice this) no server over a network answers in time; above
    // a minute one that does not answer would hold its download for minutes.
    static constexpr TZakres kConnectTimeout{"ConnectTimeout", "500", 100, 60000, "ms"};
    static constexpr TZakres kHistoria{"Historia", "8", kHistoriaMin, kHistoriaMax, "h"};

    // Scheduling. The interval is (TestTime + 1) * 1050 ms (TestTime within kTestTime), set only
    // when it differs.
    void SetIntervalFromSettings(TMonitorTimer& timer);
    // Tick of TimerMonitoruj and the manual check "Sprawdzaj": interval, then a cycle unless one runs.
    void TimerMonitorujTimer(TMonitorTimer& timer);
    // The options command around its dialog: the dialog (cycles go on from the timer while it is
    // open), then the running cycle gives way, reset on OK, reload, interval, style, a cycle at once,
    // and the timer's countdown starts afresh (also when something on the way failed; its error is
    // raised afterwards).
    void OptionsCommand(TMonitorTimer& timer, const std::function<bool()>& showDialog,
                        const std::function<void()>& applyStyle);

    // The monitor's own state, for the files of the cycle (MonitorImpl.h); nothing to use elsewhere.
    struct Impl;

private:
    std::unique_ptr<Impl> d;
};
