#include "Zasobnik.h"

#include "Powiadomienia.h"

#include <QActionGroup>
#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QSvgRenderer>
#include <QtEndian>

#include <optional>

namespace {
// The sizes drawn of every icon: trays ask for 16 to 24 pixels, panels and screens with a scale
// of two for up to twice that.
constexpr int kIconSizes[] = {16, 22, 24, 32, 44, 48, 64};
}  // namespace

QIcon SvgIcon(const QString& name)
{
    QIcon icon;
    for (int s : kIconSizes) {
        QPixmap pm(s, s);
        pm.fill(Qt::transparent);
        QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
        QPainter p(&pm);
        renderer.render(&p);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QIcon WithBadge(const QIcon& icon)
{
    QIcon out;
    for (int s : kIconSizes) {
        QPixmap pm = icon.pixmap(QSize(s, s), 1.0);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // A slate disc with a white cross: the server is out of reach (not a device event).
        const qreal d = s * 0.56;
        const QRectF disc(s - d, s - d, d - 0.5, d - 0.5);
        p.setPen(QPen(Qt::white, s / 16.0));
        p.setBrush(QColor(0x37, 0x47, 0x4f));
        p.drawEllipse(disc);
        const qreal m = d * 0.3;
        p.setPen(QPen(Qt::white, s / 10.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(disc.topLeft() + QPointF(m, m), disc.bottomRight() - QPointF(m, m));
        p.drawLine(disc.topRight() + QPointF(-m, m), disc.bottomLeft() + QPointF(m, -m));
        p.end();
        out.addPixmap(pm);
    }
    return out;
}


// ---- the program's own StatusNotifierItem, with its menu as com.canonical.dbusmenu

// One image of an item: width, height and ARGB32 pixels in network byte order.
struct TSniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using TSniPixmaps = QList<TSniPixmap>;

struct TSniToolTip {
    QString iconName;
    TSniPixmaps pixmaps;
    QString title;
    QString text;
};

// A menu entry's properties, (ia{sv}), and the names of properties gone, (ias).
struct TDbusMenuItem {
    int id = 0;
    QVariantMap properties;
};
using TDbusMenuItems = QList<TDbusMenuItem>;
struct TDbusMenuItemKeys {
    int id = 0;
    QStringList names;
};
using TDbusMenuItemKeysList = QList<TDbusMenuItemKeys>;

// A menu entry with its children, (ia{sv}av): each child is a variant holding the same structure.
struct TDbusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<TDbusMenuLayout> children;
};

// One of several events sent at once, (isvu).
struct TDbusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data{QVariant(0)};  // a variant that holds nothing cannot be sent
    uint timestamp = 0;
};
using TDbusMenuEvents = QList<TDbusMenuEvent>;

Q_DECLARE_METATYPE(TSniPixmap)
Q_DECLARE_METATYPE(TSniToolTip)
Q_DECLARE_METATYPE(TDbusMenuItem)
Q_DECLARE_METATYPE(TDbusMenuItemKeys)
Q_DECLARE_METATYPE(TDbusMenuLayout)
Q_DECLARE_METATYPE(TDbusMenuEvent)

QDBusArgument& operator<<(QDBusArgument& a, const TSniPixmap& p)
{
    a.beginStructure();
    a << p.width << p.height << p.bytes;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TSniPixmap& p)
{
    a.beginStructure();
    a >> p.width >> p.height >> p.bytes;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TSniToolTip& t)
{
    a.beginStructure();
    a << t.iconName << t.pixmaps << t.title << t.text;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TSniToolTip& t)
{
    a.beginStructure();
    a >> t.iconName >> t.pixmaps >> t.title >> t.text;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TDbusMenuItem& i)
{
    a.beginStructure();
    a << i.id << i.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TDbusMenuItem& i)
{
    a.beginStructure();
    a >> i.id >> i.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TDbusMenuItemKeys& k)
{
    a.beginStructure();
    a << k.id << k.names;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TDbusMenuItemKeys& k)
{
    a.beginStructure();
    a >> k.id >> k.names;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TDbusMenuLayout& l)
{
    a.beginStructure();
    a << l.id << l.properties;
    a.beginArray(qMetaTypeId<QDBusVariant>());
    for (const TDbusMenuLayout& child : l.children)
        a << QDBusVariant(QVariant::fromValue(child));
    a.endArray();
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TDbusMenuLayout& l)
{
    a.beginStructure();
    a >> l.id >> l.properties;
    a.beginArray();
    l.children.clear();
    while (!a.atEnd()) {
        QDBusVariant v;
        a >> v;
        l.children.append(qdbus_cast<TDbusMenuLayout>(v.variant()));
    }
    a.endArray();
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const TDbusMenuEvent& e)
{
    a.beginStructure();
    a << e.id << e.eventId << e.data << e.timestamp;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, TDbusMenuEvent& e)
{
    a.beginStructure();
    a >> e.id >> e.eventId >> e.data >> e.timestamp;
    a.endStructure();
    return a;
}

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kItemConnection = QStringLiteral("velkor-status-notifier-item");
// How long the notification server may take to say what it can: a balloon waits for its answer.
constexpr int kCapabilitiesTimeoutMs = 5000;


bool WatcherOnBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kWatcherService).value();
}

