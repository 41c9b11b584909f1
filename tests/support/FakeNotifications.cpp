/*
 * Stands in for two things a desktop offers: a notification service on D-Bus and the gsettings
 * command. The server half records each Notify call, picks an id, and then answers, refuses or
 * holds the reply according to flags the test sets; registered_ and nextId_ decide what later
 * calls do. The command half writes a shell script into a temporary folder and puts that folder
 * first on PATH. Test and script share no memory: they talk through the files value, changes,
 * calls and monitor.pid beside the script.
 */
#include "FakeNotifications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <stdexcept>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Plain WriteOnly empties an existing file first, so callers that add to a file must pass Append.
// A short write throws just like a failed open.
void WriteFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile f(path);
    if (!f.open(mode) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A file that cannot be opened reads as empty, so a pid file not written yet needs no special case
// in the callers.
QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The tool: its state is the files beside it.
const char kScript[] = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
get)
    if [ -f "$d/value" ]; then
        cat "$d/value"
        exit 0
    fi
    echo "No such schema “$2”" >&2
    exit 1
    ;;
monitor)
    echo $$ > "$d/monitor.pid"
    exec tail -n +1 -f "$d/changes"
    ;;
esac
exit 1
)SH";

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
    QDBusConnection::RegisterOptions options = QDBusConnection::ExportScriptableSlots |
                                               QDBusConnection::ExportScriptableSignals;
    if (inhibitedProperty)
        options |= QDBusConnection::ExportScriptableProperties;
    if (!bus_.registerObject(kPath, this, options))
        return false;
    // The object is exported before the name is taken, so a client that sees the name appear finds
    // the object already there. If the name cannot be had, the object is withdrawn again and
    // Register can be retried.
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
    // Cleared even when the connection is already gone, so a second call, or the destructor after
    // an explicit Unregister, does nothing.
    registered_ = false;
    if (bus_.isConnected()) {
        bus_.unregisterService(kService);
        bus_.unregisterObject(kPath);
    }
}

void FakeNotifications::Abandon()
{
    // With the flag down, the destructor's Unregister returns at once and does not give the name
    // back politely. Held replies are dropped unanswered.
    registered_ = false;
    held_.clear();
    bus_ = QDBusConnection(QString());
}

