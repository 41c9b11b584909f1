/*
 * Builds and runs a throwaway nginx inside a temporary folder. Construction makes the folders,
 * then the certificates and password file with openssl, then tries up to five times to start the
 * server, each time on newly chosen ports with a newly written configuration. The child is forked
 * directly, and the fixture polls until both main ports accept connections or the child ends. All
 * paths derive from dir_, and pid_ says which child Stop has to end. Helpers report failure by
 * throwing.
 */
#include "NginxFixture.h"

#include "ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

[[noreturn]] void Fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

void Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        Fail(QStringLiteral("cannot write %1").arg(path));
}

QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Distinct ports that were free a moment ago: all sockets stay bound until every port is known.
QList<int> FreePorts(int count)
{
    QList<int> ports;
    QList<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which asks the kernel to pick a free one; getsockname then reads
        // back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // Fail throws, so the sockets opened so far have to be closed by hand first.
            if (fd >= 0)
                ::close(fd);
            for (int f : fds)
                ::close(f);
            Fail(QStringLiteral("no free loopback port"));
        }
        fds << fd;
        ports << ntohs(a.sin_port);
    }
    // nginx can bind the ports only once they are released. Another process may take one in
    // between, which is one reason the constructor retries with a new set.
    for (int f : fds)
        ::close(f);
    return ports;
}

QString NginxBinary()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    // The sbin folders are often not on an ordinary user's PATH, so they are searched second.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    if (path.isEmpty())
        Fail(QStringLiteral("nginx not found"));
    return path;
}

// Shared by all fixtures of the process, so that two certificates made here do not get the same
// number; MakeCert adds a part from the process id.
std::atomic<int> serialCounter{1};

}  // namespace

QByteArray NginxFixture::Run(const QString& program, const QStringList& args, const QString& workDir)
{
    QProcess p;
    // Error output is joined to normal output, so the exception below can quote what the program
    // complained about.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        Fail(QStringLiteral("cannot start %1").arg(program));
    if (!p.waitForFinished(60000)) {
        // The killed program is waited for, so that it is not still running when the QProcess is
        // destroyed.
        p.kill();
        p.waitForFinished(5000);
        Fail(QStringLiteral("%1 did not finish").arg(program));
    }
    const QByteArray out = p.readAll();
    // A crash counts as failure as well as a non-zero exit code. The arguments are joined with
    // spaces for the message only; the program received them as a list, with no shell in between.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        Fail(QStringLiteral("%1 %2 failed: %3").arg(program, args.join(' '), QString::fromLocal8Bit(out)));
    return out;
}

NginxFixture::NginxFixture() : NginxFixture(Options{}) {}

NginxFixture::NginxFixture(Options options) : options_(std::move(options))
{
    if (!dir_.isValid())
        Fail(QStringLiteral("no temporary folder"));
    for (const char* sub : {"root", "tmp", "logs"})
        QDir(dir_.path()).mkpath(QString::fromLatin1(sub));

    // Done once, before the attempts: the certificates name hosts and not ports, so they stay
    // valid whichever ports are chosen.
    MakeCredentials();

    QString why;
    // A constructor that throws does not run the destructor, so a failed TryStart must leave no
    // child behind. The text thrown is the reason given by the last attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (TryStart(&why))
            return;
    }
    Fail(QStringLiteral("nginx did not start: ") + why);
}

NginxFixture::~NginxFixture()
{
    // Runs before the members are destroyed, so nginx is stopped before dir_ deletes the folder it
    // works in.
    Stop();
}

QString NginxFixture::HttpUrl(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort_).arg(path);
}

QString NginxFixture::HttpsUrl(const QString& path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(httpsPort_).arg(path);
}

void NginxFixture::PutFile(const QString& relPath, const QByteArray& bytes) const
{
    const QString path = Root() + QLatin1Char('/') + relPath;
    QDir().mkpath(QFileInfo(path).path());
    // An existing file of that name is replaced.
    Write(path, bytes);
}