TSniPixmaps ItemPixmaps(const QIcon& icon)
{
    TSniPixmaps out;
    for (int s : kIconSizes) {
        QImage img = icon.pixmap(QSize(s, s), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (img.isNull())
            continue;
        TSniPixmap p{img.width(), img.height(), QByteArray()};
        p.bytes.resize(qsizetype(img.width()) * img.height() * 4);
        auto* dst = reinterpret_cast<quint32*>(p.bytes.data());
        for (int y = 0; y < img.height(); ++y) {
            const auto* src = reinterpret_cast<const quint32*>(img.constScanLine(y));
            for (int x = 0; x < img.width(); ++x)
                *dst++ = qToBigEndian(src[x]);
        }
        out.append(p);
    }
    return out;
}

// A menu text as dbusmenu writes it: "_" marks the mnemonic, "__" is an underscore.
QString MenuLabel(const QString& text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'_')
            out += QStringLiteral("__");
        else if (c == u'&' && i + 1 < text.size())
            out += text[++i] == u'&' ? QStringLiteral("&") : QStringLiteral("_") + text[i];
        else
            out += c;
    }
    return out;
}

}  // namespace

class TSniAdaptor;
class TDbusMenuAdaptor;

// The item and its menu on a bus connection of their own, made when the icon shows and closed
// when it hides: the host sees the item go with the connection's names.
class TSniItem : public QObject {
    Q_OBJECT
public:
    explicit TSniItem(TZasobnik& tray);
    ~TSniItem() override { Hide(); }

    // Registers the item with the watcher when there is one; true while the item is shown.
    bool Show();
    void Hide();
    bool shown() const { return shown_; }

    // What the hosts read, and the signals that tell them it changed.
    QString Status() const { return tray_.alerting() ? QStringLiteral("NeedsAttention") : QStringLiteral("Active"); }
    TSniPixmaps IconPixmap() const { return Pixmaps(tray_.image_); }
    // While the alert animates, the attention image follows it, so hosts that show the attention
    // image animate as well.
    TSniPixmaps AttentionIconPixmap() const { return Pixmaps(tray_.animating() ? tray_.image_ : 1); }
    TSniToolTip ToolTip() const { return {QString(), {}, tray_.hint(), QString()}; }
    void ImageChanged();
    void HintChanged();
    void ShowMessage(const QString& title, const QString& text, CycleView::BalloonKind kind, int msecs);

    void Activate() { emit tray_.clicked(); }