uint FakeNotifications::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                               const QString& summary, const QString& body, const QStringList& actions,
                               const QVariantMap& hints, int expire_timeout, const QDBusMessage& message)
{
    // The last field, id, starts at 0 and stays so for a refused call, which also leaves lastId_
    // and nextId_ alone. Otherwise, from a fresh server: replaces_id 0 gets id 1, then replaces_id
    // 1 keeps 1, then replaces_id 9 is unknown and gets 2.
    Call c{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, 0};
    if (!refuse) {
        // A replacement keeps the id; an id the server does not know gets a new one, as real
        // servers do.
        c.id = (replaces_id != 0 && replaces_id < nextId_) ? replaces_id : nextId_++;
        lastId_ = c.id;
    }
    calls.push_back(c);
    // Runs after the call is recorded but before any reply, so a callback that sets holdAnswers
    // affects this very call. It receives the local copy, which stays valid even if the callback
    // changes calls.
    if (onNotify)
        onNotify(c);

    if (refuse) {
        // A delayed reply stops QtDBus from sending the return value itself. Without it the caller
        // would get an ordinary answer besides the error; the 0 returned below goes nowhere.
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
    // Swapping first empties held_, so heldAnswers() is 0 while the replies go out and none can be
    // sent twice.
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
    // QtDBus sends the return value first and then the reference parameters in order, so the
    // caller receives name, vendor, version, spec_version.
    vendor = QStringLiteral("VelkorMonitor tests");
    version = QStringLiteral("1.0");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

void FakeNotifications::CloseNotification(uint id)
{
    // The request is recorded whatever the id, but the signal goes out only for ids already given.
    // With nextId_ at 3, ids 1 and 2 are signalled, 0 and 3 are not.
    closeCalls.push_back(id);
    // Closed by a call: reason 3, as a real server reports it.
    if (id != 0 && id < nextId_)
        emit NotificationClosed(id, 3);
}

void FakeNotifications::SetInhibited(bool on, bool invalidateOnly)
{
    inhibited_ = on;
    if (!registered_)
        return;
    // QtDBus does not announce changes of an exported property by itself, so the standard signal
    // is built by hand. Its arguments are the interface name, the changed values and the names of
    // invalidated properties; here the interface has the same name as the service.
    QDBusMessage m = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("PropertiesChanged"));
    QVariantMap changed;
    QStringList invalidated;
    if (invalidateOnly)
        invalidated << QStringLiteral("Inhibited");
    else
        changed.insert(QStringLiteral("Inhibited"), on);
    m << kService << changed << invalidated;
    bus_.send(m);
}

// ---------------------------------------------------------------------------------------------

FakeGsettings::FakeGsettings(std::optional<bool> showBanners, bool present)
    : oldPath_(qgetenv("PATH")), oldDesktop_(qgetenv("XDG_CURRENT_DESKTOP"))
{
    // GNOME's switch counts in a GNOME session only.
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    if (!dir_.isValid())
        throw std::runtime_error("no temporary folder");
    if (!present) {
        // Every folder of PATH that holds a gsettings is left out.
        QStringList kept;
        // A folder is dropped whole, so other programs that live beside a gsettings cannot be
        // found through PATH either while this object lives.
        for (const QString& d : QString::fromLocal8Bit(oldPath_).split(u':', Qt::SkipEmptyParts))
            if (!QFileInfo(QDir(d).filePath(QStringLiteral("gsettings"))).isExecutable())
                kept << d;
        qputenv("PATH", kept.join(u':').toLocal8Bit());
        return;
    }
    const QString tool = File("gsettings");
    WriteFile(tool, kScript);
    QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    WriteFile(File("calls"), {});
    // Must exist before the monitor starts, because the script's tail opens it by name.
    WriteFile(File("changes"), {});
    Set(showBanners);
    // PATH changes last, when the script is executable and its files are in place.
    qputenv("PATH", QFile::encodeName(dir_.path()) + ':' + oldPath_);
}

FakeGsettings::~FakeGsettings()
{
    qputenv("PATH", oldPath_);
    // A null value means the variable was not set before, so it is removed rather than left
    // defined as empty.
    if (oldDesktop_.isNull())
        qunsetenv("XDG_CURRENT_DESKTOP");
    else
        qputenv("XDG_CURRENT_DESKTOP", oldDesktop_);
}

QString FakeGsettings::File(const char* name) const
{
    return dir_.filePath(QString::fromLatin1(name));
}

void FakeGsettings::Set(std::optional<bool> showBanners)
{
    // The script takes a missing value file as a missing schema, so nullopt deletes the file
    // instead of writing something into it.
    if (showBanners)
        WriteFile(File("value"), *showBanners ? "true\n" : "false\n");
    else
        QFile::remove(File("value"));
}

void FakeGsettings::Say(const QByteArray& line)
{
    // Appending lets the running tail pick up the new line. Since tail prints from the first line
    // on, lines said before the monitor started reach it too.
    WriteFile(File("changes"), line + '\n', QIODevice::Append);
}

QStringList FakeGsettings::Calls() const
{
    return QString::fromUtf8(ReadFile(File("calls"))).split(u'\n', Qt::SkipEmptyParts);
}

int FakeGsettings::MonitorCalls() const
{
    int n = 0;
    for (const QString& c : Calls())
        n += c.startsWith(QStringLiteral("monitor ")) ? 1 : 0;
    return n;
}

// The script writes its own id and then replaces itself with tail by exec, so the id stays that of
// the running monitor. A missing or still empty file fails the number conversion and gives -1.
pid_t FakeGsettings::MonitorPid() const
{
    bool ok = false;
    const pid_t pid = ReadFile(File("monitor.pid")).trimmed().toInt(&ok);
    return ok && pid > 0 ? pid : -1;
}

bool FakeGsettings::MonitorRunning() const
{
    const pid_t pid = MonitorPid();
    if (pid <= 0)
        return false;
    // "pid (name) S ...": the state follows the name's closing bracket.
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The name may itself contain brackets, hence the last one. In "1234 (tail) S 1" it is at
    // index 10 and the state at 12. A process that is gone has no stat file, so the text is empty,
    // the index is -1 and the answer is false.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

void FakeGsettings::KillMonitor()
{
    const pid_t pid = MonitorPid();
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid > 0)
        ::kill(pid, SIGTERM);
}
