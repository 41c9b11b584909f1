#pragma once

#include "CycleView.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// The program's desktop notifications: org.freedesktop.Notifications on a session bus. Where the
// service is missing the window falls back to the tray balloon. Nothing here waits on the bus:
// every call is asynchronous, so a hung notification server never holds the window up.
//
// The program keeps one notification at a time: a new one replaces the last one the server
// showed for us instead of piling up beside it.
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
    static constexpr const char* kActionShow = "pokaz";
    static constexpr const char* kActionMute = "wycisz1h";
    static constexpr int kMuteMinutes = 60;
    // Left to the server: it knows the user's settings, and critical messages stay until read.
    static constexpr int kExpireTimeout = -1;
    // A Notify call without an answer this long counts as failed.
    static constexpr int kCallTimeoutMs = 5000;

    // `bus` may be a connection that is not connected (no session bus, "disabled:"): then the
    // service is never available and nothing is sent.
    explicit TPowiadomienia(const QDBusConnection& bus, QObject* parent = nullptr);
    ~TPowiadomienia() override;

    // The notification service is on the bus now, as far as the bus has told us so far.
    bool available() const { return available_ && bus_.isConnected(); }

    // Hands a notification to the service; false when there is no service or the call could
    // not be sent (the caller then shows the tray balloon). Line breaks "\r\n" become "\n".
    // `silent` asks the server to play no sound of its own.
    bool Show(const QString& title, const QString& text, BalloonKind kind, bool silent);

    // Withdraws the program's current notification, if the server still shows one.
    void Close();

    // The id the server gave the program's current notification; 0 when there is none.
    uint currentId() const { return id_; }

    // The urgency hint for a balloon kind: 0 low, 1 normal, 2 critical.
    static uchar Urgency(BalloonKind kind);
    // The action list sent with every notification: key, label, key, label...
    static QStringList Actions();

signals:
    void showRequested();             // a click on the notification or its "Pokaż"
    void muteRequested(int minutes);  // "Wycisz na 1 h"
    void availableChanged(bool available);
    // The server refused a notification or did not answer in time, after Show returned true.
    void failed(const QString& title, const QString& text, CycleView::BalloonKind kind);

private slots:
    void OnActionInvoked(uint id, const QString& key);
    void OnNotificationClosed(uint id, uint reason);

private:
    struct Request {
        QString title;
        QString text;
        BalloonKind kind = BalloonKind::Information;
        bool silent = false;
    };

    void SetAvailable(bool on);
    void AskCapabilities();
    bool Send(const Request& r);
    void OnNotifyFinished(QDBusPendingCallWatcher* call, const Request& r, quint64 generation);
    QString Body(const QString& text) const;

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    bool available_ = false;
    bool markup_ = true;       // the server reads the body as markup (most do) until it says otherwise
    uint id_ = 0;              // our notification as the server knows it
    bool inFlight_ = false;    // a Notify call waits for its answer
    std::optional<Request> queued_;  // the newest Show made while a call was in flight
    bool closeWhenKnown_ = false;    // Close() came while a call was in flight
    quint64 generation_ = 0;   // bumped when the service comes or goes: stale answers are dropped
};
