#include "ControlledDaemon.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int sig)
{
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
}

}  // namespace

bool CatchControlSignals(const char* name)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::fprintf(stderr, "%s: socketpair: %s\n", name, std::strerror(errno));
        return false;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGUSR1, SIGTERM, SIGINT})
        ::sigaction(sig, &sa, nullptr);
    return true;
}

int RunControlled(QCoreApplication& app, const char* name, const QString& logPath, const QString& controlPath,
                  const std::function<bool(const QString& verb, const QString& arg)>& onControl,
                  const std::function<void()>& onQuit)
{
    {
        QFile log(logPath);
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "%s: cannot create %s\n", name, qPrintable(logPath));
            return 2;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        unsigned char sig = 0;
        if (::read(signalPipe[0], &sig, 1) != 1)
            return;
        if (sig != SIGUSR1) {
            if (onQuit)
                onQuit();
            app.quit();
            return;
        }
        QFile f(controlPath);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: cannot read %s\n", name, qPrintable(controlPath));
            return;
        }
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (!onControl(line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1).trimmed()))
            std::fprintf(stderr, "%s: unknown control \"%s\"\n", name, qPrintable(line));
    });

    const int rc = app.exec();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    return rc;
}
