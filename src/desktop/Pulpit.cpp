#include "Pulpit.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>

#include <unistd.h>

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindSciezka = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
// Past this logind has long stopped waiting for delay locks; the answer is dropped.
constexpr int kInhibitMs = 10000;

}  // namespace

TPulpit::TPulpit(QObject* parent) : QObject(parent) {}

TPulpit::~TPulpit()
{
    ZwolnijBlokade();
}

void TPulpit::SluchajSnu(const QDBusConnection& bus)
{
    if (bus_ || !bus.isConnected())
        return;
    bus_ = bus;
    // With the service named, QtDBus delivers the signal only from the name's owner.
    bus_->connect(kLogind, kLogindSciezka, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                  SLOT(OnPrepareForSleep(bool)));
    // logind (re)started: a lock of the one before is worth nothing.
    auto* logind = new QDBusServiceWatcher(kLogind, *bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(logind, &QDBusServiceWatcher::serviceRegistered, this, [this]() {
        prosba_ = nullptr;  // an answer still to come is the old one's: dropped
        ZwolnijBlokade();
        WezBlokade();
    });
    WezBlokade();
}

void TPulpit::OnPrepareForSleep(bool start)
{
    if (start) {
        spi_ = true;
        // Released after the handlers, also when one of them raises.
        struct Zwolnij {
            TPulpit& p;
            ~Zwolnij() { p.ZwolnijBlokade(); }
        } zwolnij{*this};
        emit zasypia();
    } else {
        spi_ = false;
        WezBlokade();
        emit obudzony();
    }
}

void TPulpit::WezBlokade()
{
    if (!bus_ || prosba_ || spi_ || Blokada())
        return;
    if (!(bus_->connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
        return;
    QDBusMessage m = QDBusMessage::createMethodCall(kLogind, kLogindSciezka, kLogindManager, QStringLiteral("Inhibit"));
    m << QStringLiteral("sleep") << QStringLiteral("VelkorMonitor")
      << QStringLiteral("Pobieranie dzienników przerywane przed uśpieniem") << QStringLiteral("delay");
    prosba_ = new QDBusPendingCallWatcher(bus_->asyncCall(m, kInhibitMs), this);
    connect(prosba_, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w != prosba_)
            return;
        prosba_ = nullptr;
        QDBusPendingReply<QDBusUnixFileDescriptor> odp = *w;
        if (odp.isError())
            return;  // no logind, or it refused: sleep is still heard, only not waited for
        QDBusUnixFileDescriptor fd = odp.value();
        const int blokada = fd.takeFileDescriptor();
        if (blokada < 0)
            return;
        if (spi_ || Blokada()) {
            // The machine is on its way to sleep already: holding it up now helps nothing.
            ::close(blokada);
            return;
        }
        blokada_ = blokada;
    });
}

void TPulpit::ZwolnijBlokade()
{
    if (blokada_ >= 0)
        ::close(blokada_);
    blokada_ = -1;
}

bool TPulpit::SluchajSieci()
{
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadBackendByName(u"networkmanager") &&
        !QNetworkInformation::loadDefaultBackend())
        return false;
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info || !info->supports(QNetworkInformation::Feature::Reachability))
        return false;
    connect(info, &QNetworkInformation::reachabilityChanged, this, &TPulpit::Dostepnosc, Qt::UniqueConnection);
    Dostepnosc(info->reachability());
    return true;
}

std::optional<bool> TPulpit::JestSiec(QNetworkInformation::Reachability r)
{
    if (r == QNetworkInformation::Reachability::Unknown)
        return std::nullopt;
    return r != QNetworkInformation::Reachability::Disconnected;
}

void TPulpit::Dostepnosc(QNetworkInformation::Reachability r)
{
    const std::optional<bool> jest = JestSiec(r);
    if (!jest)
        return;
    ostatnia_ = *jest;
    if (!siec_ || zwlokaMs_ <= 0) {
        Zwloka();
        return;
    }
    if (*jest == *siec_) {
        // Back before the change counted: nothing happened.
        if (zwloka_)
            zwloka_->stop();
        return;
    }
    if (!zwloka_) {
        zwloka_ = new QTimer(this);
        zwloka_->setSingleShot(true);
        connect(zwloka_, &QTimer::timeout, this, &TPulpit::Zwloka);
    }
    zwloka_->start(zwlokaMs_);
}

// The backend's word has held: it is told when it differs from what was told last.
void TPulpit::Zwloka()
{
    if (siec_ == ostatnia_)
        return;
    siec_ = ostatnia_;
    emit siec(ostatnia_);
}
