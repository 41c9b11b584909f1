#pragma once

#include "CycleView.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <optional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;
class QProcess;

// GNOME's switch for notification banners (show-banners of org.gnome.desktop.notifications; off is
// GNOME's do-not-disturb), read with the gsettings tool where it exists and its schema has the key:
// once at the start, then every change as a `gsettings monitor` child tells it. The child lives as
// long as this object and dies with the program; one that ends is not started again. Nothing here
// waits for a child.
class TBaneryGnome : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kProgram = "gsettings";  // looked up on PATH
    static constexpr const char* kSchema = "org.gnome.desktop.notifications";
    static constexpr const char* kKey = "show-banners";

    enum class Etap {
        Czyta,   // the first reading runs
        Slucha,  // the monitor runs and tells every change
        Brak,    // no gsettings, no such schema or key, or the monitor has ended: nothing is known
    };

    explicit TBaneryGnome(QObject* parent = nullptr);
    ~TBaneryGnome() override;

    Etap etap() const { return etap_; }
    // Whether GNOME shows banners, as last told; nothing where that is not known.
    std::optional<bool> showBanners() const { return banery_; }

    // "true", "false", or a monitor's "show-banners: false"; nothing for anything else.
    static std::optional<bool> Wartosc(const QByteArray& line);

signals:
    void changed();  // showBanners() is another now

private:
    QProcess* Uruchom(const QStringList& args);
    void Przeczytane(int exitCode, int exitStatus);
    void Koniec();
    void Ustaw(std::optional<bool> banery);

    QString program_;
    QProcess* get_ = nullptr;
    QProcess* monitor_ = nullptr;
    Etap etap_ = Etap::Brak;
    std::optional<bool> banery_;
};

// The program's desktop notifications: org.freedesktop.Notifications on a session bus. Where the
// service is missing the window falls back to the tray balloon. Nothing here waits on the bus:
// every call is asynchronous, so a hung notification server never holds the window up.
//
// Notifications are kept by a key of the caller's (a server and what it is about): a new one under
// a key replaces the one the server shows under it instead of piling up beside it, and Close
// withdraws it. Different keys are different notifications.
//
// It also keeps up with the desktop's do-not-disturb: the server's `Inhibited` property where it has
// one (asked when the server is found, then from its PropertiesChanged), and GNOME's banner switch.
class TPowiadomienia : public QObject {
    Q_OBJECT
public:
    using BalloonKind = CycleView::BalloonKind;

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    static constexpr const char* kAppName = "VelkorMonitor";
    static constexpr const char* kIcon = "velkor-monitor";          // the installed icon's name
    static constexpr const char* kDesktopEntry = "velkor-monitor";  // velkor-monitor.desktop
    // A click on the notification (servers show its label at most once, or not at all).
    static constexpr const char* kActionShow = "default";
    static constexpr const char* kActionConfirm = "potwierdz";
    static constexpr const char* kActionMuteDevice = "wycisz-urzadzenie";
    static constexpr const char* kActionMute = "wycisz1h";
    static constexpr int kMuteMinutes = 60;
    // Left to the server: it knows the user's settings, and critical messages stay until read.
    static constexpr int kExpireTimeout = -1;
    // A Notify call without an answer this long counts as failed.
    static constexpr int kCallTimeoutMs = 5000;

    // A text as the body of a notification: one LF for each line break and, for a server that reads
    // the body as markup (markup), "&", "<" and ">" as entities, so that a device name like
    // <a href="...">...</a> shows as text, never as a link.
    static QString Body(const QString& text, bool markup);

    // What one notification says and offers.
    struct Tresc {
        QString title;
        QString text;
        BalloonKind kind = BalloonKind::Information;
        bool silent = false;              // asks the server to play no sound of its own
        int expireMs = kExpireTimeout;    // how long it shows; -1: as the server likes
        bool confirm = false;             // offers "Potwierdź"
        bool muteDevice = false;          // offers "Wycisz urządzenie"
        bool operator==(const Tresc&) const = default;
    };

