#pragma once

#include "CycleView.h"
#include "DateTime.h"
#include "INI.h"
#include "Monitor.h"

#include <QIcon>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QToolButton;
class TAlerty;
class TLogFetcher;
class TPowiadomienia;
class TPulpit;
class TZasobnik;

// TimerMonitoruj as the scheduling rules see it.
class TQtMonitorTimer final : public TMonitorTimer {
public:
    explicit TQtMonitorTimer(QTimer& timer) : timer_(timer) {}
    int Interval() const override { return timer_.interval(); }
    void SetInterval(int ms) override
    {
        // QTimer restarts a running timer even for an unchanged interval.
        if (ms != timer_.interval())
            timer_.setInterval(ms);
        // A timer of no interval never fires (a hand-written TestTime below 0); a 0 ms QTimer
        // would run cycles back to back instead.
        if (ms <= 0)
            timer_.stop();
    }
    bool Enabled() const override { return timer_.isActive(); }
    void SetEnabled(bool on) override
    {
        if (on && !timer_.isActive() && timer_.interval() > 0)
            timer_.start();
        else if (!on)
            timer_.stop();
    }

private:
    QTimer& timer_;
};

// The main window: event pane, status pane, status bar, toolbar and tray icon. It owns the
// monitoring cycle and is the CycleView through which the cycle reports.
class TFormGlowny : public QWidget, public CycleView {
    Q_OBJECT
public:
    static constexpr const char* kWersja = "1.04";
    static constexpr int kClientWidth = 916;
    static constexpr int kClientHeight = 596;
    static constexpr int kDesignMemo1Height = 436;
    // The event pane keeps its newest lines only: a program left running for months stays small.
    static constexpr int kMaxEventLines = 100000;

    // appDir: the folder of config.ini, the key file, lastlog.txt and balloon.wav.
    TFormGlowny(const QString& appDir, TLogFetcher& fetcher, const TClock& clock, QWidget* parent = nullptr);
    ~TFormGlowny() override;

    // Closing flag: set once the user has confirmed the exit.
    std::atomic<bool> Zamykanie{false};

    TMonitor& monitor() { return *monitor_; }
    const TIni& ini() const { return ini_; }
    const QString& appDir() const { return appDir_; }
    QString DomyslnyDzwiek() const { return monitor_->DomyslnyDzwiek; }

    // Scrambler wrappers with the installation's key.
    QString Szyfruj(const QString& haslo) const;
    QString Deszyfruj(const QString& haslo) const;

    // Commands and handlers.
    void ApplicationEvents1Minimize();
    void SpeedButton3Click();  // "Do ikonki"
    void TrayIcon1Click();     // restore from the tray
    void TrayIcon1BalloonClick();
    void TimerAnimacjaTimer();
    void SpeedButton4Click();  // "Wyczyść"
    void SpeedButton6Click();  // "Zapisz"
    void SpeedButton5Click();  // "Sprawdzaj"
    void SpeedButton1Click();  // "Konfiguracja": the options command
    void Zakocz1Click();       // "Zakończ"
    void TimerMonitorujTimer();
    void WczytajDaneSerwerow();
    void Monitoruj();

    // The options dialog: shows it modally and tells whether it closed with OK.
    void SetOptionsDialog(std::function<bool()> showDialog) { optionsDialog_ = std::move(showDialog); }
    // Desktop notifications, when the session has a notification service (else the tray's balloon).
    void SetPowiadomienia(TPowiadomienia* powiadomienia);

    // Sleep, wake and the network as the desktop tells them (GlownyPulpit.cpp).
    void SetPulpit(TPulpit* pulpit);
    void Usypia();              // the running cycle gives way quietly, none starts
    void Obudzony();            // failed downloads forgiven for a while, and a cycle at once
    void UstawSiec(bool jest);  // gone: one line in the event pane, no cycles; back: a cycle at once
    // The tray hint's lines about them: "Brak połączenia z siecią" while the network is gone.
    QStringList PulpitHintLines() const;

    // The alerts kept quiet: a mute from the tray menu (minutes, -1 until revoked), lifted again,
    // and the nightly quiet hours of the options (no sound, no flashing, silent notifications).
    void Wycisz(int minutes);
    void WlaczPowiadomienia();
    bool Wyciszone() const;
    bool CiszaNocna() const;
    // A server switched on or off from the tray's "Serwery" menu.
    void PrzelaczSerwer(int slot, bool aktywny);
    // Acknowledging Down devices: no alarms for their repeats until they recover or escalate.
    bool PotwierdzLinie(const QString& statusLine);
    int PotwierdzWszystkie();
    // "Potwierdź" on a notification: these devices of the server; gives how many were Down.
    int PotwierdzUrzadzenia(const QString& serwer, const QStringList& urzadzenia);
    // Mutes of single devices: no alarm or notice of their own for hours (-1: until revoked), their
    // lines still shown. The device of a status pane line; these devices of a server (a
    // notification's "Wycisz urządzenie"); the end of the mute of a status pane line's device.
    bool WyciszLinie(const QString& statusLine, int hours);
    void WyciszUrzadzenia(const QString& serwer, const QStringList& urzadzenia, int hours);
    bool OdwolajWyciszenieLinii(const QString& statusLine);
    // The options page "Reguły": a device's mute or acknowledgement ended there.
    bool OdwolajWyciszenie(const QString& serwer, const QString& urzadzenie);
    bool CofnijPotwierdzenie(const QString& serwer, const QString& urzadzenie);
    // The status pane's context menu for the line under the mouse, its actions wired.
    std::unique_ptr<QMenu> MenuStatusu(const QString& statusLine);

