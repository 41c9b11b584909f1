// fake_system: logind and NetworkManager as the program sees them, for the whole-program tests.
//
//   fake_system LOG CONTROL [--no-logind] [--no-nm] [--state N]
//
// Connects to the bus named by DBUS_SYSTEM_BUS_ADDRESS (a private one of the test) and takes
// org.freedesktop.login1 and org.freedesktop.NetworkManager (each unless switched off). Once it
// owns them it creates LOG and prints "ready". LOG gets one line per event, the time first (ms
// since the epoch):
//
//   <ms> inhibit <n> <what>|<who>|<why>|<mode>   a lock handed out (Manager.Inhibit)
//   <ms> release <n>                             its holder closed it
//   <ms> sleep true|false                        PrepareForSleep sent
//   <ms> state <N>                               NetworkManager's State changed and told
//
// logind: /org/freedesktop/login1, org.freedesktop.login1.Manager with Inhibit(ssss) -> h (the
// write end of a pipe, as logind hands out a FIFO; the lock is released when every copy of it is
// closed) and the signal PrepareForSleep(b).
// NetworkManager: /org/freedesktop/NetworkManager, org.freedesktop.NetworkManager with the
// properties State, Connectivity, PrimaryConnection and Metered (Get and GetAll); a change of State
// is told by org.freedesktop.DBus.Properties.PropertiesChanged and by NetworkManager's own
// StateChanged. State starts at 70 (connected, global) unless --state says otherwise; 20 is
// disconnected.
//
// On SIGUSR1 it reads the first line of CONTROL: "sleep true", "sleep false" or "state N".
// SIGTERM and SIGINT end it (exit code 0). Exit code 2: no bus or a name is taken.

#include "ControlledDaemon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

QString logPath;

void Log(const QString& line)
{
    QFile f(logPath);
    const QByteArray bytes = QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' + line.toUtf8() + '\n';
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write(bytes) != bytes.size())
        std::fprintf(stderr, "fake_system: cannot append to %s\n", qPrintable(logPath));
}

const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNmInterface = QStringLiteral("org.freedesktop.NetworkManager");

}  // namespace

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(QDBusConnection bus) : bus_(bus) {}

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        const int n = ++locks_;
        Log(QStringLiteral("inhibit %1 %2|%3|%4|%5").arg(n).arg(what, who, why, mode));
        // The holder gets the write end; the read end hears the last copy of it close.
        QDBusUnixFileDescriptor out(fds[1]);
        ::close(fds[1]);
        auto notifier = std::make_shared<QSocketNotifier>(fds[0], QSocketNotifier::Read);
        watched_[n] = notifier;
        connect(notifier.get(), &QSocketNotifier::activated, this, [this, n, fd = fds[0]]() {
            char buf[64];
            if (::read(fd, buf, sizeof buf) > 0)
                return;
            Log(QStringLiteral("release %1").arg(n));
            watched_[n]->setEnabled(false);
            ::close(fd);
        });
        return out;
    }

signals:
    void PrepareForSleep(bool start);

public:
    void Sleep(bool start)
    {
        Log(QStringLiteral("sleep %1").arg(start ? "true" : "false"));
        emit PrepareForSleep(start);
    }

private:
    QDBusConnection bus_;
    int locks_ = 0;
    std::map<int, std::shared_ptr<QSocketNotifier>> watched_;
};

class FakeNetworkManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State READ State)
    Q_PROPERTY(uint Connectivity READ Connectivity)
    Q_PROPERTY(QDBusObjectPath PrimaryConnection READ PrimaryConnection)
    Q_PROPERTY(uint Metered READ Metered)
public:
    FakeNetworkManager(QDBusConnection bus, uint state) : bus_(bus), state_(state) {}

    uint State() const { return state_; }
    // NM_CONNECTIVITY_FULL while connected globally, else NONE.
    uint Connectivity() const { return state_ == 70 ? 4 : 1; }
    QDBusObjectPath PrimaryConnection() const { return QDBusObjectPath(QStringLiteral("/")); }
    uint Metered() const { return 0; }

    void SetState(uint state)
    {
        state_ = state;
        Log(QStringLiteral("state %1").arg(state));
        QDBusMessage changed = QDBusMessage::createSignal(kNmPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        const QVariantMap props{{QStringLiteral("State"), QVariant::fromValue(state)},
                                {QStringLiteral("Connectivity"), QVariant::fromValue(Connectivity())}};
        changed << kNmInterface << props << QStringList();
        bus_.send(changed);
        QDBusMessage own = QDBusMessage::createSignal(kNmPath, kNmInterface, QStringLiteral("StateChanged"));
        own << QVariant::fromValue(state);
        bus_.send(own);
    }

private:
    QDBusConnection bus_;
    uint state_;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    bool logind = true;
    bool nm = true;
    uint state = 70;
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--no-logind"))
            logind = false;
        else if (args[i] == QLatin1String("--no-nm"))
            nm = false;
        else if (args[i] == QLatin1String("--state") && i + 1 < args.size())
            state = args[++i].toUInt();
        else
            files << args[i];
    }
    if (files.size() != 2) {
        std::fprintf(stderr, "usage: fake_system LOG CONTROL [--no-logind] [--no-nm] [--state N]\n");
        return 2;
    }
    logPath = files[0];
    const QString controlPath = files[1];

    if (!CatchControlSignals("fake_system"))
        return 2;

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake_system: no system bus: %s\n", qPrintable(bus.lastError().message()));
        return 2;
    }
    FakeLogind login1(bus);
    FakeNetworkManager networkManager(bus, state);
    if (logind && (!bus.registerObject(kLogindPath, &login1, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
                   !bus.registerService(QStringLiteral("org.freedesktop.login1")))) {
        std::fprintf(stderr, "fake_system: cannot own org.freedesktop.login1: %s\n", qPrintable(bus.lastError().message()));
        return 2;
    }
    if (nm && (!bus.registerObject(kNmPath, &networkManager, QDBusConnection::ExportAllProperties) ||
               !bus.registerService(kNmInterface))) {
        std::fprintf(stderr, "fake_system: cannot own %s: %s\n", qPrintable(kNmInterface),
                     qPrintable(bus.lastError().message()));
        return 2;
    }
    return RunControlled(app, "fake_system", logPath, controlPath, [&](const QString& verb, const QString& arg) {
        if (verb == QLatin1String("sleep") && logind && (arg == QLatin1String("true") || arg == QLatin1String("false"))) {
            login1.Sleep(arg == QLatin1String("true"));
            return true;
        }
        bool ok = false;
        if (verb == QLatin1String("state") && nm) {
            const uint n = arg.toUInt(&ok);
            if (ok)
                networkManager.SetState(n);
        }
        return ok;
    });
}

#include "fake_system.moc"
