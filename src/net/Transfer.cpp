#include "Transfer.h"

#include "CaStore.h"
#include "Certyfikat.h"
#include "FileRead.h"
#include "KeptLog.h"
#include "Redirect.h"
#include "UrlText.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1";
constexpr char kAcceptEncoding[] = "gzip, deflate";
constexpr int kMaxRedirects = 15;
constexpr long kBufferSize = 256 * 1024;
constexpr int kPollSliceMs = 100;
constexpr int kDefaultTimeout = 300;
constexpr int kDefaultTotal = 30000;
constexpr long kMaxKeptConnections = 32;

// The longest a download may take, start to end.
int TotalBound(const TFetchRequest& r)
{
    return r.TotalMs >= 1 ? r.TotalMs : kDefaultTotal;
}

void EnsureCurl()
{
    struct Global {
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
    };
    static Global global;
}

struct TTransfer;

// The batch's sockets, the transfer that opened each and the hop it was opened for: the
// loop times a TCP connect by them. It outlives the loop, as the connections that libcurl
// keeps are closed last.
struct TSockets {
    struct Owner {
        TTransfer* Transfer;
        int Hop;
    };
    std::unordered_map<curl_socket_t, Owner> Owners;
};

// One download inside the loop; a redirect starts a new hop on the same handle.
struct TTransfer {
    TTransfer(const TFetchRequest& request, qsizetype maxBody, TSockets& sockets, TKeptLogs* kept)
        : Request(request), Sockets(sockets), Receiver(kept, request, maxBody)
    {
    }
    ~TTransfer()
    {
        if (Easy) {
            if (Multi)
                curl_multi_remove_handle(Multi, Easy);
            curl_easy_cleanup(Easy);
        }
        for (auto& entry : Sockets.Owners)
            if (entry.second.Transfer == this)
                entry.second.Transfer = nullptr;
    }
    TTransfer(const TTransfer&) = delete;
    TTransfer& operator=(const TTransfer&) = delete;

    void Detach()
    {
        if (Multi)
            curl_multi_remove_handle(Multi, Easy);
        Multi = nullptr;
    }

    void Fail(QString message)
    {
        Detach();
        Message = std::move(message);
    }

    const TFetchRequest& Request;
    TSockets& Sockets;
    TUrlParts Url;               // the address as asked, taken apart
    TOrigin First;               // whose credentials they are
    TOrigin Current;             // where this hop goes
    bool HasCredentials = false;
    QByteArray User;
    QByteArray Pass;
    int Hop = 0;                 // redirects followed so far
    CURL* Easy = nullptr;
    CURLM* Multi = nullptr;      // set while the handle is in the loop
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    TLogReceiver Receiver;
    curl_slist* Identity = nullptr;  // the head line of a range request
    void* CaStore = nullptr;     // the certificate store its TLS connections get
    std::shared_ptr<TPeerCheck> Peer;  // what its TLS handshakes saw; the pin they hold to
    QByteArray ProxyShown;       // the proxy's address without credentials; empty: none
    TFetchFault Fault = TFetchFault::None;
    int Status = 0;              // the last answer's status
    milliseconds ConnectTimeout{};
    milliseconds ReadTimeout{};
    int TotalMs = kDefaultTotal;
    Clock::time_point Deadline{};
    Clock::time_point LastData{};
    Clock::time_point SocketOpenedAt{};
    bool SocketOpened = false;   // this hop has opened a connection of its own
    bool TcpConnected = false;   // ... and its TCP handshake is done
    bool RequestSent = false;    // a connection (TLS included) has carried this hop's request
    bool Done = false;
    bool Cancelled = false;
    TFetchResult Result;
    QString Message;                  // the failure, empty when the download worked
    std::exception_ptr Unexpected;    // an error of another kind, rethrown to the caller
};

