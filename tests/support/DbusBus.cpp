/*
 * Starts a private dbus-daemon for a test and learns its address. The constructor writes a
 * configuration into the temporary folder, forks, and has the child exec the daemon with the write
 * end of a pipe; the parent then waits on the read end until the daemon reports where it listens.
 * The process id links this to Stop, which the destructor and the failed-start path share.
 */
#include "DbusBus.h"

#include "ChildProcess.h"

#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

[[noreturn]] void Fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

QString DaemonBinary()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // The first search follows PATH; this one covers a PATH that lacks the system folders.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"), {QStringLiteral("/usr/bin"),
                                                                              QStringLiteral("/bin")});
    if (path.isEmpty())
        Fail(QStringLiteral("dbus-daemon not found (Debian package dbus-daemon)"));
    return path;
}

// A session bus: anyone of this user may own any name and talk to anyone; no service directories,
// so nothing is ever started on demand.
QByteArray Config(const QString& socket)
{
    // The socket path is escaped because a character such as & would otherwise break the XML.
    return QStringLiteral(
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <keep_umask/>\n"
               "  <listen>unix:path=%1</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n")
        .arg(socket.toHtmlEscaped())
        .toUtf8();
}

}  // namespace

DbusBus::DbusBus()
{
    if (!dir_.isValid())
        Fail(QStringLiteral("no temporary folder"));
    const QString confPath = dir_.path() + QStringLiteral("/bus.conf");
    {
        // The inner scope closes the file, so its buffered bytes are on disk before the daemon
        // reads it.
        QFile f(confPath);
        const QByteArray bytes = Config(dir_.path() + QStringLiteral("/bus"));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            Fail(QStringLiteral("cannot write %1").arg(confPath));
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        Fail(QStringLiteral("pipe failed"));

    // Everything the child needs is prepared before fork: after it only exec-safe calls.
    const QByteArray binary = QFile::encodeName(DaemonBinary());
    const QByteArray confArg = "--config-file=" + QFile::encodeName(confPath);
    const QByteArray logPath = QFile::encodeName(dir_.path() + QStringLiteral("/daemon.log"));
    // Descriptor numbers survive fork and exec, so if the write end is 6 the daemon gets
    // --print-address=6.
    const std::string printArg = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {binary.constData(), confArg.constData(), "--nofork", "--nopidfile", printArg.c_str(),
                          nullptr};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        Fail(QStringLiteral("fork failed"));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, no death signal would come; a changed
        // parent id reveals that.
        if (::getppid() != parent)
            ::_exit(127);
        ::fcntl(fds[1], F_SETFD, 0);  // the write end goes to the daemon
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        // Its complaints (e.g. that it may not raise its file limit) go to a log of its own.
        const int log = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0)
            ::dup2(log, 2);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file when
    // the daemon dies.
    pid_ = pid;
    ::close(fds[1]);

    // The daemon prints its address, with a line break, once it listens.
    QByteArray out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out.contains('\n') && std::chrono::steady_clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll returns to the loop condition, so the deadline is
        // checked about every 100 ms.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;  // the daemon closed the pipe: it has ended
        // The address may arrive in pieces, so they are gathered until a line break shows up.
        out.append(buf, n);
    }
    ::close(fds[0]);
    if (!out.contains('\n')) {
        // A throwing constructor never reaches the destructor, so the child has to be stopped and
        // reaped here.
        Stop();
        QFile log(QFile::decodeName(logPath));
        const QString said = log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
        Fail(QStringLiteral("dbus-daemon printed no address: ") + said);
    }
    address_ = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
}

DbusBus::~DbusBus()
{
    Stop();
}

void DbusBus::Stop()
{
    // StopChild sets pid_ to -1, which makes a second call, such as the destructor's after an
    // explicit Stop, do nothing.
    StopChild(pid_);
}
