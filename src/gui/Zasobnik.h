#pragma once

#include "CycleView.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <array>

class QAction;
class QMenu;

// The notification-area icon of the main window: its two images, hint, balloon, animation and
// context menu, and the retries while no tray host is there yet. It knows nothing of the window:
// the window connects to its signals.
class TZasobnik : public QObject {
    Q_OBJECT
public:
    using BalloonKind = CycleView::BalloonKind;

    explicit TZasobnik(QObject* parent);
    ~TZasobnik() override;

    QSystemTrayIcon* icon() const { return tray_; }
    QMenu* menu() const { return menu_; }

    void Show(bool show);
    bool shown() const { return shown_; }

    // -1 only marks "no image": Qt loads an image afresh whenever it is set, so the old one may stay.
    void SetIconIndex(int index);
    int iconIndex() const { return index_; }

    void SetAnimation(bool on);
    bool animating() const { return animation_.isActive(); }
    QTimer& animationTimer() { return animation_; }

    void SetHint(const QString& hint);
    const QString& hint() const { return hint_; }

    void SetBalloonTitle(const QString& title) { balloonTitle_ = title; }
    void SetBalloonText(const QString& text) { balloonText_ = text; }
    void SetBalloonKind(BalloonKind kind) { balloonKind_ = kind; }
    const QString& balloonTitle() const { return balloonTitle_; }
    const QString& balloonText() const { return balloonText_; }
    BalloonKind balloonKind() const { return balloonKind_; }
    void ShowBalloon();
    int balloonsShown() const { return balloonsShown_; }

    // Waits for a tray host: tries once a second, `tries` times, then gives up with gaveUp().
    void WaitForHost(int tries);
    void StopWaiting() { retry_.stop(); }

signals:
    void clicked();         // left click or double click on the icon, "Pokaż" in the menu
    void balloonClicked();
    void optionsRequested();  // "Konfiguracja" in the menu
    void exitRequested();     // "Zakończ" in the menu
    void gaveUp();            // no tray host came

private:
    void AnimationStep();
    void Retry();

    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    std::array<QIcon, 2> images_;
    int index_ = -1;
    int image_ = 0;  // the image the icon shows
    bool shown_ = false;
    QString hint_;
    QString balloonTitle_;
    QString balloonText_;
    BalloonKind balloonKind_ = BalloonKind::Information;
    int balloonsShown_ = 0;
    QTimer animation_;  // steps the icon while it animates
    QTimer retry_;
    int tries_ = 0;
    int maxTries_ = 0;
};

// An icon drawn from the program's SVG pictures at 16 and 32 pixels.
QIcon SvgIcon(const QString& name);