    // The end of the desktop session or a termination signal: what a confirmed exit stores
    // (geometry, lastlog.txt), without the question; the session or the signal then ends the program.
    void SessionEnding();
    // SIGTERM, SIGHUP, SIGINT: store the record and end the program, window shown or hidden. Inside
    // a cycle the downloads are cut short and the record is stored after that cycle's report.
    void TerminationSignal();

    // The event pane's and status pane's text as the program writes it (lines joined by CR LF;
    // the event pane's text ends with CR LF after its last line).
    QString Memo1Text() const;
    QString Memo2Text() const;
    int StatusLineCount() const;

    // Read-outs for tests and the whole-program checks.
    QPlainTextEdit* memo1() const { return memo1_; }
    QPlainTextEdit* memo2() const { return memo2_; }
    QString statusPanel(int k) const;
    QTimer& timerMonitoruj() { return timerMonitoruj_; }
    QTimer& timerAnimacja() { return timerAnimacja_; }
    QTimer& trayAnimationTimer();
    TZasobnik& zasobnik() const { return *tray_; }
    QSystemTrayIcon* trayIcon() const;
    bool trayShown() const;
    int trayIconIndex() const;
    bool trayAnimating() const;
    QString trayHint() const;
    QString balloonTitle() const;
    BalloonKind balloonKind() const;
    int balloonsShown() const;
    int notificationsShown() const;
    int soundsStarted() const { return soundsStarted_; }
    int flashesStarted() const { return flashesStarted_; }
    int memo1Height() const;
    bool inTray() const { return inTray_; }
    // The outer top-left corner (frame included) that the window has or will have on screen.
    QPoint framePosition() const;

    // CycleView
    void AppendEvent(const QString& line) override;
    void AppendEvents(const QStringList& lines) override;
    int EventLineCount() const override;
    void ScrollEventPane(int lines) override;
    bool IsEventPaneFocused() const override;
    void SetStatusText(const QString& text) override;
    void SetStatusPanel(int panel, const QString& text) override;
    void SetTrayHint(const QString& hint) override;
    void SetBalloonTitle(const QString& title) override;
    void SetBalloonText(const QString& text) override;
    QString BalloonText() const override;
    void SetBalloonKind(BalloonKind kind) override;
    void ShowBalloon() override;
    void SetTrayAnimation(bool on) override;
    void SetTrayIconIndex(int index) override;
    void StartAnimationDelay() override;
    bool IsMinimized() const override;
    void StartFlash() override;
    void PlaySoundFile(const QString& path) override;

    // How long a termination signal waits for a running cycle's report before the program ends.
    static constexpr int kEndWaitMs = 2000;

    // How many seconds to wait for a tray host before showing the window instead (0: never).
    int trayFallbackTries = 5;

signals:
    void cycleFinished();
    void programEnds();  // the window has closed for good: the program ends

protected:
    void closeEvent(QCloseEvent* event) override;  // the close query
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void buildUi();
    void FormCreate();
    void ShowTray(bool show);
    void StoreGeometry();
    void WriteLastLog();
    void PlaceWindow(QPoint frame);
    void ApplyFramePosition();
    void CheckFramePosition(int tries);
    void RefreshTrayHint();
    void AfterCycle();             // reachability: hint lines, badge, notifications of a change
    void OdswiezPowiadomienia();   // acknowledged or recovered devices' notices withdrawn
    void RedrawDownList();         // the status pane after an acknowledgement
    void PoWyciszeniu();           // a device muted or its mute revoked: the hint and the notices
    void StatusMenu(const QPoint& pos);


    void EndBySignal();

    void CycleEnded();

    QString appDir_;
    TIni ini_;
    const TClock& clock_;
    std::unique_ptr<TMonitor> monitor_;
    std::function<bool()> optionsDialog_;

    QWidget* panel1_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QPlainTextEdit* memo1_ = nullptr;
    QPlainTextEdit* memo2_ = nullptr;
    std::array<QLabel*, 5> panels_{};
    QToolButton* sprawdzaj_ = nullptr;

    TLogFetcher& fetcher_;
    TZasobnik* tray_ = nullptr;
    int memo1Lines_ = 0;
    bool inTray_ = false;
    QPoint framePos_;        // the frame's corner, also while the window has never been shown
    bool placing_ = false;   // shown at framePos_, the frame not checked yet
    QString statusText_;          // what the status pane shows, as last set
    QString cycleHint_;           // the tray hint as the cycle has set it
    TAlerty* alerty_ = nullptr;
    int soundsStarted_ = 0;
    int flashesStarted_ = 0;
    QTimer hintTimer_;
    QIcon appIcon_;            // the hint's lines about time (a mute's end, quiet hours) go stale

    QTimer timerMonitoruj_;
    QTimer timerAnimacja_;
    TQtMonitorTimer monitorTimer_{timerMonitoruj_};
    bool optionsOpen_ = false;
    QString saveFolder_;
};