    // com.canonical.dbusmenu
    uint revision() const { return revision_; }
    TDbusMenuLayout Layout(int parentId, int depth, const QStringList& names);
    TDbusMenuItems GroupProperties(const QList<int>& ids, const QStringList& names);
    QVariant Property(int id, const QString& name);
    bool Event(int id, const QString& eventId);
    bool AboutToShow(int id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void notificationAction(uint id, const QString& action);

private:
    // The icon's images as the item sends them (image 0 or 1, with or without the badge), made
    // once: hosts read them again at every step of the animation.
    const TSniPixmaps& Pixmaps(int image) const
    {
        const size_t i = (tray_.badge_ ? 2 : 0) + size_t(image);
        if (pixmaps_[i].isEmpty())
            pixmaps_[i] = ItemPixmaps((tray_.badge_ ? tray_.badged_ : tray_.images_)[size_t(image)]);
        return pixmaps_[i];
    }
    mutable std::array<TSniPixmaps, 4> pixmaps_;

    int IdOf(QAction* action);
    QAction* ActionOf(int id) const { return actions_.value(id); }
    QVariantMap Properties(QAction* action) const;
    TDbusMenuLayout LayoutOf(int id, QAction* action, int depth, const QStringList& names);
    void WatchMenu(QMenu* menu);
    void MenuChanged();
    void RegisterWithWatcher();
    // Asks the notification server whether it reads a body as markup.
    void AskCapabilities();
    struct TBalon {
        QString title;
        QString text;
        CycleView::BalloonKind kind;
        int msecs;
    };
    void SendMessage(const TBalon& b);

    TZasobnik& tray_;
    QObject menuObject_;  // carries the menu's adaptor at /MenuBar
    TSniAdaptor* itemAdaptor_ = nullptr;
    TDbusMenuAdaptor* menuAdaptor_ = nullptr;
    QDBusServiceWatcher watcher_;
    QString service_;
    bool shown_ = false;
    QString status_;
    uint revision_ = 1;
    bool layoutPending_ = false;
    int nextId_ = 1;
    QHash<QAction*, int> ids_;
    QHash<int, QPointer<QAction>> actions_;
    uint balloon_ = 0;  // the balloon shown as a notification (one at a time), whose click restores the window
    // Whether the notification server reads a body as markup: most do, as the notices assume until
    // it says otherwise. Asked when the item shows and when a server comes; a balloon shown while it
    // is asked waits for the answer (the newest one only, as each takes the place of the one before).
    bool markup_ = true;
    int capabilitiesAsked_ = 0;
    std::optional<TBalon> waiting_;
};

class TSniAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ Category)
    Q_PROPERTY(QString Id READ Id)
    Q_PROPERTY(QString Title READ Title)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(int WindowId READ WindowId)
    Q_PROPERTY(QString IconThemePath READ Empty)
    Q_PROPERTY(QDBusObjectPath Menu READ Menu)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
    Q_PROPERTY(QString IconName READ Empty)
    Q_PROPERTY(TSniPixmaps IconPixmap READ IconPixmap)
    Q_PROPERTY(QString OverlayIconName READ Empty)
    Q_PROPERTY(TSniPixmaps OverlayIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionIconName READ Empty)
    Q_PROPERTY(TSniPixmaps AttentionIconPixmap READ AttentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ Empty)
    Q_PROPERTY(TSniToolTip ToolTip READ ToolTip)
public:
    explicit TSniAdaptor(TSniItem* item) : QDBusAbstractAdaptor(item), item_(*item) {}

    QString Category() const { return QStringLiteral("ApplicationStatus"); }
    QString Id() const { return QCoreApplication::applicationName(); }
    QString Title() const
    {
        const QString t = QGuiApplication::applicationDisplayName();
        return t.isEmpty() ? QCoreApplication::applicationName() : t;
    }
    QString Status() const { return item_.Status(); }
    int WindowId() const { return 0; }
    QString Empty() const { return {}; }
    QDBusObjectPath Menu() const { return QDBusObjectPath(kMenuPath); }
    bool ItemIsMenu() const { return false; }
    TSniPixmaps IconPixmap() const { return item_.IconPixmap(); }
    TSniPixmaps NoPixmaps() const { return {}; }
    TSniPixmaps AttentionIconPixmap() const { return item_.AttentionIconPixmap(); }
    TSniToolTip ToolTip() const { return item_.ToolTip(); }

public slots:
    // Queued: restoring hides the icon, which takes this object off the bus.
    void Activate(int, int) { QMetaObject::invokeMethod(&item_, &TSniItem::Activate, Qt::QueuedConnection); }
    void SecondaryActivate(int, int) {}
    // The menu is the dbusmenu at /MenuBar, which the host shows itself.
    void ContextMenu(int, int) {}
    void Scroll(int, const QString&) {}
    // Plasma hands over a token before Activate, with which Wayland lets the window take the focus.
    void ProvideXdgActivationToken(const QString& token) { qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8()); }

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    TSniItem& item_;
};

class TDbusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ Version)
    Q_PROPERTY(QString TextDirection READ TextDirection)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(QStringList IconThemePath READ IconThemePath)
