// The main window and its tray icon: going to the tray and back, the hint, the balloon and the
// alert icon, sound and flashing (kept quiet by a mute or the quiet hours), reachability after a
// cycle, and the servers switched from the tray menu.
#include "Glowny.h"

#include "Alerty.h"
#include "FunkcjeIM.h"
#include "Zasobnik.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTimer>

void TFormGlowny::ShowTray(bool show)
{
    tray_->Show(show);
}

QTimer& TFormGlowny::trayAnimationTimer()
{
    return tray_->animationTimer();
}

QSystemTrayIcon* TFormGlowny::trayIcon() const
{
    return tray_->icon();
}

bool TFormGlowny::trayShown() const
{
    return tray_->shown();
}

int TFormGlowny::trayIconIndex() const
{
    return tray_->iconIndex();
}

bool TFormGlowny::trayAnimating() const
{
    return tray_->animating();
}

QString TFormGlowny::trayHint() const
{
    return tray_->hint();
}

QString TFormGlowny::balloonTitle() const
{
    return tray_->balloonTitle();
}

CycleView::BalloonKind TFormGlowny::balloonKind() const
{
    return tray_->balloonKind();
}

int TFormGlowny::balloonsShown() const
{
    return tray_->balloonsShown();
}

void TFormGlowny::ApplicationEvents1Minimize()
{
    // In the tray the window is hidden; inTray_ says it is "minimised". Its window state is left
    // alone: minimising a window already unmapped asks the window manager to iconify it when it is
    // next mapped (and it then went straight back to the tray), and un-minimising a hidden window
    // maps it (an empty frame on the desktop).
    hide();
    inTray_ = true;
    SetTrayIconIndex(-1);
    ShowTray(true);
    SetTrayIconIndex(0);
    // The tray host may come late after log-in.
    tray_->WaitForHost(trayFallbackTries);
}

void TFormGlowny::SpeedButton3Click()
{
    Zamykanie = false;
    setWindowState(windowState() | Qt::WindowMinimized);
    ApplicationEvents1Minimize();
}

void TFormGlowny::TrayIcon1Click()
{
    timerAnimacja_.stop();
    ShowTray(false);
    SetTrayAnimation(false);
    SetTrayIconIndex(-1);
    SetTrayIconIndex(0);
    inTray_ = false;
    ApplyFramePosition();
    // Mapped as a normal window straight away: one mapped minimised would be iconified by the
    // window manager and sent back to the tray.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    setWindowState(windowState() | Qt::WindowActive);
    raise();
    activateWindow();
    memo1_->setFocus(Qt::OtherFocusReason);
    // Once the window manager has mapped it, to the front once more (no waiting in a loop here).
    QTimer::singleShot(10, this, [this]() {
        if (inTray_ || !isVisible())
            return;
        raise();
        activateWindow();
    });
}

void TFormGlowny::TrayIcon1BalloonClick()
{
    TrayIcon1Click();
    QTimer::singleShot(100, this, [this]() {
        if (inTray_ || !isVisible())
            return;
        raise();
        activateWindow();
    });
}

void TFormGlowny::TimerAnimacjaTimer()
{
    timerAnimacja_.stop();
    if (!trayAnimating())
        SetTrayAnimation(true);
}

void TFormGlowny::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Minimising through the window manager sends the window to the tray as well.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && isVisible() &&
        !inTray_)
        QTimer::singleShot(0, this, [this]() {
            if ((windowState() & Qt::WindowMinimized) && !inTray_)
                ApplicationEvents1Minimize();
        });
}

void TFormGlowny::SetTrayHint(const QString& hint)
{
    cycleHint_ = hint;
    // A cycle clears the hint when it starts and writes it again once it has its servers' answers;
    // the user keeps seeing the last complete hint while the downloads run.
    if (!monitor_->TrwaMonitoring())
        RefreshTrayHint();
}

void TFormGlowny::RefreshTrayHint()
{
    // The cycle's hint first, then what is new on top of it: servers out of reach, the keyring, a
    // mute, the quiet hours.
    QStringList lines;
    if (!cycleHint_.isEmpty())
        lines << cycleHint_;
    lines << alerty_->HintLines(*monitor_);
    lines << PulpitHintLines();
    tray_->SetHint(lines.join(u'\n'));
}

