#pragma once

#include "CycleView.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <array>
#include <functional>

class QAction;
class QMenu;
class TSniItem;

// The notification-area icon of the main window: its two images, hint, balloon, animation and
// context menu, and the retries while no tray host is there yet. It knows nothing of the window:
// the window connects to its signals.
//
// Where the session bus has a StatusNotifierItem watcher (Plasma, GNOME with the AppIndicator
// extension, waybar and the like) the icon is the program's own item on the bus, which can ask
// for attention while an alert is on; elsewhere it is Qt's tray icon (an XEmbed tray under X11).
class TZasobnik : public QObject {
    Q_OBJECT
public:
    using BalloonKind = CycleView::BalloonKind;

    explicit TZasobnik(QObject* parent);
    ~TZasobnik() override;

    QSystemTrayIcon* icon() const { return tray_; }
    QMenu* menu() const { return menu_; }
    QMenu* serversMenu() const { return servers_; }
    QMenu* muteMenu() const { return mute_; }
    QAction* unmuteAction() const { return unmute_; }
    QAction* confirmAllAction() const { return confirmAll_; }

    // The entries of the "Serwery" submenu, asked afresh each time the menu opens.
    struct TServerItem {
        int slot;
        QString name;
        bool active;
    };
    void SetServerItems(std::function<QList<TServerItem>()> items) { serverItems_ = std::move(items); }
    // "Włącz powiadomienia" is offered while the alerts are muted.
    void SetMuted(bool muted);
    // A badge on both images while some server cannot be reached.
    void SetBadge(bool on);
    bool badge() const { return badge_; }

    void Show(bool show);
    bool shown() const { return shown_; }
    // Shown as the program's own StatusNotifierItem (not through Qt's tray icon).
    bool shownAsItem() const;

    // -1 only marks "no image": Qt loads an image afresh whenever it is set, so the old one may stay.
    void SetIconIndex(int index);
    int iconIndex() const { return index_; }
    // An alert is on: the alert image shows, or the icon animates.
    bool alerting() const { return image_ == 1 || animation_.isActive(); }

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
    void muteRequested(int minutes);  // "Wycisz": minutes, or -1 until revoked
    void unmuteRequested();           // "Włącz powiadomienia"
    void confirmAllRequested();       // "Potwierdź wszystkie"
    void serverToggled(int slot, bool active);  // an entry of "Serwery"
    void menuAboutToShow();

public:
    // A message of the program's own beside the cycle's balloon, which it leaves as it is.
    void ShowMessage(const QString& title, const QString& text, BalloonKind kind);

private:
    friend class TSniItem;
    QIcon CurrentImage() const { return (badge_ ? badged_ : images_)[static_cast<size_t>(image_)]; }
    QIcon AlertImage() const { return (badge_ ? badged_ : images_)[1]; }
    bool HostAvailable() const;
    void AnimationStep();
    void Retry();
    void FillServers();
    void ApplyImage();

    QSystemTrayIcon* tray_ = nullptr;
    TSniItem* sni_ = nullptr;
    QMenu* menu_ = nullptr;
    QMenu* servers_ = nullptr;
    QMenu* mute_ = nullptr;
    QAction* unmute_ = nullptr;
    QAction* confirmAll_ = nullptr;
    std::function<QList<TServerItem>()> serverItems_;
    bool badge_ = false;
    std::array<QIcon, 2> images_;
    std::array<QIcon, 2> badged_;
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

// An icon drawn from the program's SVG pictures at the usual sizes from 16 to 64 pixels, so that
// trays, panels and screens with a scale of two find a sharp image.
QIcon SvgIcon(const QString& name);
// The same icon with the "cannot reach a server" badge in its lower right corner.
QIcon WithBadge(const QIcon& icon);
