#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

#include <sys/types.h>

// A notification server for tests: org.freedesktop.Notifications on the connection it is given.
// It records every Notify call and can send the server's two signals. Use a connection of its
// own, apart from the one the code under test uses: a bus does not route a program's calls to
// itself the way a test needs. Like KDE's server it has an `Inhibited` property (do-not-disturb),
// told by PropertiesChanged when it changes; or, like most others, none.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_PROPERTY(bool Inhibited READ inhibited)
public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
        uint id = 0;  // the id answered (0 when the call was refused)
    };

    explicit FakeNotifications(const QDBusConnection& bus, QObject* parent = nullptr);
    ~FakeNotifications() override;

    // Takes the service name and the object path; false when either fails. The object has the
    // Inhibited property only when inhibitedProperty is set at this time.
    bool Register();
    // Leaves the bus name and the object path.
    void Unregister();
    // Lets go of the connection without leaving anything, as a server that dies: once the
    // test drops its own handles too and disconnects, the bus sees the connection end.
    void Abandon();

    std::vector<Call> calls;
    std::vector<uint> closeCalls;  // CloseNotification ids
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
    bool refuse = false;       // Notify answers with an error
    bool holdAnswers = false;  // Notify answers only at ReleaseAnswers()
    std::function<void(const Call&)> onNotify;
    bool inhibitedProperty = true;  // the server has `Inhibited` (see Register)

    bool inhibited() const { return inhibited_; }
    // Inhibits or lets notifications through; while registered, tells it by PropertiesChanged,
    // with the new value or, with invalidateOnly, only as the property's name.
    void SetInhibited(bool on, bool invalidateOnly = false);

    // Sends the answers Notify has held back, in order.
    void ReleaseAnswers();
    int heldAnswers() const { return int(held_.size()); }
    uint lastId() const { return lastId_; }

    // The server's signals, as a real server sends them.
    void InvokeAction(uint id, const QString& key) { emit ActionInvoked(id, key); }
    void Closed(uint id, uint reason) { emit NotificationClosed(id, reason); }

public slots:
    Q_SCRIPTABLE uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                             const QString& summary, const QString& body, const QStringList& actions,
                             const QVariantMap& hints, int expire_timeout, const QDBusMessage& message);
    Q_SCRIPTABLE QStringList GetCapabilities();
    Q_SCRIPTABLE QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);
    Q_SCRIPTABLE void CloseNotification(uint id);

signals:
    Q_SCRIPTABLE void ActionInvoked(uint id, const QString& action_key);
    Q_SCRIPTABLE void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection bus_;
    bool registered_ = false;
    uint nextId_ = 1;
    uint lastId_ = 0;
    bool inhibited_ = false;
    std::vector<QDBusMessage> held_;  // replies not sent yet
};

// A gsettings tool for tests, first on PATH while it lives (PATH is restored after). `get` prints
// the value the test set, or fails as gsettings does where GNOME's schema is not installed;
// `monitor` prints the lines the test asks for as they come, until it is killed. Every call's
// arguments are recorded. Made as absent, it takes every gsettings off PATH instead.
class FakeGsettings {
public:
    explicit FakeGsettings(std::optional<bool> showBanners = std::nullopt, bool present = true);
    ~FakeGsettings();
    FakeGsettings(const FakeGsettings&) = delete;
    FakeGsettings& operator=(const FakeGsettings&) = delete;

    // What `get` answers from now on; nothing: no such schema.
    void Set(std::optional<bool> showBanners);
    // The monitor tells a change ("show-banners: false"), or any line.
    void Change(bool showBanners) { Say("show-banners: " + QByteArray(showBanners ? "true" : "false")); }
    void Say(const QByteArray& line);

    // The arguments of each call so far, one string a call.
    QStringList Calls() const;
    int MonitorCalls() const;
    // The monitor's process id once it has started; -1 before.
    pid_t MonitorPid() const;
    // Whether that process runs (not ended, not a zombie).
    bool MonitorRunning() const;
    // Ends the monitor by its process id, as a monitor that dies.
    void KillMonitor();

private:
    QString File(const char* name) const;

    QTemporaryDir dir_;
    QByteArray oldPath_;
    QByteArray oldDesktop_;
};