    // `bus` may be a connection that is not connected (no session bus, "disabled:"): then the
    // service is never available and nothing is sent.
    explicit TPowiadomienia(const QDBusConnection& bus, QObject* parent = nullptr);
    ~TPowiadomienia() override;

    // The notification service is on the bus now, as far as the bus has told us so far.
    bool available() const { return available_ && bus_.isConnected(); }

    // Hands the notification of `key` to the service; false when there is no service or the call
    // could not be sent (the caller then shows the tray balloon). Line breaks "\r\n" become "\n".
    bool Show(const QString& key, const Tresc& tresc);
    // The same under the empty key.
    bool Show(const QString& title, const QString& text, BalloonKind kind, bool silent)
    {
        return Show(QString(), Tresc{title, text, kind, silent});
    }

    // Withdraws the notification of `key`, if the server still shows it.
    void Close(const QString& key = QString());

    // The desktop does not want to be disturbed now: the notification server says it is inhibited,
    // or GNOME shows no banners. Kept up to date as the desktop tells it; never asked at call time.
    bool doNotDisturb() const { return inhibited() || gnomeOff(); }
    // The server's `Inhibited` as last told; false for a server without it or whose Get failed.
    bool inhibited() const { return available() && inhibited_; }
    // GNOME's banner switch; nullptr without a session bus.
    const TBaneryGnome* gnome() const { return gnome_; }
    // Nothing asked about do-not-disturb waits for its answer.
    bool doNotDisturbSettled() const;

    // The id the server gave the notification of `key`; 0 when there is none.
    uint currentId(const QString& key = QString()) const;

    // The urgency hint for a balloon kind: 0 low, 1 normal, 2 critical.
    static uchar Urgency(BalloonKind kind);
    // The action list of a notification: key, label, key, label...
    static QStringList Actions(bool confirm, bool muteDevice = false);

signals:
    void showRequested();                 // a click on one of the program's notifications
    void muteRequested(int minutes);      // "Wycisz na 1 h"
    void confirmRequested(const QString& key);  // "Potwierdź"
    void muteDeviceRequested(const QString& key);  // "Wycisz urządzenie"
    // The server closed the notification of `key` by itself: it expired or the user dismissed it.
    void closed(const QString& key);
    void availableChanged(bool available);
    // The server refused a notification or did not answer in time, after Show returned true.
    void failed(const QString& key, const QString& title, const QString& text, CycleView::BalloonKind kind);
    void doNotDisturbChanged(bool on);  // doNotDisturb() is another now

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnNotificationClosed(uint id, uint reason);
    void OnPropertiesChanged(const QString& iface, const QVariantMap& changed, const QStringList& invalidated);

private:
    // One key's notification as the server knows it.
    struct Stan {
        uint id = 0;                     // as the server knows it
        bool inFlight = false;           // a Notify call waits for its answer
        std::optional<Tresc> queued;     // the newest Show made while a call was in flight
        bool closeWhenKnown = false;     // Close() came while a call was in flight
    };

    void SetAvailable(bool on);
    void Forget();
    void AskCapabilities();
    void AskInhibited();
    bool gnomeOff() const { return gnome_ && gnome_->showBanners() == false; }
    void UpdateDoNotDisturb();
    bool Send(const QString& key, const Tresc& r);
    void OnNotifyFinished(QDBusPendingCallWatcher* call, const QString& key, const Tresc& r, quint64 generation);
    QString Body(const QString& text) const { return Body(text, markup_); }

    const QString* KeyOf(uint id) const;

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    bool available_ = false;
    bool markup_ = true;       // the server reads the body as markup (most do) until it says otherwise
    std::map<QString, Stan> stany_;
    quint64 generation_ = 0;   // bumped when the service comes or goes: stale answers are dropped
    bool ownerAsked_ = false;      // whether the server is there: the bus has not answered yet
    bool inhibited_ = false;
    int inhibitedAsked_ = 0;       // Gets of Inhibited of this generation that wait for their answers
    bool doNotDisturb_ = false;    // as last told by doNotDisturbChanged
    TBaneryGnome* gnome_ = nullptr;
};