public:
    TDbusMenuAdaptor(QObject* parent, TSniItem& item) : QDBusAbstractAdaptor(parent), item_(item) {}

    uint Version() const { return 3; }
    QString TextDirection() const
    {
        return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
    }
    QString Status() const { return QStringLiteral("normal"); }
    QStringList IconThemePath() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, TDbusMenuLayout& layout)
    {
        layout = item_.Layout(parentId, recursionDepth, propertyNames);
        return item_.revision();
    }
    TDbusMenuItems GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames)
    {
        return item_.GroupProperties(ids, propertyNames);
    }
    QDBusVariant GetProperty(int id, const QString& name) { return QDBusVariant(item_.Property(id, name)); }
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) { item_.Event(id, eventId); }
    QList<int> EventGroup(const QList<TDbusMenuEvent>& events)
    {
        QList<int> errors;
        for (const TDbusMenuEvent& e : events)
            if (!item_.Event(e.id, e.eventId))
                errors << e.id;
        return errors;
    }
    bool AboutToShow(int id) { return item_.AboutToShow(id); }
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors)
    {
        QList<int> updates;
        idErrors.clear();
        for (int id : ids)
            if (item_.AboutToShow(id))
                updates << id;
        return updates;
    }

signals:
    void ItemsPropertiesUpdated(const QList<TDbusMenuItem>& updatedProps, const QList<TDbusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    TSniItem& item_;
};

TSniItem::TSniItem(TZasobnik& tray) : QObject(&tray), tray_(tray)
{
    static const bool registered = []() {
        qDBusRegisterMetaType<TSniPixmap>();
        qDBusRegisterMetaType<TSniPixmaps>();
        qDBusRegisterMetaType<TSniToolTip>();
        qDBusRegisterMetaType<TDbusMenuItem>();
        qDBusRegisterMetaType<TDbusMenuItems>();
        qDBusRegisterMetaType<TDbusMenuItemKeys>();
        qDBusRegisterMetaType<TDbusMenuItemKeysList>();
        qDBusRegisterMetaType<TDbusMenuLayout>();
        qDBusRegisterMetaType<TDbusMenuEvent>();
        qDBusRegisterMetaType<TDbusMenuEvents>();
        return true;
    }();
    Q_UNUSED(registered);
    itemAdaptor_ = new TSniAdaptor(this);
    menuAdaptor_ = new TDbusMenuAdaptor(&menuObject_, *this);
    WatchMenu(tray_.menu_);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // A host that starts again (or late) gets the item again.
    watcher_.setConnection(bus);
    watcher_.addWatchedService(kWatcherService);
    watcher_.addWatchedService(kNotifications);
    watcher_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this](const QString& service) {
        if (service == kNotifications) {
            if (shown_)
                AskCapabilities();  // another server, which may read markup or not
            return;
        }
        if (shown_)
            RegisterWithWatcher();
        else if (tray_.shown_ && !QSystemTrayIcon::isSystemTrayAvailable())
            tray_.Show(true);
    });
    bus.connect(kNotifications, QStringLiteral("/org/freedesktop/Notifications"), kNotifications,
                QStringLiteral("ActionInvoked"), this, SLOT(notificationAction(uint, QString)));
}

bool TSniItem::Show()
{
    if (shown_)
        return true;
    if (!WatcherOnBus())
        return false;
    QDBusConnection conn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kItemConnection);
    static int count = 0;
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
    if (!conn.isConnected() || !conn.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors) ||
        !conn.registerObject(kMenuPath, &menuObject_, QDBusConnection::ExportAdaptors) ||
        !conn.registerService(service_)) {
        QDBusConnection::disconnectFromBus(kItemConnection);
        return false;
    }
    shown_ = true;
    status_ = Status();
    RegisterWithWatcher();
    AskCapabilities();
    return true;
}

void TSniItem::Hide()
{
    if (!shown_)
        return;
    shown_ = false;
    QDBusConnection::disconnectFromBus(kItemConnection);
}

void TSniItem::RegisterWithWatcher()
{
    QDBusConnection conn(kItemConnection);
    QDBusMessage call = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                       kWatcherService, QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    auto* pending = new QDBusPendingCallWatcher(conn.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // The watcher refused the item: Qt's tray icon instead.
        if (w->isError() && shown_) {
            Hide();
            if (tray_.shown_)
                tray_.tray_->setVisible(true);
        }
    });
}

void TSniItem::ImageChanged()
{
    if (!shown_)
        return;
    emit itemAdaptor_->NewIcon();
    emit itemAdaptor_->NewAttentionIcon();
    const QString status = Status();
    if (status != status_) {
        status_ = status;
        emit itemAdaptor_->NewStatus(status);
    }
}