QStringList NginxFixture::AccessLog() const
{
    const QString text = QString::fromUtf8(Read(dir_.path() + QStringLiteral("/logs/access.log")));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList NginxFixture::WaitAccessLog(int count, int timeoutMs) const
{
    return WaitForLines([this] { return AccessLog(); }, count, timeoutMs);
}

void NginxFixture::MakeCredentials()
{
    const QString d = dir_.path();
    Write(d + QStringLiteral("/ca.cnf"),
          "[req]\ndistinguished_name = dn\nprompt = no\n"
          "[dn]\nCN = VelkorMonitor Test CA\n"
          "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier = hash\n");
    // The CA comes first because MakeCert signs with its key. Relative file names work because
    // openssl runs in the fixture's folder, and -nodes leaves the key without a passphrase so
    // nothing prompts.
    Run(QStringLiteral("openssl"),
        {"req", "-x509", "-config", "ca.cnf", "-extensions", "v3_ca", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2"},
        d);
    MakeCert(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1,DNS:localhost"));
    // Each name serves as both the file name and the DNS name, so "server" is taken by the main
    // certificate.
    for (const QString& name : options_.ExtraCertNames)
        MakeCert(name, QStringLiteral("DNS:") + name);

    // openssl ends the hash with a newline, which would otherwise split the user:hash line.
    const QByteArray hash =
        Run(QStringLiteral("openssl"), {"passwd", "-apr1", Password()}).trimmed();
    Write(d + QStringLiteral("/htpasswd"), User().toUtf8() + ':' + hash + '\n');
}

void NginxFixture::MakeCert(const QString& name, const QString& subjectAltName)
{
    const QString d = dir_.path();
    // The v3_leaf section is applied at signing, not in the request. Its authorityKeyIdentifier
    // needs the CA certificate to carry a subject key identifier, which ca.cnf asks for. Both
    // placeholders are filled in one call, so text inside a name is not substituted again.
    Write(d + QStringLiteral("/%1.cnf").arg(name),
          QStringLiteral("[req]\ndistinguished_name = dn\nprompt = no\n"
                         "[dn]\nCN = %1\n"
                         "[v3_leaf]\nbasicConstraints = critical,CA:FALSE\n"
                         "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                         "subjectAltName = %2\nauthorityKeyIdentifier = keyid\n")
              .arg(name == QLatin1String("server") ? QStringLiteral("127.0.0.1") : name, subjectAltName)
              .toUtf8());
    const QString cnf = name + QStringLiteral(".cnf");
    Run(QStringLiteral("openssl"),
        {"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", name + ".key", "-out", name + ".csr"},
        d);
    // The serial joins the process id and the counter so that parallel test processes differ:
    // process 123456 with the counter at 1 gives 1 + 1000 * 23456 = 23456001. The modulo keeps the
    // product within int.
    Run(QStringLiteral("openssl"),
        {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
         QString::number(serialCounter++ + 1000 * (::getpid() % 100000)), "-days", "2", "-extfile", cnf,
         "-extensions", "v3_leaf", "-out", name + ".crt"},
        d);
}

QString NginxFixture::Config() const
{
    QString auth;
    if (options_.Auth)
        auth = QStringLiteral("    auth_basic \"VelkorMonitor\";\n    auth_basic_user_file {PREFIX}/htpasswd;\n");
    // With daemon and master both off, nginx stays the single process that was forked, so pid_,
    // waitpid and the death signal refer to the server itself. The temp paths are set because the
    // built-in defaults may lie where a test user cannot write.
    QString conf = QStringLiteral(
        "daemon off;\n"
        "master_process off;\n"
        "worker_processes 1;\n"
        "pid {PREFIX}/nginx.pid;\n"
        "lock_file {PREFIX}/nginx.lock;\n"
        "error_log {PREFIX}/logs/error.log warn;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        "  log_format velkor '$server_port|$status|$remote_user|$request_method $request_uri|$http_user_agent';\n"
        "  access_log {PREFIX}/logs/access.log velkor;\n"
        "  client_body_temp_path {PREFIX}/tmp/body;\n"
        "  proxy_temp_path {PREFIX}/tmp/proxy;\n"
        "  fastcgi_temp_path {PREFIX}/tmp/fastcgi;\n"
        "  uwsgi_temp_path {PREFIX}/tmp/uwsgi;\n"
        "  scgi_temp_path {PREFIX}/tmp/scgi;\n"
        "  default_type text/plain;\n"
        "  sendfile on;\n"
        "  tcp_nopush on;\n"
        "  keepalive_timeout 5;\n"
        "  server_tokens off;\n"
        "{HTTP_SNIPPET}\n"
        "  server {\n"
        "    listen 127.0.0.1:{HTTP_PORT};\n"
        "    root {ROOT};\n"
        "{AUTH}"
        "{SERVER_SNIPPET}\n"
        "  }\n"
        "  server {\n"
        "    listen 127.0.0.1:{HTTPS_PORT} ssl;\n"
        "    ssl_certificate {PREFIX}/server.crt;\n"
        "    ssl_certificate_key {PREFIX}/server.key;\n"
        "    root {ROOT};\n"
        "{AUTH}"
        "{SERVER_SNIPPET}\n"
        "  }\n"
        "}\n");
    // Order matters: the authentication text contains {PREFIX} and the snippets may contain any of
    // the later markers, so these texts go in before the values are replaced.
    conf.replace(QStringLiteral("{AUTH}"), auth);
    conf.replace(QStringLiteral("{SERVER_SNIPPET}"), options_.ServerSnippet);
    conf.replace(QStringLiteral("{HTTP_SNIPPET}"), options_.HttpSnippet);
    conf.replace(QStringLiteral("{PREFIX}"), dir_.path());
    conf.replace(QStringLiteral("{ROOT}"), Root());
    conf.replace(QStringLiteral("{HTTP_PORT}"), QString::number(httpPort_));
    conf.replace(QStringLiteral("{HTTPS_PORT}"), QString::number(httpsPort_));
    // With two extra ports, {PORT0} and {PORT1} are replaced.
    for (int i = 0; i < extraPorts_.size(); ++i)
        conf.replace(QStringLiteral("{PORT%1}").arg(i), QString::number(extraPorts_[i]));
    return conf;
}

bool NginxFixture::TryStart(QString* why)
{
    // Asked for together so that they all differ. With ExtraPorts at 2, four come back: the first
    // is HTTP, the second HTTPS, and the last two become extraPorts_.
    const QList<int> ports = FreePorts(2 + options_.ExtraPorts);
    httpPort_ = ports[0];
    httpsPort_ = ports[1];
    extraPorts_ = ports.mid(2);

    const QString d = dir_.path();
    const QString confPath = d + QStringLiteral("/nginx.conf");
    Write(confPath, Config().toUtf8());
    // Removes what an earlier attempt logged, so the reason reported belongs to this one.
    QFile::remove(d + QStringLiteral("/logs/error.log"));

    // Everything the child needs is prepared before fork: after it only exec-safe calls.
    const QByteArray binary = QFile::encodeName(NginxBinary());
    const QByteArray prefix = QFile::encodeName(d + QLatin1Char('/'));
    const QByteArray conf = QFile::encodeName(confPath);
    const QByteArray errLog = QFile::encodeName(d + QStringLiteral("/logs/error.log"));
    const QByteArray startLog = QFile::encodeName(d + QStringLiteral("/logs/start.log"));
    // The array points into the byte arrays above, which must live until exec. The -e option gives
    // nginx its error log before the configuration is read.
    const char* argv[] = {binary.constData(), "-p", prefix.constData(), "-c", conf.constData(),
                          "-e", errLog.constData(), nullptr};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
        Fail(QStringLiteral("fork failed"));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that ends after prctl, so a changed parent id
        // shows that it ended before, and the child leaves. The signal is tied to the thread that
        // forked, so that thread has to outlive the server. _exit skips the exit handlers copied
        // from the test process.
        if (::getppid() != parent)
            ::_exit(127);
        const int out = ::open(startLog.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Messages nginx prints itself are kept for the failure text. If the file cannot be
        // opened, the child carries on with the outputs it inherited.
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    pid_ = pid;

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // The child has already ended, for example because a port was taken or a snippet was
        // wrong. This call also reaps it, so pid_ is reset; the number may soon belong to another
        // process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *why = QString::fromLocal8Bit(Read(d + QStringLiteral("/logs/error.log")) + Read(
                                              QString::fromLocal8Bit(startLog)));
            return false;
        }
        // Both servers must accept before a test may use either address.
        if (LoopbackAccepts(httpPort_) && LoopbackAccepts(httpsPort_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is still running here and has to go before the next attempt overwrites pid_.
    Stop();
    *why = QStringLiteral("no answer on its ports within 10 s");
    return false;
}

void NginxFixture::Stop()
{
    StopChild(pid_);
}
