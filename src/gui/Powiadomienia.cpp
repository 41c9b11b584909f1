#include "Powiadomienia.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QVariantMap>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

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

// A boolean as the bus carried it, plain or still in its variant; anything else is false.
bool Flag(QVariant v)
{
    if (v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v.metaType() == QMetaType::fromType<bool>() && v.toBool();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GNOME's banners

TBaneryGnome::TBaneryGnome(QObject* parent) : QObject(parent)
{
    // Only a GNOME session heeds it: elsewhere a value left over from GNOME would silence the
    // program for good.
    if (!qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':').contains(QStringLiteral("GNOME"), Qt::CaseInsensitive))
        return;
    program_ = QStandardPaths::findExecutable(Str(kProgram));
    if (program_.isEmpty())
        return;
    etap_ = Etap::Czyta;
    get_ = Uruchom({QStringLiteral("get"), Str(kSchema), Str(kKey)});
    connect(get_, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { Przeczytane(exitCode, int(status)); });
    connect(get_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            Przeczytane(-1, int(QProcess::CrashExit));
    });
    get_->start();
}

TBaneryGnome::~TBaneryGnome()
{
    // Ended here, unheard: this object is going. A killed child goes at once.
    for (QProcess* p : {get_, monitor_}) {
        if (p) {
            p->disconnect(this);
            p->kill();
            p->waitForFinished(1000);
            delete p;
        }
    }
}

QProcess* TBaneryGnome::Uruchom(const QStringList& args)
{
    auto* p = new QProcess(this);
    p->setProgram(program_);
    p->setArguments(args);
    p->setStandardInputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    p->setChildProcessModifier([parent]() {
        // The child ends with the program, however the program ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
    return p;
}

std::optional<bool> TBaneryGnome::Wartosc(const QByteArray& line)
{
    QByteArray v = line.trimmed();
    const qsizetype colon = v.lastIndexOf(':');
    if (colon >= 0) {
        if (v.left(colon).trimmed() != kKey)
            return std::nullopt;
        v = v.mid(colon + 1).trimmed();
    }
    if (v == "true")
        return true;
    if (v == "false")
        return false;
    return std::nullopt;
}

void TBaneryGnome::Przeczytane(int exitCode, int exitStatus)
{
    if (!get_)
        return;
    const QByteArray out = get_->readAllStandardOutput();
    get_->disconnect(this);
    get_->deleteLater();
    get_ = nullptr;
    // No such schema or key (gsettings says so and fails), or something it cannot read.
    const std::optional<bool> banery =
        exitStatus == int(QProcess::NormalExit) && exitCode == 0 ? Wartosc(out) : std::nullopt;
    if (!banery) {
        etap_ = Etap::Brak;
        return;
    }

    etap_ = Etap::Slucha;
    Ustaw(banery);
    monitor_ = Uruchom({QStringLiteral("monitor"), Str(kSchema), Str(kKey)});
    connect(monitor_, &QProcess::readyReadStandardOutput, this, [this]() {
        while (monitor_ && monitor_->canReadLine()) {
            const std::optional<bool> v = Wartosc(monitor_->readLine());
            if (v)
                Ustaw(v);
        }
    });
    connect(monitor_, &QProcess::finished, this, &TBaneryGnome::Koniec);
    connect(monitor_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            Koniec();
    });
    monitor_->start();
}

void TBaneryGnome::Koniec()
{
    if (!monitor_)
        return;
    monitor_->disconnect(this);
    monitor_->deleteLater();
    monitor_ = nullptr;
    etap_ = Etap::Brak;
    // What it told last may not hold for long; nothing is known from here on.
    Ustaw(std::nullopt);
}

void TBaneryGnome::Ustaw(std::optional<bool> banery)
{
    if (banery_ == banery)
        return;
    banery_ = banery;
    emit changed();
}

// ---------------------------------------------------------------------------------------------
// The notification service

TPowiadomienia::TPowiadomienia(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus)
{
    if (!bus_.isConnected())
        return;

    const QString service = Str(kService);
    watcher_ = new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                if (!oldOwner.isEmpty()) {
                    // The server that knew our notifications is gone; a new one starts afresh.
                    Forget();
                    ++generation_;
                    inhibited_ = false;
                    inhibitedAsked_ = 0;
                    SetAvailable(false);
                }
                if (!newOwner.isEmpty()) {
                    ++generation_;
                    inhibitedAsked_ = 0;
                    SetAvailable(true);
                    AskCapabilities();
                    AskInhibited();
                }
                UpdateDoNotDisturb();
            });

    bus_.connect(service, Str(kPath), Str(kInterface), QStringLiteral("ActionInvoked"), this,
                 SLOT(OnActionInvoked(uint, QString)));
    bus_.connect(service, Str(kPath), Str(kInterface), QStringLiteral("NotificationClosed"), this,
                 SLOT(OnNotificationClosed(uint, uint)));
    bus_.connect(service, Str(kPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("PropertiesChanged"), this,
                 SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));

    // GNOME keeps its do-not-disturb in its settings, not on the notification server.
    gnome_ = new TBaneryGnome(this);
    connect(gnome_, &TBaneryGnome::changed, this, &TPowiadomienia::UpdateDoNotDisturb);

    // Whether the server is there already. The watcher above reports every change from here on;
    // once it has reported one, this answer is stale and is dropped.
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << service;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(ask, kCallTimeoutMs), this);
    ownerAsked_ = true;
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        ownerAsked_ = false;
        QDBusPendingReply<bool> reply = *w;
        if (reply.isError() || generation != generation_)
            return;
        SetAvailable(reply.value());
        if (available_) {
            AskCapabilities();
            AskInhibited();
        }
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