void TFormGlowny::AfterCycle()
{
    const bool unreachable = alerty_->AfterCycle(*monitor_);
    if (unreachable != tray_->badge()) {
        tray_->SetBadge(unreachable);
        setWindowIcon(unreachable ? WithBadge(appIcon_) : appIcon_);
    }
    RefreshTrayHint();
}

void TFormGlowny::SetPowiadomienia(TPowiadomienia* powiadomienia)
{
    alerty_->SetPowiadomienia(powiadomienia);
    connect(alerty_, &TAlerty::confirmRequested, this, &TFormGlowny::PotwierdzUrzadzenia, Qt::UniqueConnection);
    connect(alerty_, &TAlerty::muteDevicesRequested, this, &TFormGlowny::WyciszUrzadzenia, Qt::UniqueConnection);
    // The window shown: what its panes show is withdrawn from the desktop.
    installEventFilter(alerty_);
}

void TFormGlowny::OdswiezPowiadomienia()
{
    // A cycle does it once it has ended.
    if (!monitor_->TrwaMonitoring())
        alerty_->Odswiez(*monitor_);
}

int TFormGlowny::PotwierdzUrzadzenia(const QString& serwer, const QStringList& urzadzenia)
{
    int n = 0;
    for (const QString& u : urzadzenia)
        n += monitor_->Potwierdz(serwer, u) ? 1 : 0;
    if (n > 0)
        RedrawDownList();
    alerty_->Odswiez(*monitor_);
    return n;
}

void TFormGlowny::WyciszUrzadzenia(const QString& serwer, const QStringList& urzadzenia, int hours)
{
    const TDateTime doKiedy = hours < 0 ? 0 : clock_.Now() + hours / 24.0;
    for (const QString& u : urzadzenia)
        monitor_->WyciszUrzadzenie(serwer, u, doKiedy);
    if (!urzadzenia.isEmpty())
        PoWyciszeniu();
}

bool TFormGlowny::Wyciszone() const
{
    return alerty_->Wyciszone();
}

bool TFormGlowny::CiszaNocna() const
{
    return alerty_->CiszaNocna();
}

void TFormGlowny::Wycisz(int minutes)
{
    alerty_->Wycisz(minutes);
}

void TFormGlowny::WlaczPowiadomienia()
{
    alerty_->WlaczPowiadomienia();
}

int TFormGlowny::notificationsShown() const
{
    return alerty_->notificationsShown();
}

void TFormGlowny::PrzelaczSerwer(int slot, bool aktywny)
{
    ini_.WriteKey(QString::number(slot), QStringLiteral("Aktywny"), aktywny ? QStringLiteral("1") : QStringLiteral("0"));
    // The table follows at once; the next cycle skips or visits the server.
    monitor_->WczytajDaneSerwerow();
}

void TFormGlowny::SetBalloonTitle(const QString& title)
{
    tray_->SetBalloonTitle(title);
}

void TFormGlowny::SetBalloonText(const QString& text)
{
    tray_->SetBalloonText(text);
}

QString TFormGlowny::BalloonText() const
{
    return tray_->balloonText();
}

void TFormGlowny::SetBalloonKind(BalloonKind kind)
{
    tray_->SetBalloonKind(kind);
}

void TFormGlowny::ShowBalloon()
{
    alerty_->ShowBalloon(*monitor_);
}

void TFormGlowny::SetTrayAnimation(bool on)
{
    tray_->SetAnimation(on);
}

void TFormGlowny::SetTrayIconIndex(int index)
{
    tray_->SetIconIndex(index);
}

void TFormGlowny::StartAnimationDelay()
{
    // An alert while the delay runs keeps its first schedule.
    if (!timerAnimacja_.isActive())
        timerAnimacja_.start();
}

bool TFormGlowny::IsMinimized() const
{
    return inTray_ || (windowState() & Qt::WindowMinimized);
}

void TFormGlowny::StartFlash()
{
    if (!alerty_->Glosno())
        return;
    ++flashesStarted_;
    ::StartFlash(this, [this]() { return Zamykanie.load(); });
}

void TFormGlowny::PlaySoundFile(const QString& path)
{
    if (!alerty_->Glosno())
        return;
    ++soundsStarted_;
    ::PlaySoundFile(path);
}
