/*
 * Starts a Python proxy script as a child process and hands back its address and request log. The
 * constructor does the work through Start(): it builds the command line, forks, then polls until
 * the child has written its port file and accepts a connection. Parent and child communicate
 * through files in the temporary folder: the port, the request log and the child's own output,
 * which is quoted when a start fails. Construction either ends with a listening proxy or throws,
 * so the other methods can rely on port_.
 */
#include "ProxyFixture.h"

#include "ChildProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

// A file that cannot be opened reads as empty, which lets Start() poll for one that does not exist
// yet.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString Python()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // The fixed folders are tried only when PATH has no python3.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin"),
                                                                           QStringLiteral("/usr/local/bin")});
    if (path.isEmpty())
        Fail(QStringLiteral("python3 not found"));
    return path;
}

}  // namespace

QString ProxyFixture::Script()
{
    const QString given = qEnvironmentVariable("VELKOR_FORWARD_PROXY");
    if (!given.isEmpty())
        return given;
    // The build gives the compiler this file's absolute path.
    return QFileInfo(QString::fromUtf8(__FILE__)).absoluteDir().filePath(QStringLiteral("forward_proxy.py"));
}

ProxyFixture::ProxyFixture() : ProxyFixture(Options{}) {}

ProxyFixture::ProxyFixture(Options options) : options_(std::move(options))
{
    if (!dir_.isValid())
        Fail(QStringLiteral("no temporary folder"));
    Start();
}

ProxyFixture::~ProxyFixture()
{
    StopChild(pid_);
}

QString ProxyFixture::Url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

QStringList ProxyFixture::Log() const
{
    const QString text = QString::fromUtf8(Read(dir_.filePath(QStringLiteral("proxy.log"))));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ProxyFixture::WaitLog(int count, int timeoutMs) const
{
    return WaitForLines([this] { return Log(); }, count, timeoutMs);
}

void ProxyFixture::Start()
{
    const QString script = Script();
    if (!QFileInfo::exists(script))
        Fail(QStringLiteral("the proxy script %1 is missing").arg(script));

    // Everything the child needs is prepared before fork: after it only exec-safe calls.
    const QByteArray python = QFile::encodeName(Python());
    const QByteArray scriptPath = QFile::encodeName(script);
    const QString portFile = dir_.filePath(QStringLiteral("port"));
    const QByteArray portArg = QFile::encodeName(portFile);
    const QByteArray logArg = QFile::encodeName(dir_.filePath(QStringLiteral("proxy.log")));
    const QString outFile = dir_.filePath(QStringLiteral("proxy.out"));
    const QByteArray outPath = QFile::encodeName(outFile);
    const QByteArray user = options_.User.toUtf8();
    const QByteArray password = options_.Password.toUtf8();
    // These are bare pointers into the byte arrays above, which must stay alive and unchanged
    // until execv. With -u Python does not buffer its output, so proxy.out holds what was printed
    // even if the child is killed.
    std::vector<const char*> argv = {python.constData(), "-u", scriptPath.constData(), "--port-file",
                                     portArg.constData(), "--log", logArg.constData()};
    // One non-empty field is enough to pass both options; the other then goes as an empty
    // argument.
    if (!options_.User.isEmpty() || !options_.Password.isEmpty()) {
        argv.insert(argv.end(), {"--user", user.constData(), "--password", password.constData()});
    }
    if (options_.RefuseConnect)
        argv.push_back("--refuse-connect");
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
        Fail(QStringLiteral("fork failed"));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no signal; the changed parent id
        // reveals that case.
        if (::getppid() != parent)
            ::_exit(127);
        const int out = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    pid_ = pid;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // Zero means still running. Once the id is returned the child is reaped and the number may
        // be reused, so pid_ is cleared before throwing.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            Fail(QStringLiteral("the proxy ended at once: ") + QString::fromLocal8Bit(Read(outFile)));
        }
        // The script writes the file whole (by rename) once it listens.
        bool ok = false;
        const int port = Read(portFile).trimmed().toInt(&ok);
        if (ok && port > 0 && LoopbackAccepts(port)) {
            port_ = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A throwing constructor runs no destructor, so the child has to be stopped here.
    StopChild(pid_);
    Fail(QStringLiteral("the proxy did not listen within 10 s: ") + QString::fromLocal8Bit(Read(outFile)));
}