void TPowiadomienia::Forget()
{
    // Answers still awaited are dropped by their generation; nothing of the old server is kept.
    stany_.clear();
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

void TPowiadomienia::AskInhibited()
{
    QDBusMessage m = QDBusMessage::createMethodCall(Str(kService), Str(kPath),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
    m.setAutoStartService(false);
    m << Str(kInterface) << QStringLiteral("Inhibited");
    ++inhibitedAsked_;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCallTimeoutMs), this);
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (generation != generation_)
            return;
        --inhibitedAsked_;
        // A server without the property, or one that cannot say: not inhibited.
        QDBusPendingReply<QDBusVariant> reply = *w;
        inhibited_ = !reply.isError() && Flag(reply.value().variant());
        UpdateDoNotDisturb();
    });
}

void TPowiadomienia::OnPropertiesChanged(const QString& iface, const QVariantMap& changed,
                                         const QStringList& invalidated)
{
    if (iface != QLatin1String(kInterface))
        return;
    const QString inhibited = QStringLiteral("Inhibited");
    if (changed.contains(inhibited)) {
        inhibited_ = Flag(changed.value(inhibited));
        UpdateDoNotDisturb();
    } else if (invalidated.contains(inhibited)) {
        AskInhibited();  // changed, without the new value
    }
}

bool TPowiadomienia::doNotDisturbSettled() const
{
    return !ownerAsked_ && inhibitedAsked_ == 0 && (!gnome_ || gnome_->etap() != TBaneryGnome::Etap::Czyta);
}

