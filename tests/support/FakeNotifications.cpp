#include "FakeNotifications.h"

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

FakeNotifications::FakeNotifications(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {}

FakeNotifications::~FakeNotifications()
{
    Unregister();
}

bool FakeNotifications::Register()
{
    if (registered_)
        return true;
    if (!bus_.registerObject(kPath, this, QDBusConnection::ExportScriptableContents))
        return false;
    if (!bus_.registerService(kService)) {
        bus_.unregisterObject(kPath);
        return false;
    }
    registered_ = true;
    return true;
}

void FakeNotifications::Unregister()
{
    if (!registered_)
        return;
    registered_ = false;
    if (bus_.isConnected()) {
        bus_.unregisterService(kService);
        bus_.unregisterObject(kPath);
    }
}

void FakeNotifications::Abandon()
{
    registered_ = false;
    held_.clear();
    bus_ = QDBusConnection(QString());
}

uint FakeNotifications::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                               const QString& summary, const QString& body, const QStringList& actions,
                               const QVariantMap& hints, int expire_timeout, const QDBusMessage& message)
{
    Call c{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, 0};
    if (!refuse) {
        // A replacement keeps the id; an id the server does not know gets a new one, as real
        // servers do.
        c.id = (replaces_id != 0 && replaces_id < nextId_) ? replaces_id : nextId_++;
        lastId_ = c.id;
    }
    calls.push_back(c);
    if (onNotify)
        onNotify(c);

    if (refuse) {
        message.setDelayedReply(true);
        bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Refused"),
                                           QStringLiteral("refused by the test")));
        return 0;
    }
    if (holdAnswers) {
        message.setDelayedReply(true);
        held_.push_back(message.createReply(QVariant::fromValue(c.id)));
    }
    return c.id;
}

void FakeNotifications::ReleaseAnswers()
{
    std::vector<QDBusMessage> held;
    held.swap(held_);
    for (const QDBusMessage& reply : held)
        bus_.send(reply);
}

QStringList FakeNotifications::GetCapabilities()
{
    return capabilities;
}

QString FakeNotifications::GetServerInformation(QString& vendor, QString& version, QString& spec_version)
{
    vendor = QStringLiteral("VelkorMonitor tests");
    version = QStringLiteral("1.0");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

void FakeNotifications::CloseNotification(uint id)
{
    closeCalls.push_back(id);
    // Closed by a call: reason 3, as a real server reports it.
    if (id != 0 && id < nextId_)
        emit NotificationClosed(id, 3);
}
