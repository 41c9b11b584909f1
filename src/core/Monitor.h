#pragma once

// Public face of the monitoring cycle, used by the main window. The implementation is free to
// add private members; keep these public names and meanings.

#include "CycleView.h"
#include "DateTime.h"
#include "Fetch.h"
#include "Serwery.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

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

class TMonitor {
public:
    // The stored (scrambled) password in clear. It may raise TError: that server alone is then not
    // downloaded and counts as a failed download.
    using Unscramble = std::function<QString(const QString& scrambled)>;
    // A server's password for a download, from its slot and its stored Haslo. It may raise TError as
    // Unscramble does, and it may wait in a local event loop (handlers, a nested cycle included, can
    // run inside it).
    using Password = std::function<QString(int slot, const QString& haslo)>;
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
    bool TrwaMonitoring = false;
    TDateTime Start = 0;
    QString DomyslnyDzwiek;  // default of SciezkaDzwiek

    // The event memory and the Down list, entries in list order (index 0 first). Both live as
    // long as the monitor and nothing releases them: a cycle that lets messages run, and an exit
    // command handled there, never meets released lists; ResetMemory only empties them.
    QStringList slMem() const;
    QStringList slDown() const;
    // Puts these entries into the lists as they stand, replacing what they hold. An entry that does
    // not convert is dropped by the next cycle with an error line.
    void UstawListy(const QStringList& mem, const QStringList& down);

    // Loads the server table from config.ini (keeps each slot's OstatniTest once set).
    void WczytajDaneSerwerow();

    // One monitoring cycle. The final report always runs; an error of the cycle (a setting that
    // does not convert) is raised after it. A log line that does not convert becomes an error line
    // of the report and never stops the cycle.
    void Monitoruj();

    // Options dialog closed with OK: Licznik := 0, slMem and slDown emptied (and the memory of
    // log lines already reported as unreadable, and every acknowledgement).
    void ResetMemory();

    // Replaces the passwords given at construction (deszyfruj of the stored Haslo). Empty: back to those.
    void UstawHasla(CyclePasswords hasla);

    // Reachability of slot 1..MaxSerwerow (another slot: reachable). A visited server whose download
    // failed is unreachable from its first failed cycle until its next good download. A slot not
    // visited by a cycle, or whose name or address changed at a reload, starts afresh. A cycle that
    // drops its downloads (another cycle ran while it waited) changes nothing.
    TDostepnosc Dostepnosc(int slot) const;

    // Acknowledgements of Down devices, until the device is up again. An acknowledged device's lines
    // are reported as usual, but a cycle whose only events are such lines (with the EventText the
    // device had when acknowledged) raises no balloon, sound or flashing. A line of the device with
    // another EventText ends the acknowledgement, and so does the device leaving slDown; ResetMemory
    // ends them all. The status pane shows acknowledged entries followed by ZnacznikPotwierdzenia().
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

    // Scheduling. The interval is (TestTime + 1) * 1050 ms, set only when it differs.
    void SetIntervalFromSettings(TMonitorTimer& timer);
    // Tick of TimerMonitoruj and the manual check "Sprawdzaj": interval, then a cycle unless one runs.
    void TimerMonitorujTimer(TMonitorTimer& timer);
    // The options command around its dialog: timer off, dialog, reset on OK, reload, interval,
    // style, a cycle regardless of TrwaMonitoring, timer on again (also when the cycle failed;
    // its error is raised afterwards).
    void OptionsCommand(TMonitorTimer& timer, const std::function<bool()>& showDialog,
                        const std::function<void()>& applyStyle);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
