#include "Powiadomienia.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {

QString Str(const char* s)
{
    return QString::fromLatin1(s);
}

QDBusMessage NotificationsCall(const QString& method)
{
    QDBusMessage m = QDBusMessage::createMethodCall(Str(TPowiadomienia::kService), Str(TPowiadomienia::kPath),
                                                    Str(TPowiadomienia::kInterface), method);
    // Only a server that is already running is used: the bus must not start one for us.
    m.setAutoStartService(false);
    return m;
}

}  // namespace

TPowiadomienia::TPowiadomienia(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus)
{
    if (!bus_.isConnected())
        return;

    const QString service = Str(kService);
    watcher_ = new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                if (!oldOwner.isEmpty()) {
                    // The server that knew our notification is gone; a new one starts afresh.
                    id_ = 0;
                    ++generation_;
                    SetAvailable(false);
                }
                if (!newOwner.isEmpty()) {
                    ++generation_;
                    SetAvailable(true);
                    AskCapabilities();
                }
            });

    bus_.connect(service, Str(kPath), Str(kInterface), QStringLiteral("ActionInvoked"), this,
                 SLOT(OnActionInvoked(uint, QString)));
    bus_.connect(service, Str(kPath), Str(kInterface), QStringLiteral("NotificationClosed"), this,
                 SLOT(OnNotificationClosed(uint, uint)));

    // Whether the server is there already. The watcher above reports every change from here on;
    // once it has reported one, this answer is stale and is dropped.
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << service;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(ask, kCallTimeoutMs), this);
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<bool> reply = *w;
        if (reply.isError() || generation != generation_)
            return;
        SetAvailable(reply.value());
        if (available_)
            AskCapabilities();
    });
}

TPowiadomienia::~TPowiadomienia() = default;

void TPowiadomienia::SetAvailable(bool on)
{
    if (available_ == on)
        return;
    available_ = on;
    emit availableChanged(on);
}

void TPowiadomienia::AskCapabilities()
{
    auto* call = new QDBusPendingCallWatcher(
        bus_.asyncCall(NotificationsCall(QStringLiteral("GetCapabilities")), kCallTimeoutMs), this);
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QStringList> reply = *w;
        if (!reply.isError() && generation == generation_)
            markup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
}

uchar TPowiadomienia::Urgency(BalloonKind kind)
{
    switch (kind) {
    case BalloonKind::Information:
        return 0;
    case BalloonKind::Warning:
        return 1;
    case BalloonKind::Error:
        return 2;
    }
    return 1;
}

QStringList TPowiadomienia::Actions()
{
    const QString show = QStringLiteral("Pokaż");
    return {QStringLiteral("default"), show, Str(kActionShow), show, Str(kActionMute),
            QStringLiteral("Wycisz na 1 h")};
}

QString TPowiadomienia::Body(const QString& text) const
{
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (markup_) {
        // A server that reads markup would take "<" and "&" as the start of a tag or an entity.
        body.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
        body.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
        body.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    }
    return body;
}

bool TPowiadomienia::Show(const QString& title, const QString& text, BalloonKind kind, bool silent)
{
    if (!available())
        return false;
    Request r{title, text, kind, silent};
    if (inFlight_) {
        closeWhenKnown_ = false;
        // The server has not told us the id of the last one yet: send this one when it has,
        // so that it replaces it. Only the newest waiting one matters.
        queued_ = r;
        return true;
    }
    return Send(r);
}

bool TPowiadomienia::Send(const Request& r)
{
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(Urgency(r.kind)));
    hints.insert(QStringLiteral("desktop-entry"), Str(kDesktopEntry));
    if (r.silent)
        hints.insert(QStringLiteral("suppress-sound"), true);

    QDBusMessage m = NotificationsCall(QStringLiteral("Notify"));
    m << Str(kAppName) << id_ << Str(kIcon) << r.title << Body(r.text) << Actions() << hints
      << qint32(kExpireTimeout);

    QDBusPendingCall pending = bus_.asyncCall(m, kCallTimeoutMs);
    if (pending.isFinished() && pending.isError())
        return false;  // not even sent (the connection is gone)
    inFlight_ = true;
    auto* call = new QDBusPendingCallWatcher(pending, this);
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, r, generation](QDBusPendingCallWatcher* w) { OnNotifyFinished(w, r, generation); });
    return true;
}

void TPowiadomienia::OnNotifyFinished(QDBusPendingCallWatcher* call, const Request& r, quint64 generation)
{
    call->deleteLater();
    inFlight_ = false;
    QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        if (!queued_)  // a newer one is waiting: that one is what the user should see
            emit failed(r.title, r.text, r.kind);
    } else if (generation == generation_) {
        // An id from a server that has gone since means nothing to the one there now.
        id_ = reply.value();
        if (closeWhenKnown_) {
            closeWhenKnown_ = false;
            Close();
        }
    }
    closeWhenKnown_ = false;

    if (!queued_)
        return;
    const Request next = *queued_;
    queued_.reset();
    if (!available() || !Send(next))
        emit failed(next.title, next.text, next.kind);
}

void TPowiadomienia::Close()
{
    queued_.reset();
    if (inFlight_) {
        closeWhenKnown_ = true;
        return;
    }
    if (!available() || id_ == 0)
        return;
    QDBusMessage m = NotificationsCall(QStringLiteral("CloseNotification"));
    m << id_;
    id_ = 0;
    bus_.asyncCall(m, kCallTimeoutMs);
}

void TPowiadomienia::OnActionInvoked(uint id, const QString& key)
{
    if (id == 0 || id != id_)
        return;
    if (key == QLatin1String("default") || key == QLatin1String(kActionShow))
        emit showRequested();
    else if (key == QLatin1String(kActionMute))
        emit muteRequested(kMuteMinutes);
}

void TPowiadomienia::OnNotificationClosed(uint id, uint /*reason*/)
{
    if (id != 0 && id == id_)
        id_ = 0;
}
