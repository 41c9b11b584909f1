#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// A private nginx on 127.0.0.1 for tests and benchmarks. Everything lives in a fresh
// temporary folder: configuration, a test CA with a server certificate for 127.0.0.1 and
// localhost (made with openssl on the spot), an htpasswd file, the served folder and the
// logs. One plain server and one TLS server serve Root() behind basic authentication.
// The process is stopped by its id when the fixture goes, and dies with the test process
// should that end first. Nothing here needs GoogleTest; failures throw std::runtime_error.
class NginxFixture {
public:
    struct Options {
        bool Auth = true;            // basic authentication on both main servers
        int ExtraPorts = 0;          // more free ports, {PORT0}, {PORT1}... in the snippets
        QStringList ExtraCertNames;  // DNS names: {PREFIX}/<name>.crt and .key, signed by the CA
        QString ServerSnippet;       // directives inside both main server blocks
        QString HttpSnippet;         // directives inside http {} before the main servers, e.g.
                                     // log formats and more server blocks
    };
    // Snippets may use {PREFIX}, {ROOT}, {HTTP_PORT}, {HTTPS_PORT}, {PORT0}...

    NginxFixture();
    explicit NginxFixture(Options options);
    ~NginxFixture();
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    int HttpPort() const { return httpPort_; }
    int HttpsPort() const { return httpsPort_; }
    int ExtraPort(int i) const { return extraPorts_.at(i); }
    QString HttpUrl(const QString& path) const;   // "http://127.0.0.1:<port>" + path
    QString HttpsUrl(const QString& path) const;

    static QString User() { return QStringLiteral("velkor"); }
    static QString Password() { return QStringLiteral("Tajne#Has\u0142o-7"); }

    QString Dir() const { return dir_.path(); }
    QString Root() const { return dir_.path() + QStringLiteral("/root"); }
    QString CAFile() const { return dir_.path() + QStringLiteral("/ca.crt"); }

    // Writes a file below Root(), creating its folders.
    void PutFile(const QString& relPath, const QByteArray& bytes) const;

    // Access log, one request a line: "port|status|user|METHOD uri|user agent"
    // (user "-" when the request carried none).
    QStringList AccessLog() const;
    // Waits (bounded) until the log holds at least `count` lines: nginx writes a line
    // just after it has sent the response.
    QStringList WaitAccessLog(int count, int timeoutMs = 3000) const;

    // Runs a program to completion; throws with its output when it fails.
    static QByteArray Run(const QString& program, const QStringList& args, const QString& workDir = {});

private:
    void MakeCredentials();
    void MakeCert(const QString& name, const QString& subjectAltName);
    QString Config() const;
    bool TryStart(QString* why);
    void Stop();

    Options options_;
    QTemporaryDir dir_;
    int httpPort_ = 0;
    int httpsPort_ = 0;
    QList<int> extraPorts_;
    pid_t pid_ = -1;
};
