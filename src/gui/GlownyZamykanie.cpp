// The main window's place on screen and its ways out: the frame's corner stored and restored,
// the close query, the exit command, the end of the session and the termination signals.
#include "Glowny.h"

#include "Ansi.h"
#include "Aplikacja.h"
#include "AtomicFile.h"
#include "Dialogs.h"
#include "Error.h"
#include "Fetch.h"
#include "Zasobnik.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QTimer>
#include <QWindow>

// ---- geometry

// Under Wayland a window can neither read nor choose its place on screen: the compositor places
// it. The stored corner is then kept as it is, and the window is never moved.
static bool PlaceHidden()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void TFormGlowny::PlaceWindow(QPoint frame)
{
    framePos_ = frame;
    if (isVisible())
        ApplyFramePosition();
}

void TFormGlowny::ApplyFramePosition()
{
    if (PlaceHidden())
        return;
    // Placed by its frame: under a window manager the client area lies inside the frame. Done just
    // before the window goes on screen (a native window made at start-up could be mapped by the
    // window manager behind Qt's back, an empty frame on the desktop).
    if (!windowHandle())
        create();
    windowHandle()->setFramePosition(framePos_);
    // A native window made earlier keeps the gravity it was made with, and the window manager may
    // then put the client area where the frame belongs: once the frame is known, the corner is
    // checked and put right.
    placing_ = true;
    QTimer::singleShot(100, this, [this]() { CheckFramePosition(20); });
}

void TFormGlowny::CheckFramePosition(int tries)
{
    if (!placing_ || PlaceHidden())
        return;
    if (!isVisible() || (windowState() & Qt::WindowMinimized)) {
        placing_ = false;
        return;
    }
    // No margins yet: the window manager has not framed it (or there is none: then, after a while,
    // the client's corner is the frame's).
    if (windowHandle()->frameMargins().isNull() && tries > 0) {
        QTimer::singleShot(100, this, [this, tries]() { CheckFramePosition(tries - 1); });
        return;
    }
    placing_ = false;
    if (frameGeometry().topLeft() != framePos_)
        move(framePos_);
}

QPoint TFormGlowny::framePosition() const
{
    return framePos_;
}

void TFormGlowny::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Once the window is on screen its frame's corner is what the window manager says.
    if (!placing_ && !PlaceHidden() && isVisible() && !(windowState() & Qt::WindowMinimized))
        framePos_ = frameGeometry().topLeft();
}

// ---- closing

void TFormGlowny::StoreGeometry()
{
    // The frame's corner, as it is restored: start and exit leave it where it was. Where the
    // corner is unknown (Wayland) the stored one stays.
    if (!PlaceHidden()) {
        ini_.WriteKey(QStringLiteral("0"), QStringLiteral("_OknoLeft"), QString::number(framePos_.x()));
        ini_.WriteKey(QStringLiteral("0"), QStringLiteral("_OknoTop"), QString::number(framePos_.y()));
    }
    ini_.WriteKey(QStringLiteral("0"), QStringLiteral("_Memo1"), QString::number(memo1Height()));
}

// lastlog.txt is read with cat or less, and a control character that came with a server's text
// would reach the terminal as a command (ESC starts its escape sequences). Every control character
// but TAB, LF and CR is written as cat -v shows it: "^" and a letter for the C0 codes ("^[" for
// ESC, "^@" for NUL), "^?" for DEL and "M-^" and a letter for the C1 codes (which the code page
// would write as raw bytes where it has no character of its own). The pane keeps its text.
static QString VisibleControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\t' || u == u'\n' || u == u'\r' || (u >= 0x20 && u < 0x7F) || u > 0x9F) {
            out += c;
            continue;
        }
        if (u >= 0x80)
            out += QLatin1String("M-");
        out += u'^';
        out += u == 0x7F ? QChar(u'?') : QChar(char16_t((u & 0x1F) + 0x40));
    }
    return out;
}

void TFormGlowny::WriteLastLog()
{
    // A failure is ignored: the exit goes on. The pane may hold what the servers said: owner-only.
    WriteFileAtomically(QDir(appDir_).filePath(QStringLiteral("lastlog.txt")), AnsiEncode(VisibleControls(Memo1Text())),
                        true);
}

void TFormGlowny::closeEvent(QCloseEvent* event)
{
    if (!Zamykanie &&
        ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Minimalizuj"), QStringLiteral("1")) != QLatin1String("0")) {
        event->ignore();
        setWindowState(windowState() | Qt::WindowMinimized);
        ApplicationEvents1Minimize();
        return;
    }
    try {
        StoreGeometry();
    } catch (const TError& e) {
        event->ignore();
        TAplikacja::ShowError(e.message());
        return;
    }
    event->accept();
    timerMonitoruj_.stop();
    timerAnimacja_.stop();
    tray_->SetAnimation(false);
    ShowTray(false);
    emit programEnds();
}

void TFormGlowny::Zakocz1Click()
{
    // The timer is off while the question is open and on again afterwards.
    timerMonitoruj_.stop();
    if (!Dialogs::Confirm(this, QStringLiteral("Czy chcesz zamknąć program?"))) {
        monitorTimer_.SetEnabled(true);
        return;
    }
    Zamykanie = true;
    // A cycle that runs now has its downloads cancelled and reports what it has; then the exit.
    auto exit = [this]() {
        WriteLastLog();
        if (!close()) {
            // The geometry could not be stored: the program goes on, and so does the monitoring.
            Zamykanie = false;
            monitor_->Wznow();
            monitorTimer_.SetEnabled(true);
        }
    };
    monitor_->Zakoncz(exit);
}

void TFormGlowny::SessionEnding()
{
    // The desktop session (or a signal) ends the program: its record is kept, without a question.
    try {
        StoreGeometry();
    } catch (const TError&) {
    }
    WriteLastLog();
}

void TFormGlowny::TerminationSignal()
{
    // A running cycle reports what it has (its downloads end now), then the record is stored.
    // Should it still not have ended after a while, the program ends all the same.
    QTimer::singleShot(kEndWaitMs, this, [this]() { EndBySignal(); });
    monitor_->Zakoncz([this]() { EndBySignal(); });
}

void TFormGlowny::EndBySignal()
{
    static bool ended = false;
    if (ended)
        return;
    ended = true;
    timerMonitoruj_.stop();
    SessionEnding();
    ShowTray(false);
    // Not quit(): that asks every window to close, and the close query would hide this one instead.
    QCoreApplication::exit(0);
}