void TSniItem::HintChanged()
{
    if (shown_)
        emit itemAdaptor_->NewToolTip();
}

void TSniItem::ShowMessage(const QString& title, const QString& text, CycleView::BalloonKind kind, int msecs)
{
    // As Qt's tray does it on a StatusNotifierItem host: the balloon is a desktop notification.
    if (!shown_)
        return;
    const TBalon b{title, text, kind, msecs};
    if (capabilitiesAsked_ > 0) {
        waiting_ = b;  // sent once the server has said how it reads a body
        return;
    }
    SendMessage(b);
}

void TSniItem::AskCapabilities()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, QStringLiteral("/org/freedesktop/Notifications"),
                                                       kNotifications, QStringLiteral("GetCapabilities"));
    call.setAutoStartService(false);  // no server is started only to be asked; Notify starts one
    ++capabilitiesAsked_;
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, kCapabilitiesTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        // A server that cannot say keeps what was assumed.
        if (!reply.isError())
            markup_ = reply.value().contains(QStringLiteral("body-markup"));
        if (--capabilitiesAsked_ > 0 || !waiting_)
            return;
        const TBalon b = *waiting_;
        waiting_.reset();
        if (shown_)
            SendMessage(b);
    });
}

void TSniItem::SendMessage(const TBalon& b)
{
    const CycleView::BalloonKind kind = b.kind;
    QString icon = QStringLiteral("dialog-information");
    int urgency = 1;
    if (kind == CycleView::BalloonKind::Warning)
        icon = QStringLiteral("dialog-warning");
    else if (kind == CycleView::BalloonKind::Error) {
        icon = QStringLiteral("dialog-error");
        urgency = 2;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kNotifications, QStringLiteral("/org/freedesktop/Notifications"),
                                                       kNotifications, QStringLiteral("Notify"));
    // Like a balloon, it takes the place of the one before.
    call << QCoreApplication::applicationName() << balloon_ << icon << b.title << TPowiadomienia::Body(b.text, markup_)
         << QStringList{QStringLiteral("default"), QStringLiteral("Pokaż")}
         << QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(uchar(urgency))},
                        {QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName()}}
         << b.msecs;
    auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isValid())
            balloon_ = reply.value();
    });
}

void TSniItem::notificationAction(uint id, const QString& action)
{
    if (id != 0 && id == balloon_ && action == QLatin1String("default"))
        emit tray_.balloonClicked();
}

int TSniItem::IdOf(QAction* action)
{
    auto it = ids_.constFind(action);
    if (it != ids_.constEnd())
        return it.value();
    const int id = nextId_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
    connect(action, &QObject::destroyed, this, [this, action, id]() {
        ids_.remove(action);
        actions_.remove(id);
    });
    if (action->menu())
        WatchMenu(action->menu());
    return id;
}

