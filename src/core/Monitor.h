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

class TMonitor {
public:
    using Unscramble = std::function<QString(const QString& scrambled)>;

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
    // log lines already reported as unreadable).
    void ResetMemory();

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