void TPowiadomienia::UpdateDoNotDisturb()
{
    const bool on = doNotDisturb();
    if (on == doNotDisturb_)
        return;
    doNotDisturb_ = on;
    emit doNotDisturbChanged(on);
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

QStringList TPowiadomienia::Actions(bool confirm, bool muteDevice)
{
    QStringList actions{Str(kActionShow), QStringLiteral("Pokaż")};
    if (confirm)
        actions << Str(kActionConfirm) << QStringLiteral("Potwierdź");
    if (muteDevice)
        actions << Str(kActionMuteDevice) << QStringLiteral("Wycisz urządzenie");
    actions << Str(kActionMute) << QStringLiteral("Wycisz na 1 h");
    return actions;
}

QString TPowiadomienia::Body(const QString& text, bool markup)
{
    QString body = text;
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (markup) {
        // A server that reads markup would take "<" and "&" as the start of a tag or an entity.
        body.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
        body.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
        body.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    }
    return body;
}

uint TPowiadomienia::currentId(const QString& key) const
{
    const auto it = stany_.find(key);
    return it == stany_.end() ? 0 : it->second.id;
}

const QString* TPowiadomienia::KeyOf(uint id) const
{
    if (id == 0)
        return nullptr;
    for (const auto& [key, stan] : stany_)
        if (stan.id == id)
            return &key;
    return nullptr;
}

bool TPowiadomienia::Show(const QString& key, const Tresc& tresc)
{
    if (!available())
        return false;
    Stan& s = stany_[key];
    if (s.inFlight) {
        s.closeWhenKnown = false;
        // The server has not told us the id of the last one yet: send this one when it has,
        // so that it replaces it. Only the newest waiting one matters.
        s.queued = tresc;
        return true;
    }
    return Send(key, tresc);
}

bool TPowiadomienia::Send(const QString& key, const Tresc& r)
{
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(Urgency(r.kind)));
    hints.insert(QStringLiteral("desktop-entry"), Str(kDesktopEntry));
    if (r.silent)
        hints.insert(QStringLiteral("suppress-sound"), true);

    Stan& s = stany_[key];
    QDBusMessage m = NotificationsCall(QStringLiteral("Notify"));
    m << Str(kAppName) << s.id << Str(kIcon) << r.title << Body(r.text) << Actions(r.confirm, r.muteDevice) << hints
      << qint32(r.expireMs);

    QDBusPendingCall pending = bus_.asyncCall(m, kCallTimeoutMs);
    if (pending.isFinished() && pending.isError())
        return false;  // not even sent (the connection is gone)
    s.inFlight = true;
    auto* call = new QDBusPendingCallWatcher(pending, this);
    const quint64 generation = generation_;
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, key, r, generation](QDBusPendingCallWatcher* w) { OnNotifyFinished(w, key, r, generation); });
    return true;
}

void TPowiadomienia::OnNotifyFinished(QDBusPendingCallWatcher* call, const QString& key, const Tresc& r,
                                      quint64 generation)
{
    call->deleteLater();
    QDBusPendingReply<uint> reply = *call;
    if (generation != generation_) {
        // The server that took the call has gone since: its id means nothing to the one there now.
        if (reply.isError())
            emit failed(key, r.title, r.text, r.kind);
        return;
    }
    Stan& s = stany_[key];
    s.inFlight = false;
    const bool closeNow = s.closeWhenKnown;
    s.closeWhenKnown = false;
    std::optional<Tresc> next;
    next.swap(s.queued);
    if (!reply.isError())
        s.id = reply.value();
    if (closeNow) {
        Close(key);  // nothing waits behind a close
        return;
    }
    if (next) {
        // Sent now, it replaces the one just answered (or, after a refusal, comes on its own).
        if (!available() || !Send(key, *next))
            emit failed(key, next->title, next->text, next->kind);
        return;
    }
    if (s.id == 0)
        stany_.erase(key);
    if (reply.isError())
        emit failed(key, r.title, r.text, r.kind);
}

void TPowiadomienia::Close(const QString& key)
{
    const auto it = stany_.find(key);
    if (it == stany_.end())
        return;
    Stan& s = it->second;
    s.queued.reset();
    if (s.inFlight) {
        s.closeWhenKnown = true;
        return;
    }
    const uint id = s.id;
    stany_.erase(it);
    if (!available() || id == 0)
        return;
    QDBusMessage m = NotificationsCall(QStringLiteral("CloseNotification"));
    m << id;
    bus_.asyncCall(m, kCallTimeoutMs);
}

void TPowiadomienia::OnActionInvoked(uint id, const QString& action)
{
    const QString* key = KeyOf(id);
    if (!key)
        return;  // another program's notification, or one of ours that is gone
    if (action == QLatin1String(kActionShow))
        emit showRequested();
    else if (action == QLatin1String(kActionConfirm))
        emit confirmRequested(*key);
    else if (action == QLatin1String(kActionMuteDevice))
        emit muteDeviceRequested(*key);
    else if (action == QLatin1String(kActionMute))
        emit muteRequested(kMuteMinutes);
}

void TPowiadomienia::OnNotificationClosed(uint id, uint /*reason*/)
{
    const QString* key = KeyOf(id);
    if (!key)
        return;
    const QString closedKey = *key;
    auto it = stany_.find(closedKey);
    it->second.id = 0;
    if (!it->second.inFlight)
        stany_.erase(it);
    emit closed(closedKey);
}