QVariantMap TSniItem::Properties(QAction* action) const
{
    QVariantMap p;
    p.insert(QStringLiteral("visible"), action->isVisible());
    if (action->isSeparator()) {
        p.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return p;
    }
    p.insert(QStringLiteral("label"), MenuLabel(action->text()));
    p.insert(QStringLiteral("enabled"), action->isEnabled());
    if (action->isCheckable()) {
        const bool radio = action->actionGroup() && action->actionGroup()->isExclusive();
        p.insert(QStringLiteral("toggle-type"), radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
        p.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    if (action->menu())
        p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    return p;
}

TDbusMenuLayout TSniItem::LayoutOf(int id, QAction* action, int depth, const QStringList& names)
{
    TDbusMenuLayout l;
    l.id = id;
    QMenu* menu = tray_.menu_;
    if (action) {
        l.properties = Properties(action);
        menu = action->menu();
    } else {
        l.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    }
    if (!names.isEmpty())
        for (auto it = l.properties.begin(); it != l.properties.end();)
            it = names.contains(it.key()) ? std::next(it) : l.properties.erase(it);
    if (menu && depth != 0)
        for (QAction* child : menu->actions())
            l.children.append(LayoutOf(IdOf(child), child, depth < 0 ? -1 : depth - 1, names));
    return l;
}

TDbusMenuLayout TSniItem::Layout(int parentId, int depth, const QStringList& names)
{
    QAction* action = parentId == 0 ? nullptr : ActionOf(parentId);
    if (parentId != 0 && !action)
        return TDbusMenuLayout{parentId, {}, {}};
    return LayoutOf(parentId, action, depth, names);
}

TDbusMenuItems TSniItem::GroupProperties(const QList<int>& ids, const QStringList& names)
{
    TDbusMenuItems out;
    QList<int> which = ids;
    if (which.isEmpty())
        which = actions_.keys();
    for (int id : which) {
        const TDbusMenuLayout l = Layout(id, 0, names);
        out.append(TDbusMenuItem{l.id, l.properties});
    }
    return out;
}

QVariant TSniItem::Property(int id, const QString& name)
{
    return Layout(id, 0, {name}).properties.value(name);
}

bool TSniItem::Event(int id, const QString& eventId)
{
    QAction* action = ActionOf(id);
    if (id != 0 && !action)
        return false;
    // Queued: the D-Bus call is answered first, and the command (a question box, say) runs after.
    if (eventId == QLatin1String("clicked") && action && action->isEnabled() && !action->menu())
        QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    return true;
}

bool TSniItem::AboutToShow(int id)
{
    // The entries that are asked afresh (the servers, what the mute and the Down list allow) are
    // made when the menu opens, whichever of its levels the host announces.
    const uint before = revision_;
    emit tray_.menu_->aboutToShow();
    if (QAction* action = ActionOf(id); action && action->menu())
        emit action->menu()->aboutToShow();
    return revision_ != before;
}

void TSniItem::WatchMenu(QMenu* menu)
{
    menu->installEventFilter(this);
}

bool TSniItem::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionRemoved:
    case QEvent::ActionChanged:
        MenuChanged();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void TSniItem::MenuChanged()
{
    ++revision_;
    // Many changes at once (the servers' entries made anew) tell the host once.
    if (layoutPending_)
        return;
    layoutPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            layoutPending_ = false;
            if (shown_)
                emit menuAdaptor_->LayoutUpdated(revision_, 0);
        },
        Qt::QueuedConnection);
}

TZasobnik::TZasobnik(QObject* parent) : QObject(parent)
{
    images_[0] = SvgIcon(QStringLiteral("tray0"));
    images_[1] = SvgIcon(QStringLiteral("tray1"));
    badged_[0] = WithBadge(images_[0]);
    badged_[1] = WithBadge(images_[1]);
    tray_ = new QSystemTrayIcon(images_[0], this);
    menu_ = new QMenu();
    QAction* est1 = menu_->addAction(QStringLiteral("Konfiguracja"));
    QAction* pokaz = menu_->addAction(QStringLiteral("Pokaż"));
    menu_->addSeparator();
    servers_ = menu_->addMenu(QStringLiteral("Serwery"));
    mute_ = menu_->addMenu(QStringLiteral("Wycisz"));
    for (const auto& [label, minutes] : {std::pair{QStringLiteral("15 min"), 15}, std::pair{QStringLiteral("1 h"), 60},
                                         std::pair{QStringLiteral("4 h"), 240},
                                         std::pair{QStringLiteral("do odwołania"), -1}}) {
        QAction* a = mute_->addAction(label);
        connect(a, &QAction::triggered, this, [this, m = minutes]() { emit muteRequested(m); });
    }
    unmute_ = menu_->addAction(QStringLiteral("Włącz powiadomienia"));
    unmute_->setVisible(false);
    confirmAll_ = menu_->addAction(QStringLiteral("Potwierdź wszystkie"));
    menu_->addSeparator();
    QAction* zakocz1 = menu_->addAction(QStringLiteral("Zakończ"));
    tray_->setContextMenu(menu_);
    sni_ = new TSniItem(*this);
    connect(unmute_, &QAction::triggered, this, &TZasobnik::unmuteRequested);
    connect(confirmAll_, &QAction::triggered, this, &TZasobnik::confirmAllRequested);
    connect(menu_, &QMenu::aboutToShow, this, [this]() {
        FillServers();
        emit menuAboutToShow();
    });

    connect(est1, &QAction::triggered, this, &TZasobnik::optionsRequested);
    connect(pokaz, &QAction::triggered, this, &TZasobnik::clicked);
    connect(zakocz1, &QAction::triggered, this, &TZasobnik::exitRequested);
    // Both are queued: restoring hides the icon, which must not happen inside the icon's own
    // mouse handler (Qt destroys the icon's window there and crashes).
    connect(
        tray_, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                emit clicked();
        },
        Qt::QueuedConnection);
    // Qt reports any click on the icon while a balloon shows as a balloon click; a right click then
    // opens the menu and must not restore the window under it.
    connect(
        tray_, &QSystemTrayIcon::messageClicked, this,
        [this]() {
            if (!QApplication::activePopupWidget())
                emit balloonClicked();
        },
        Qt::QueuedConnection);

    animation_.setInterval(450);
    connect(&animation_, &QTimer::timeout, this, &TZasobnik::AnimationStep);
    retry_.setInterval(1000);
    connect(&retry_, &QTimer::timeout, this, &TZasobnik::Retry);
}

