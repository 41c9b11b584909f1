#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <vector>

// A notification server for tests: org.freedesktop.Notifications on the connection it is given.
// It records every Notify call and can send the server's two signals. Use a connection of its
// own, apart from the one the code under test uses: a bus does not route a program's calls to
// itself the way a test needs.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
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

    // Takes the service name and the object path; false when either fails.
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
    std::vector<QDBusMessage> held_;  // replies not sent yet
};