void Stamp(TTransfer* t)
{
    t->LastData = Clock::now();
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<TTransfer*>(user);
    Stamp(t);
    const size_t n = size * count;
    try {
        if (!t->Receiver.Body(data, qsizetype(n)))
            return CURL_WRITEFUNC_ERROR;  // an answer that cannot be used: the receiver says what next
    } catch (...) {
        t->Unexpected = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<TTransfer*>(user);
    Stamp(t);
    const size_t n = size * count;
    try {
        t->Receiver.Header(data, qsizetype(n));
    } catch (...) {
        t->Unexpected = std::current_exception();
        return 0;
    }
    return n;
}

CURLcode OnSslContext(CURL*, void* sslContext, void* user)
{
    // Every new TLS connection gets the one store instead of reading the authorities anew,
    // and the check that keeps the server's certificate and holds it to a pin.
    auto* t = static_cast<TTransfer*>(user);
    if (t->CaStore && !TCaStore::Install(sslContext, t->CaStore))
        return CURLE_SSL_CERTPROBLEM;
    return InstallPeerCheck(sslContext, t->Peer) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

int OnRequest(void* user, char*, char*, int, int)
{
    // The request is about to go out: the wait for data starts now.
    auto* t = static_cast<TTransfer*>(user);
    Stamp(t);
    t->TcpConnected = true;
    t->RequestSent = true;
    return CURL_PREREQFUNC_OK;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose)
{
    auto* t = static_cast<TTransfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKOPT_OK;
    // The name is known and the TCP connect begins: its time-out starts now.
    if (!t->SocketOpened) {
        t->SocketOpened = true;
        t->SocketOpenedAt = Clock::now();
    }
    try {
        t->Sockets.Owners[fd] = {t, t->Hop};
    } catch (...) {
        t->Unexpected = std::current_exception();
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* user, curl_socket_t fd)
{
    static_cast<TSockets*>(user)->Owners.erase(fd);
    return ::close(fd);
}

// Whether a socket this hop opened has finished its TCP handshake. (libcurl's own connect
// time only comes after the TLS handshake.)
bool TcpUp(const TTransfer& t)
{
    for (const auto& [fd, owner] : t.Sockets.Owners) {
        if (owner.Transfer != &t || owner.Hop != t.Hop)
            continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            return true;
    }
    return false;
}

QString CurlText(CURLcode rc)
{
    return QString::fromUtf8(curl_easy_strerror(rc));
}

// Points the handle at the next address, with or without the credentials.
QString StartHop(TTransfer& t, const QByteArray& url, bool credentials)
{
    CURLcode rc = curl_easy_setopt(t.Easy, CURLOPT_URL, url.constData());
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(t.Easy, CURLOPT_USERNAME, credentials ? t.User.constData() : nullptr);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(t.Easy, CURLOPT_PASSWORD, credentials ? t.Pass.constData() : nullptr);
    if (rc != CURLE_OK)
        return QStringLiteral("Cannot set up the HTTP client: %1").arg(CurlText(rc));
    t.Receiver.BeginAnswer();
    t.ErrorBuffer[0] = 0;
    if (t.Peer)
        *t.Peer = TPeerCheck{t.Peer->PinDigest, {}, false, 0};
    t.SocketOpened = false;
    t.TcpConnected = false;
    t.RequestSent = false;
    Stamp(&t);
    return {};
}

}  // namespace

// What the loops share from one batch to the next. The connections that the multi handle
// keeps are closed by it, through the sockets' table: the table goes last.
struct TTransferSession::TState {
    TState(qsizetype maxBody, qsizetype overlap) : MaxBody(maxBody), Kept(overlap, maxBody) {}
    ~TState()
    {
        Release();
        curl_slist_free_all(Identity);
    }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    // The handles for this batch: made the first time, and made again when the
    // authorities that their connections and TLS sessions were checked against are not
    // the ones this batch trusts (another CA file, or the same file changed).
    bool Prepare(QStringList caFiles)
    {
        caFiles.sort();
        caFiles.removeDuplicates();
        if (Ca && Multi && (CaGeneration != Ca->Generation() || caFiles != CaFiles))
            Release();
        if (Ca)
            CaGeneration = Ca->Generation();
        CaFiles = std::move(caFiles);
        if (!Multi) {
            Multi = curl_multi_init();
            if (Multi)
                curl_multi_setopt(Multi, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
        }
        if (!Share) {
            Share = curl_share_init();
            if (Share)
                curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        if (!Identity)
            Identity = curl_slist_append(nullptr, "Accept-Encoding: identity");
        return Multi && Share && Identity;
    }

    void Release()
    {
        if (Multi)
            curl_multi_cleanup(Multi);
        if (Share)
            curl_share_cleanup(Share);
        Multi = nullptr;
        Share = nullptr;
    }

    qsizetype MaxBody;
    TKeptLogs Kept;
    TSockets Sockets;
    CURLM* Multi = nullptr;
    CURLSH* Share = nullptr;
    curl_slist* Identity = nullptr;  // the head line of a range request: the part as it is stored
    std::unique_ptr<TCaStore> Ca;    // null when the client's TLS library is another one
    quint64 CaGeneration = 0;
    QStringList CaFiles;             // the CA files of the batch the handles serve
    QString SharedCaFile;            // the CA file of the downloads that share connections
    QString SystemCaFile;
    QString SystemCaDir;
};

namespace {

// The certificate store of each CA file of a batch, or why it cannot be had.
struct TBatchStores {
    QHash<QString, void*> Stores;
    QHash<QString, QString> Errors;
    QHash<QString, TFileRead> Files;  // the extra files as read for the batch
};

// The range the receiver asks for, or none; a range goes with the bytes as stored.
QString ApplyRange(TTransfer& t)
{
    const qint64 from = t.Receiver.RangeFrom();
    const QByteArray range = from >= 0 ? QByteArray::number(from) + '-' : QByteArray();
    CURLcode rc = curl_easy_setopt(t.Easy, CURLOPT_RANGE, from >= 0 ? range.constData() : nullptr);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(t.Easy, CURLOPT_HTTPHEADER, from >= 0 ? t.Identity : nullptr);
    if (rc != CURLE_OK)
        return QStringLiteral("Cannot set up the HTTP client: %1").arg(CurlText(rc));
    return QString();
}

// Sets up the client as the fetcher does for every download. Returns the failure, if any.
QString SetUp(TTransfer& t, TTransferSession::TState& session, const TBatchStores& stores,
              QHash<QString, TCaBundle>& bundles)
{
    const TFetchRequest& r = t.Request;
    t.Url = SplitUrl(r.Url);
    t.TotalMs = TotalBound(r);
    t.Easy = curl_easy_init();
    if (!t.Easy)
        return QStringLiteral("Cannot start the HTTP client");
    CURL* e = t.Easy;
    const int timeout = r.TimeoutSrv >= 1 ? r.TimeoutSrv : kDefaultTimeout;
    t.ConnectTimeout = milliseconds(timeout);
    t.ReadTimeout = milliseconds(2 * qint64(timeout));

    if (!r.User.isEmpty()) {
        t.HasCredentials = true;
        t.User = r.User.toUtf8();
        t.Pass = r.Pass.toUtf8();
    } else if (t.Url.HasUserInfo) {
        t.HasCredentials = true;
        t.User = t.Url.User.toUtf8();
        t.Pass = t.Url.Pass.toUtf8();
    }
    t.First = OriginOf(t.Url.Wire);
    t.Current = t.First;

    // Every option must take: an old library that ignored one would quietly weaken or
    // change the transfer.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, &t);
    set(CURLOPT_ERRORBUFFER, t.ErrorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (r.Proxy.isEmpty()) {
        // No proxy, whatever the environment says: the settings decide.
        set(CURLOPT_PROXY, "");
    } else {
        const TUrlParts proxy = SplitUrl(r.Proxy);
        t.ProxyShown = proxy.Shown.toUtf8();
        set(CURLOPT_PROXY, proxy.Wire.constData());
        set(CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
        // Every address goes through it: which ones do not was decided with the request.
        set(CURLOPT_NOPROXY, "");
        set(CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        const QString user = !r.ProxyUser.isEmpty() ? r.ProxyUser : proxy.User;
        const QString pass = !r.ProxyUser.isEmpty() ? r.ProxyPass : proxy.Pass;
        if (!user.isEmpty()) {
            set(CURLOPT_PROXYUSERNAME, user.toUtf8().constData());
            set(CURLOPT_PROXYPASSWORD, pass.toUtf8().constData());
        }
    }
    // A name lookup given up at the total bound must not hold the thread: without this
    // libcurl joins its resolver thread, which the system's resolver may keep for 10 s
    // and more. The thread is left to end by itself instead.
    set(CURLOPT_QUICK_EXIT, 1L);
    // TLS sessions outlive the batch, for a connection that the server has closed since.
    set(CURLOPT_SHARE, session.Share);

    // The loop times the TCP connect itself, from the moment the socket opens, so that
    // neither the name lookup nor the TLS handshake counts in it (the handshake is a wait
    // for data), and it ends the whole download at its total bound. libcurl's own connect
    // time-out, which would count the lookup, is only a backstop beyond that bound.
    set(CURLOPT_CONNECTTIMEOUT_MS, long(t.TotalMs) + 1000L);
    // Basic credentials with the first request; with Basic as the only scheme there is no
    // second attempt after a refusal, which keeps within "at most one repeated attempt".
    set(CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    // Redirects are followed by the loop, hop by hop, to decide on the credentials for each.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_FAILONERROR, 1L);
    // Compressed answers are decoded; the request says which encodings are understood.
    set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    t.Peer = std::make_shared<TPeerCheck>();
    const bool ownConnection = !r.Pin.isEmpty() || !r.ClientCert.isEmpty();
    if (!r.Pin.isEmpty()) {
        if (!PinPoprawny(r.Pin))
            return QStringLiteral("Zapisany odcisk klucza serwera (Pin) jest niepoprawny: %1").arg(r.Pin);
        if (!session.Ca)
            return QStringLiteral("Zaufanie do certyfikatu serwera (Pin) wymaga biblioteki TLS OpenSSL");
        t.Peer->PinDigest = QByteArray::fromBase64(r.Pin.mid(8).toLatin1());
        // libcurl's own check as well: a certificate an authority vouches for must also have
        // the pinned key.
        set(CURLOPT_PINNEDPUBLICKEY, r.Pin.toLatin1().constData());
    }
    if (!r.ClientCert.isEmpty()) {
        // The client reads it at every new connection, inside the loop: only a regular file, so that a
        // FIFO or a device there cannot hold the whole batch.
        if (!QFileInfo(r.ClientCert).isFile()) {
            t.Fault = TFetchFault::ClientCert;
            return QStringLiteral("Client certificate %1: no regular file there").arg(r.ClientCert);
        }
        const bool p12 = r.ClientCert.endsWith(QLatin1String(".p12"), Qt::CaseInsensitive)
                         || r.ClientCert.endsWith(QLatin1String(".pfx"), Qt::CaseInsensitive);
        const QByteArray path = QFile::encodeName(r.ClientCert);
        set(CURLOPT_SSLCERT, path.constData());
        set(CURLOPT_SSLCERTTYPE, p12 ? "P12" : "PEM");
        if (!p12) {
            set(CURLOPT_SSLKEY, path.constData());
            set(CURLOPT_SSLKEYTYPE, "PEM");
        }
        set(CURLOPT_KEYPASSWD, r.ClientCertPass.toUtf8().constData());
    }
    if (ownConnection) {
        // A connection or TLS session verified against a pin or made with a client
        // certificate serves no other download.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (session.Ca && rc == CURLE_OK) {
        set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        set(CURLOPT_SSL_CTX_DATA, &t);
    }
    if (session.Ca && rc == CURLE_OK) {
        // The authorities come from the one store alone: the client loads none itself.
        t.CaStore = stores.Stores.value(r.CAFile);
        if (!t.CaStore)
            return stores.Errors.value(r.CAFile, QStringLiteral("Cannot make a certificate store"));
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        // The client's own cache of a store per multi handle would hand the first store it
        // met to every later connection, whatever that connection's download trusts.
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        if (r.CAFile != session.SharedCaFile) {
            // A batch that trusts two sets of authorities: a connection or TLS session
            // checked against one set must not serve a download that trusts the other.
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
            set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
        }
    } else if (!r.CAFile.isEmpty() && rc == CURLE_OK) {
        if (const QString error = stores.Errors.value(r.CAFile); !error.isEmpty())
            return error;
        auto it = bundles.find(r.CAFile);
        if (it == bundles.end())
            it = bundles.insert(r.CAFile, LoadCaBundle(r.CAFile, stores.Files.value(r.CAFile), session.SystemCaFile,
                                                        session.SystemCaDir));
        if (!it->Error.isEmpty())
            return it->Error;
        if (!it->File.isEmpty()) {
            set(CURLOPT_CAINFO, it->File.constData());
        } else {
            // Copied by the library: the bundle may go before the transfer ends.
            curl_blob blob{const_cast<char*>(it->Pem.constData()), size_t(it->Pem.size()), CURL_BLOB_COPY};
            set(CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    set(CURLOPT_BUFFERSIZE, kBufferSize);
    set(CURLOPT_WRITEFUNCTION, OnBody);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_HEADERFUNCTION, OnHeader);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_SOCKOPTFUNCTION, OnSocket);
    set(CURLOPT_SOCKOPTDATA, &t);
    set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, &t.Sockets);
    set(CURLOPT_PREREQFUNCTION, OnRequest);
    set(CURLOPT_PREREQDATA, &t);
    if (rc != CURLE_OK)
        return QStringLiteral("Cannot set up the HTTP client: %1").arg(CurlText(rc));
    // A log kept from the last download: only what is new, with the overlap, as the server
    // stores it (a compressed part could not be joined to the kept bytes).
    t.Identity = session.Identity;
    if (const QString error = ApplyRange(t); !error.isEmpty())
        return error;
    return StartHop(t, t.Url.Wire, t.HasCredentials);
}

// Hands the transfer's handle to the multi handle; the error text, empty when it runs.
QString Join(TTransfer& t, CURLM* multi)
{
    if (curl_multi_add_handle(multi, t.Easy) != CURLM_OK)
        return QStringLiteral("Cannot start the HTTP client");
    t.Multi = multi;
    return QString();
}

// The same download again, for what the receiver asks now (the rest of the log, or all of
// it), from the address as asked.
void Restart(TTransfer& t, CURLM* multi)
{
    QString error = ApplyRange(t);
    if (error.isEmpty()) {
        t.Hop = 0;
        t.Current = t.First;
        error = StartHop(t, t.Url.Wire, t.HasCredentials);
    }
    if (error.isEmpty())
        error = Join(t, multi);
    t.Message = error;
}

// What the receiver made of an answer that ended: the result, another request, or the failure.
void Settle(TTransfer& t, TLogReceiver::Next next, const QString& failure, CURLM* multi)
{
    switch (next) {
    case TLogReceiver::Next::Done:
        t.Result = t.Receiver.Result();
        t.Message.clear();
        t.Done = true;
        return;
    case TLogReceiver::Next::AskRange:
    case TLogReceiver::Next::AskWhole:
        Restart(t, multi);
        return;
    case TLogReceiver::Next::Failed:
        t.Message = failure.isEmpty() ? QStringLiteral("No answer") : failure;
        return;
    }
}

// What kind of failure a hop's end is, and its text: the client's, or ours where the client's
// would not say what matters (a changed key, a failing proxy).
void Classify(TTransfer& t, CURLcode code, long status, QString& failure)
{
    long connectCode = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const TPeerCheck& peer = *t.Peer;
    const bool proxy = !t.ProxyShown.isEmpty();
    const QString proxyName = QString::fromUtf8(t.ProxyShown);
    if (code == CURLE_OK) {
        if (status < 200 || status > 299)
            t.Fault = TFetchFault::Http;
        return;
    }
    if (proxy && connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
        t.Fault = TFetchFault::Proxy;
        failure = connectCode == 407 ? QStringLiteral("Proxy %1 refused its login (407)").arg(proxyName)
                                     : QStringLiteral("Proxy %1 answered %2 to CONNECT").arg(proxyName).arg(connectCode);
        return;
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        t.Fault = TFetchFault::Proxy;
        failure = QStringLiteral("Proxy %1: %2").arg(proxyName, failure);
        return;
    case CURLE_COULDNT_RESOLVE_HOST:
        t.Fault = TFetchFault::NameLookup;
        return;
    case CURLE_COULDNT_CONNECT:
        // Through a proxy, the only connection made is the one to it.
        t.Fault = proxy ? TFetchFault::Proxy : TFetchFault::Refused;
        if (proxy)
            failure = QStringLiteral("Proxy %1: %2").arg(proxyName, failure);
        return;
    case CURLE_OPERATION_TIMEDOUT:
        t.Fault = TFetchFault::Timeout;
        return;
    case CURLE_HTTP_RETURNED_ERROR:
        // A proxy's 407 to a plain request ends here as well: the client fails on every status.
        if (proxy && status == 407) {
            t.Fault = TFetchFault::Proxy;
            failure = QStringLiteral("Proxy %1 refused its login (407)").arg(proxyName);
            return;
        }
        t.Fault = TFetchFault::Http;
        return;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
        t.Fault = t.Request.ClientCert.isEmpty() ? TFetchFault::Other : TFetchFault::ClientCert;
        return;
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_PEER_FAILED_VERIFICATION:
        if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || peer.PinMismatch) {
            t.Fault = TFetchFault::PinMismatch;
            const QString now = PinKlucza(peer.PeerCert);
            failure = QStringLiteral("The server's certificate has changed: its key %1 is not the trusted %2; "
                                     "nothing was sent")
                          .arg(now.isEmpty() ? QStringLiteral("?") : now, t.Request.Pin);
        } else {
            t.Fault = BrakZaufanegoWystawcy(peer.VerifyError) ? TFetchFault::Untrusted : TFetchFault::Certificate;
        }
        return;
    default:
        t.Fault = TFetchFault::Other;
        return;
    }
}

// The loop ends a hop itself (its time is up, it waits too long): what came of it counts.
void Cut(TTransfer& t, const QString& message, CURLM* multi, bool mayGoOn)
{
    // Through a proxy, a connection that never came up is the proxy's.
    t.Fault = !t.ProxyShown.isEmpty() && !t.TcpConnected ? TFetchFault::Proxy : TFetchFault::Timeout;
    t.Detach();
    Settle(t, t.Receiver.AnswerEnded(false, mayGoOn), message, multi);
}

bool IsRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A hop has ended: the download's result, a failure, another request of it, or the next hop
// of a redirect. mayGoOn: there is time for another request.
void HopEnded(TTransfer& t, CURLcode code, CURLM* multi, bool mayGoOn)
{
    long status = 0;
    curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || !IsRedirect(status)) {
        QString failure;
        t.Status = int(status);
        if (code != CURLE_OK) {
            const QString detail = QString::fromUtf8(t.ErrorBuffer).trimmed();
            failure = detail.isEmpty() ? CurlText(code) : detail;
        } else if (status < 200 || status > 299) {
            failure = QStringLiteral("The server answered %1 instead of the file").arg(status);
        }
        t.Fault = TFetchFault::None;
        Classify(t, code, status, failure);
        const bool whole = code == CURLE_OK && status >= 200 && status <= 299;
        Settle(t, t.Receiver.AnswerEnded(whole, mayGoOn), failure, multi);
        return;
    }
    char* location = nullptr;
    curl_easy_getinfo(t.Easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) {
        t.Message = QStringLiteral("The server answered %1 without a redirect target").arg(status);
        return;
    }
    if (t.Hop >= kMaxRedirects) {
        t.Message = QStringLiteral("Maximum (%1) redirects followed").arg(kMaxRedirects);
        return;
    }
    const THop hop = NextHop(t.First, t.Current, QByteArray(location));
    if (!hop.Refusal.isEmpty()) {
        t.Message = hop.Refusal;
        return;
    }
    ++t.Hop;
    t.Current = hop.Origin;
    t.Message = StartHop(t, hop.Url, t.HasCredentials && hop.Credentials);
    if (t.Message.isEmpty())
        t.Message = Join(t, multi);
}

QString WholeSeconds(int ms)
{
    return QString::number(ms / 1000);
}

// Runs until every transfer has its result: done, failed, silent for its read time-out,
// over its total bound, or cancelled.
void RunLoop(CURLM* multi, std::vector<std::unique_ptr<TTransfer>>& transfers, TRunControl& control)
{
    auto active = [&] {
        return std::any_of(transfers.begin(), transfers.end(), [](const auto& t) { return t->Multi != nullptr; });
    };
    std::vector<std::pair<TTransfer*, CURLcode>> ended;
    while (active()) {
        if (control.Cancelled()) {
            for (auto& t : transfers) {
                if (t->Multi) {
                    t->Fail(QStringLiteral("Interrupted: the program is closing"));
                    t->Cancelled = true;
                }
            }
            return;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            for (auto& t : transfers)
                if (t->Multi)
                    t->Fail(QString::fromUtf8(curl_multi_strerror(mc)));
            return;
        }
        ended.clear();
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            TTransfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            ended.emplace_back(t, m->data.result);
        }
        for (auto [t, code] : ended) {
            t->Detach();
            if (!t->Unexpected)
                HopEnded(*t, code, multi, Clock::now() < t->Deadline && !control.Cancelled());
        }

        const auto now = Clock::now();
        auto wait = milliseconds(kPollSliceMs);
        auto waitUntil = [&](Clock::time_point deadline) {
            wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - now));
        };
        for (auto& t : transfers) {
            if (!t->Multi)
                continue;
            if (now >= t->Deadline) {
                const bool lookup = !t->SocketOpened && !t->RequestSent && t->Current.Valid
                                    && !IsAddressLiteral(t->Current.Host);
                // What came of the log so far is kept (TLogReceiver).
                Cut(*t,
                    lookup ? QStringLiteral("Could not resolve host %1: no answer within %2 s")
                                 .arg(t->Current.Host, WholeSeconds(t->TotalMs))
                           : QStringLiteral("Download took longer than %1 s").arg(WholeSeconds(t->TotalMs)),
                    multi, false);
                continue;
            }
            waitUntil(t->Deadline);
            if (!t->TcpConnected) {
                if (TcpUp(*t)) {
                    t->TcpConnected = true;
                    t->LastData = now;
                } else {
                    if (t->SocketOpened) {
                        const auto limit = t->SocketOpenedAt + t->ConnectTimeout;
                        if (now >= limit) {
                            Cut(*t, QStringLiteral("Connection timed out after %1 ms").arg(t->ConnectTimeout.count()),
                                multi, !control.Cancelled());
                            continue;
                        }
                        waitUntil(limit);
                    }
                    continue;
                }
            }
            const auto deadline = t->LastData + t->ReadTimeout;
            if (now >= deadline) {
                Cut(*t,
                    t->RequestSent
                        ? QStringLiteral("Read timed out: no data for %1 ms").arg(t->ReadTimeout.count())
                        : QStringLiteral("TLS handshake timed out: no answer for %1 ms").arg(t->ReadTimeout.count()),
                    multi, !control.Cancelled());
                continue;
            }
            waitUntil(deadline);
        }
        if (active())
            curl_multi_poll(multi, nullptr, 0, int(std::max<qint64>(wait.count(), 0)), nullptr);
    }
}

}  // namespace

void TRunControl::Cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (wake_)
        wake_();
}

void TRunControl::SetWaker(std::function<void()> wake)
{
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void TRunControl::Attach(void* multi)
{
    std::lock_guard lock(mutex_);
    multi_ = multi;
}

void TRunControl::Detach()
{
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
}

TTransferSession::TTransferSession(qsizetype maxBody, qsizetype overlap)
    : state_(std::make_unique<TState>(maxBody, overlap))
{
    EnsureCurl();
    // The client's own defaults for the system's authorities.
    if (CURL* probe = curl_easy_init()) {
        char* file = nullptr;
        char* dir = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
        state_->SystemCaFile = file ? QFile::decodeName(file) : QString();
        state_->SystemCaDir = dir ? QFile::decodeName(dir) : QString();
        curl_easy_cleanup(probe);
    }
    if (TCaStore::Usable())
        state_->Ca = std::make_unique<TCaStore>(state_->SystemCaFile, state_->SystemCaDir);
}

TTransferSession::~TTransferSession() = default;

std::vector<TFetchResult> RunTransfers(TTransferSession& session, const std::vector<TFetchRequest>& requests,
                                       TRunControl& control)
{
    EnsureCurl();
    const auto started = Clock::now();
    TTransferSession::TState& s = session.State();
    std::vector<TFetchResult> results(requests.size());
    std::vector<std::unique_ptr<TTransfer>> transfers;
    transfers.reserve(requests.size());
    QHash<QString, TCaBundle> bundles;

    // Logs kept for keys that this batch does not name are let go (a server taken off the
    // list, say); a key named twice keeps its log for the first request only.
    QStringList keys;
    for (const TFetchRequest& r : requests)
        if (!r.Key.isEmpty())
            keys << r.Key;
    if (!keys.isEmpty())
        s.Kept.KeepOnly(keys);

    // The extra CA files, each read on a thread of its own while this one waits no longer
    // than the downloads that need it may take: a file that does not answer (a hung network
    // mount) fails those downloads at their bound, and a cancel ends the wait at once.
    TBatchStores stores;
    {
        struct Read {
            std::unique_ptr<TBoundedRead> File;
            int BoundMs = 0;
        };
        std::map<QString, Read> reads;
        for (const TFetchRequest& r : requests) {
            if (r.CAFile.isEmpty())
                continue;
            Read& read = reads[r.CAFile];
            if (!read.File)
                read.File = std::make_unique<TBoundedRead>(r.CAFile);
            read.BoundMs = std::max(read.BoundMs, TotalBound(r));
        }
        for (auto& [path, read] : reads) {
            const TFileRead file = read.File->Wait(started + milliseconds(read.BoundMs), control);
            if (const QString error = CaFileError(path, file, read.BoundMs / 1000); !error.isEmpty())
                stores.Errors.insert(path, error);
            stores.Files.insert(path, file);
        }
    }
    QStringList caFiles;
    if (s.Ca) {
        s.Ca->BeginBatch();
        // A changed CA file shows here, before any connection is taken from the kept ones.
        for (const TFetchRequest& r : requests) {
            caFiles << r.CAFile;
            if (stores.Stores.contains(r.CAFile) || stores.Errors.contains(r.CAFile))
                continue;
            QString error;
            if (void* store = s.Ca->Store(r.CAFile, stores.Files.value(r.CAFile), &error))
                stores.Stores.insert(r.CAFile, store);
            else
                stores.Errors.insert(r.CAFile, error);
        }
    }
    s.SharedCaFile = requests.empty() ? QString() : requests.front().CAFile;
    const bool ready = s.Prepare(caFiles);

    struct Attached {
        TRunControl& Control;
        ~Attached() { Control.Detach(); }
    } attached{control};
    if (ready)
        control.Attach(s.Multi);

    QStringList seen;
    for (const TFetchRequest& r : requests) {
        const bool firstOfKey = !r.Key.isEmpty() && !seen.contains(r.Key);
        if (firstOfKey)
            seen << r.Key;
        transfers.push_back(std::make_unique<TTransfer>(r, s.MaxBody, s.Sockets, firstOfKey ? &s.Kept : nullptr));
        TTransfer& t = *transfers.back();
        t.Deadline = started + milliseconds(TotalBound(r));
        if (!ready) {
            t.Url = SplitUrl(r.Url);
            t.Message = QStringLiteral("Cannot start the HTTP client");
            continue;
        }
        t.Message = SetUp(t, s, stores, bundles);
        if (t.Message.isEmpty())
            t.Message = Join(t, s.Multi);
    }

    if (ready)
        RunLoop(s.Multi, transfers, control);

    for (size_t i = 0; i < transfers.size(); ++i) {
        TTransfer& t = *transfers[i];
        if (t.Unexpected)
            std::rethrow_exception(t.Unexpected);
        if (!t.Message.isEmpty() || !t.Done) {
            if (!t.Cancelled && t.Receiver.CatchingUp()) {
                // The log came in part: how far it got, not what ended it.
                results[i] = TFetchResult::Failure(ErrorText(t.Url, t.Receiver.Progress()));
                results[i].CatchingUp = true;
                continue;
            }
            results[i] = TFetchResult::Failure(ErrorText(t.Url, t.Message.isEmpty() ? QStringLiteral("No answer") : t.Message));
            results[i].Fault = t.Fault == TFetchFault::None ? TFetchFault::Other : t.Fault;
            results[i].HttpStatus = t.Status;
            if (t.Peer && (t.Fault == TFetchFault::Untrusted || t.Fault == TFetchFault::Certificate
                           || t.Fault == TFetchFault::PinMismatch))
                results[i].PeerCert = t.Peer->PeerCert;
            continue;
        }
        results[i] = std::move(t.Result);
    }
    return results;
}

std::vector<TFetchResult> RunTransfers(const std::vector<TFetchRequest>& requests, qsizetype maxBody,
                                       TRunControl& control)
{
    TTransferSession session(maxBody, 1);
    return RunTransfers(session, requests, control);
}
