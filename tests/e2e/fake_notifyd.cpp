// fake_notifyd: a notification server for the whole-program tests.
//
//   fake_notifyd LOG [TRIGGER]
//
// Connects to the bus named by DBUS_SESSION_BUS_ADDRESS and takes org.freedesktop.Notifications.
// Once it owns the name it creates LOG (empty) and prints "ready" on stdout, so a script can wait
// for the file. Every Notify call then appends one line of JSON to LOG:
//
//   {"app_name":"VelkorMonitor","replaces_id":0,"app_icon":"velkor-monitor","summary":"...",
//    "body":"...","actions":["default","Pokaż",...],"hints":{"urgency":1,"desktop-entry":"...",
//    "suppress-sound":true},"expire_timeout":-1,"id":1}
//
// (hint values: numbers as JSON numbers, flags as true/false, the rest as strings). Ids count up
// from 1; a call that replaces a known id keeps it. CloseNotification calls are not logged.
//
// On SIGUSR1 it reads the first line of TRIGGER (default: LOG + ".trigger") and acts on the
// last notification it handed out:
//   action KEY     sends ActionInvoked(last id, KEY), e.g. "action pokaz", "action wycisz1h",
//                  "action default" (a click on the notification's body)
//   close REASON   sends NotificationClosed(last id, REASON), e.g. "close 2" (dismissed by the user)
// A trigger before any notification, or one it cannot read, is reported on stderr and ignored.
// SIGTERM and SIGINT end it (exit code 0). Exit code 2: no bus or the name is taken.
//
// In a script (a bus of its own, with no services to start on demand: see DbusBus.cpp for a
// minimal configuration; --session works too but may start the desktop's services):
//   dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile --print-address=3 3>"$T/bus.addr" &
//   E2E_PIDS+=($!); wait_for 10 "session bus" test -s "$T/bus.addr"
//   export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$T/bus.addr")
//   fake_notifyd "$T/notify.jsonl" "$T/trigger" & notifyd=$!; E2E_PIDS+=($notifyd)
//   wait_for 10 "notification server" test -e "$T/notify.jsonl"
//   ... the program notifies ...
//   wait_for 20 "a notification" grep -q '"summary":"Velkor Monitor"' "$T/notify.jsonl"
//   echo "action wycisz1h" > "$T/trigger"; kill -USR1 "$notifyd"

#include "ControlledDaemon.h"
#include "FakeNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

QJsonValue HintValue(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return v.toDouble();
    default:
        return v.toString();
    }
}

QByteArray JsonLine(const FakeNotifications::Call& c)
{
    QJsonObject hints;
    for (auto it = c.hints.cbegin(); it != c.hints.cend(); ++it)
        hints.insert(it.key(), HintValue(it.value()));
    const QJsonObject o{
        {QStringLiteral("app_name"), c.appName},
        {QStringLiteral("replaces_id"), double(c.replacesId)},
        {QStringLiteral("app_icon"), c.appIcon},
        {QStringLiteral("summary"), c.summary},
        {QStringLiteral("body"), c.body},
        {QStringLiteral("actions"), QJsonArray::fromStringList(c.actions)},
        {QStringLiteral("hints"), hints},
        {QStringLiteral("expire_timeout"), c.timeout},
        {QStringLiteral("id"), double(c.id)},
    };
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

bool Append(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(bytes) == bytes.size() && f.flush();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3 || args.at(1).startsWith(QLatin1Char('-'))) {
        std::fprintf(stderr, "usage: fake_notifyd LOG [TRIGGER]\n");
        return 2;
    }
    const QString logPath = args.at(1);
    const QString triggerPath = args.size() > 2 ? args.at(2) : logPath + QStringLiteral(".trigger");

    if (!CatchControlSignals("fake_notifyd"))
        return 2;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake_notifyd: no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 2;
    }
    FakeNotifications server(bus);
    server.onNotify = [&](const FakeNotifications::Call& c) {
        if (!Append(logPath, JsonLine(c)))
            std::fprintf(stderr, "fake_notifyd: cannot append to %s\n", qPrintable(logPath));
    };
    if (!server.Register()) {
        std::fprintf(stderr, "fake_notifyd: cannot own org.freedesktop.Notifications: %s\n",
                     qPrintable(bus.lastError().message()));
        return 2;
    }
    return RunControlled(
        app, "fake_notifyd", logPath, triggerPath,
        [&](const QString& verb, const QString& arg) {
            if (server.lastId() == 0) {
                std::fprintf(stderr, "fake_notifyd: no notification yet for \"%s %s\"\n", qPrintable(verb),
                             qPrintable(arg));
                return true;
            }
            bool ok = !arg.isEmpty();
            if (ok && verb == QLatin1String("action")) {
                server.InvokeAction(server.lastId(), arg);
            } else if (ok && verb == QLatin1String("close")) {
                const uint reason = arg.toUInt(&ok);
                if (ok)
                    server.Closed(server.lastId(), reason);
            } else {
                ok = false;
            }
            return ok;
        },
        [&] { server.Unregister(); });
}