TZasobnik::~TZasobnik()
{
    delete sni_;  // it reads the menu
    tray_->hide();
    delete menu_;
}

void TZasobnik::Show(bool show)
{
    shown_ = show;
    if (!show) {
        sni_->Hide();
        tray_->setVisible(false);
        retry_.stop();
        return;
    }
    // A StatusNotifierItem host gets the program's own item; anything else Qt's tray icon.
    if (sni_->Show()) {
        tray_->setVisible(false);
        return;
    }
    tray_->setVisible(true);
}

bool TZasobnik::shownAsItem() const
{
    return sni_->shown();
}

bool TZasobnik::HostAvailable() const
{
    return sni_->shown() || QSystemTrayIcon::isSystemTrayAvailable() || WatcherOnBus();
}

void TZasobnik::SetIconIndex(int index)
{
    index_ = index;
    if (index >= 0 && index < 2 && index != image_) {
        image_ = index;
        ApplyImage();
    }
}

void TZasobnik::ApplyImage()
{
    tray_->setIcon(CurrentImage());
    sni_->ImageChanged();
}

void TZasobnik::SetBadge(bool on)
{
    if (on == badge_)
        return;
    badge_ = on;
    ApplyImage();
}

void TZasobnik::SetMuted(bool muted)
{
    unmute_->setVisible(muted);
}

void TZasobnik::FillServers()
{
    servers_->clear();
    const QList<TServerItem> items = serverItems_ ? serverItems_() : QList<TServerItem>();
    for (const TServerItem& item : items) {
        QAction* a = servers_->addAction(item.name);
        a->setCheckable(true);
        a->setChecked(item.active);
        connect(a, &QAction::toggled, this, [this, slot = item.slot](bool on) { emit serverToggled(slot, on); });
    }
    if (items.isEmpty())
        servers_->addAction(QStringLiteral("(brak serwerów)"))->setEnabled(false);
}

void TZasobnik::SetAnimation(bool on)
{
    if (on && !animation_.isActive())
        animation_.start();
    else if (!on)
        animation_.stop();
    sni_->ImageChanged();  // the item's status follows the alert
}

void TZasobnik::AnimationStep()
{
    SetIconIndex(index_ >= 1 ? 0 : index_ + 1);
}

void TZasobnik::SetHint(const QString& hint)
{
    if (hint == hint_)
        return;
    hint_ = hint;
    tray_->setToolTip(hint);
    sni_->HintChanged();
}

void TZasobnik::ShowBalloon()
{
    ++balloonsShown_;
    ShowMessage(balloonTitle_, balloonText_, balloonKind_);
}

void TZasobnik::ShowMessage(const QString& title, const QString& text, BalloonKind kind)
{
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (kind == BalloonKind::Warning)
        icon = QSystemTrayIcon::Warning;
    else if (kind == BalloonKind::Error)
        icon = QSystemTrayIcon::Critical;
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (sni_->shown())
        sni_->ShowMessage(title, t, kind, 3000);
    else
        tray_->showMessage(title, t, icon, 3000);
}

void TZasobnik::WaitForHost(int tries)
{
    if (HostAvailable() || tries <= 0 || retry_.isActive())
        return;
    tries_ = 0;
    maxTries_ = tries;
    retry_.start();
}

void TZasobnik::Retry()
{
    if (!shown_ || HostAvailable()) {
        retry_.stop();
        if (shown_)
            Show(true);  // the host has come: embed the icon (or register the item) now
        return;
    }
    if (++tries_ >= maxTries_) {
        retry_.stop();
        emit gaveUp();
    }
}

#include "Zasobnik.moc"
