#include "HttpGet.h"

#include "Ansi.h"

#include <QFile>
#include <QHash>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <exception>
#include <memory>
#include <unordered_map>

#include <sys/socket.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0; SLCC1";
constexpr long kMaxRedirects = 15;
constexpr long kBufferSize = 256 * 1024;
constexpr int kPollSliceMs = 100;
constexpr int kDefaultTimeout = 300;

void EnsureCurl()
{
    struct Global {
        Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
        ~Global() { curl_global_cleanup(); }
    };
    static Global global;
}

// ---------------------------------------------------------------------------------------
// Lines are decoded while the body streams in, so no copy of the raw body is kept and the
// work overlaps the transfer. Most log lines are plain ASCII: those go through Qt's
// vectorised Latin-1 widening, which gives the same code units as the code page; a line
// with a byte above 0x7F takes the code page table.

enum : unsigned { kHigh = 1, kNul = 2 };

// Index of the next CR or LF at or after `i` (or `size`); *flags collects kHigh for a byte
// above 0x7F and kNul for a NUL on the way.
qsizetype FindBreak(const char* data, qsizetype i, qsizetype size, unsigned* flags)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned breaks = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
        const unsigned hi = unsigned(_mm_movemask_epi8(v));
        const unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        const unsigned before = breaks ? (1u << __builtin_ctz(breaks)) - 1 : 0xFFFFu;
        if (hi & before)
            *flags |= kHigh;
        if (nul & before)
            *flags |= kNul;
        if (breaks)
            return i + __builtin_ctz(breaks);
        i += 16;
    }
#endif
    for (; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b == '\r' || b == '\n')
            return i;
        if (b >= 0x80)
            *flags |= kHigh;
        else if (b == 0)
            *flags |= kNul;
    }
    return size;
}

// Turns a byte stream into lines: Windows-1250, split at CR LF, CR and LF, no empty line
// for a final break, the text ending at its first NUL. Past `limit` bytes only the newest
// `limit` count, from the first line break in them on: a line is kept when it starts after
// the first (total - limit) bytes. Lines that fall out of that window are released as the
// stream goes, and a line too long to ever be kept is not collected at all.
class TLineSink {
public:
    explicit TLineSink(qint64 limit) : limit_(std::max<qint64>(limit, 1)) {}

    void Reset()
    {
        *this = TLineSink(limit_);
    }

    void Feed(const char* p, qsizetype n)
    {
        const qint64 base = total_;
        total_ += n;
        qsizetype i = 0;
        if (pendingCr_ && n > 0) {
            pendingCr_ = false;
            if (p[0] == '\n')
                i = 1;  // the second half of a CR LF cut by the chunk boundary
        }
        while (i < n) {
            unsigned flags = 0;
            const qsizetype end = FindBreak(p, i, n, &flags);
            if (end == n) {
                Carry(p + i, n - i, flags, base + i);
                break;
            }
            if (carrying_) {
                Carry(p + i, end - i, flags, base + i);
                EmitCarry();
            } else {
                Emit(p + i, end - i, flags, base + i);
            }
            if (p[end] == '\n') {
                i = end + 1;
            } else if (end + 1 < n) {
                i = end + (p[end + 1] == '\n' ? 2 : 1);
            } else {
                pendingCr_ = true;
                i = n;
            }
        }
        DropOld();
    }

    QStringList Finish()
    {
        if (carrying_)
            EmitCarry();
        DropOld();
        // The text ends at the first NUL among the kept lines.
        const auto nul = std::lower_bound(nulLines_.begin(), nulLines_.end(), dropped_);
        if (nul != nulLines_.end()) {
            const qsizetype at = qsizetype(*nul - dropped_);
            QString& line = lines_[at];
            line.truncate(line.indexOf(QChar(0)));
            // A NUL that opens a line ends the text right after the break before it.
            lines_.erase(lines_.begin() + (line.isEmpty() ? at : at + 1), lines_.end());
        }
        QStringList out = std::move(lines_);
        Reset();
        return out;
    }

private:
    void Emit(const char* p, qsizetype len, unsigned flags, qint64 start)
    {
        if (flags & kNul)
            nulLines_.push_back(dropped_ + lines_.size());
        lines_.append((flags & kHigh) ? AnsiDecode(p, len) : QString::fromLatin1(p, len));
        starts_.push_back(start);
    }

    void Carry(const char* p, qsizetype len, unsigned flags, qint64 start)
    {
        if (!carrying_) {
            carrying_ = true;
            carryStart_ = start;
            carryFlags_ = 0;
            carryTooLong_ = false;
        }
        carryFlags_ |= flags;
        if (carryTooLong_)
            return;
        if (carry_.size() + len >= limit_) {
            // It starts at least `limit` bytes before the end: it can never be kept.
            carryTooLong_ = true;
            carry_ = QByteArray();
            return;
        }
        carry_.append(p, len);
    }

    void EmitCarry()
    {
        if (!carryTooLong_)
            Emit(carry_.constData(), carry_.size(), carryFlags_, carryStart_);
        carry_.clear();
        carrying_ = false;
    }

    void DropOld()
    {
        if (total_ <= limit_)
            return;
        const qint64 cut = total_ - limit_;
        qsizetype n = 0;
        while (n < qsizetype(starts_.size()) && starts_[size_t(n)] <= cut)
            ++n;
        if (n == 0)
            return;
        lines_.erase(lines_.begin(), lines_.begin() + n);
        starts_.erase(starts_.begin(), starts_.begin() + n);
        dropped_ += n;
    }

    qint64 limit_;
    qint64 total_ = 0;
    QStringList lines_;
    std::deque<qint64> starts_;      // byte offset of each line in lines_
    qint64 dropped_ = 0;             // lines released from the front so far
    std::vector<qint64> nulLines_;   // numbers (counting dropped ones) of lines with a NUL
    bool pendingCr_ = false;
    bool carrying_ = false;          // a line is open across chunks
    QByteArray carry_;
    unsigned carryFlags_ = 0;
    qint64 carryStart_ = 0;
    bool carryTooLong_ = false;
};

// ---------------------------------------------------------------------------------------
// Error texts never carry credentials: the user-info part of the URL is masked, and its
// pieces are masked in the client's message too (a malformed one can end up read as a
// host name).

QString MaskUrl(const QString& url, QStringList* secrets)
{
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = url.size();
    for (QChar c : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = url.indexOf(c, start);
        if (at >= 0)
            end = std::min(end, at);
    }
    const qsizetype at = end > start ? url.lastIndexOf(QLatin1Char('@'), end - 1) : -1;
    if (at < start)
        return url;
    const QString info = url.mid(start, at - start);
    const qsizetype colon = info.indexOf(QLatin1Char(':'));
    for (const QString& s : {info, info.left(colon < 0 ? info.size() : colon), colon < 0 ? QString() : info.mid(colon + 1)}) {
        if (s.isEmpty())
            continue;
        *secrets << s << QString::fromUtf8(QByteArray::fromPercentEncoding(s.toUtf8()));
    }
    return url.left(start) + QStringLiteral("***") + url.mid(at);
}

QString ErrorText(const QString& url, const QString& message)
{
    QStringList secrets;
    const QString shown = MaskUrl(url, &secrets);
    std::sort(secrets.begin(), secrets.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QString msg = message;
    for (const QString& s : secrets)
        if (!s.isEmpty())
            msg.replace(s, QStringLiteral("***"));
    msg.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("Błąd: ") + shown + QStringLiteral(" -> ") + msg.trimmed();
}

// libcurl takes the URL as bytes; blanks, control characters and non-ASCII characters
// are sent percent-encoded (UTF-8), as a browser does. Everything else stays as written.
QByteArray WireUrl(const QString& url)
{
    const QByteArray utf8 = url.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7F) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// The system's trusted authorities plus the extra ones: libcurl's CA file option replaces
// the default store, so both go in as one in-memory bundle.
struct TCaBundle {
    QByteArray Pem;
    QString Error;
};

TCaBundle LoadCaBundle(const QString& extraPath, CURL* anyHandle)
{
    QFile extra(extraPath);
    if (!extra.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("Cannot read the CA file %1").arg(extraPath)};
    const QByteArray extraPem = extra.readAll();
    if (!extraPem.contains("-----BEGIN CERTIFICATE-----"))
        return {{}, QStringLiteral("No certificate in the CA file %1").arg(extraPath)};

    QByteArray pem;
    char* defaultPath = nullptr;
    if (curl_easy_getinfo(anyHandle, CURLINFO_CAINFO, &defaultPath) == CURLE_OK && defaultPath) {
        QFile system(QFile::decodeName(defaultPath));
        if (system.open(QIODevice::ReadOnly))
            pem = system.readAll();
    }
    if (!pem.isEmpty() && !pem.endsWith('\n'))
        pem += '\n';
    pem += extraPem;
    return {pem, {}};
}

// ---------------------------------------------------------------------------------------
// One download inside the transfer loop.

struct TTransfer;

// The batch's sockets and the transfer that opened each: the loop times a TCP connect by
// them. It outlives the loop, as the connections that libcurl keeps are closed last.
struct TSockets {
    std::unordered_map<curl_socket_t, TTransfer*> Owner;
};

struct TTransfer {
    TTransfer(const TFetchRequest& request, qsizetype maxBody, TSockets& sockets)
        : Request(request), Sockets(sockets), Lines(maxBody)
    {
    }
    ~TTransfer()
    {
        if (Easy) {
            if (Multi)
                curl_multi_remove_handle(Multi, Easy);
            curl_easy_cleanup(Easy);
        }
        for (auto& entry : Sockets.Owner)
            if (entry.second == this)
                entry.second = nullptr;
    }
    TTransfer(const TTransfer&) = delete;
    TTransfer& operator=(const TTransfer&) = delete;

    void Detach()
    {
        if (Multi)
            curl_multi_remove_handle(Multi, Easy);
        Multi = nullptr;
    }

    const TFetchRequest& Request;
    TSockets& Sockets;
    QByteArray Url;          // as sent
    CURL* Easy = nullptr;
    CURLM* Multi = nullptr;  // set while the handle is in the loop
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    TLineSink Lines;
    Clock::time_point Started{};
    Clock::time_point LastData{};
    std::chrono::milliseconds ConnectTimeout{};
    std::chrono::milliseconds ReadTimeout{};
    bool TcpConnected = false;  // the first connection's TCP handshake is done
    bool RequestSent = false;   // a connection (TLS included) has carried a request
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
        t->Lines.Feed(data, qsizetype(n));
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
    // A new status line starts a new response (after a redirect): its body alone counts.
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
        t->Lines.Reset();
    return n;
}

int OnConnected(void* user, char*, char*, int, int)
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
    try {
        t->Sockets.Owner[fd] = t;
    } catch (...) {
        t->Unexpected = std::current_exception();
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* user, curl_socket_t fd)
{
    static_cast<TSockets*>(user)->Owner.erase(fd);
    return ::close(fd);
}

// Whether one of the transfer's sockets has finished its TCP handshake. (libcurl's own
// connect time only comes after the TLS handshake.)
bool TcpUp(const TTransfer& t)
{
    for (const auto& [fd, owner] : t.Sockets.Owner) {
        if (owner != &t)
            continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            return true;
    }
    return false;
}

int EffectiveTimeout(int timeoutSrv)
{
    return timeoutSrv >= 1 ? timeoutSrv : kDefaultTimeout;
}

bool IsHttps(const QByteArray& url)
{
    return url.trimmed().toLower().startsWith("https://");
}

// Sets up the client as the fetcher does for every download. Returns the failure, if any.
QString SetUp(TTransfer& t, QHash<QString, TCaBundle>& bundles)
{
    t.Easy = curl_easy_init();
    if (!t.Easy)
        return QStringLiteral("Cannot start the HTTP client");
    CURL* e = t.Easy;
    const TFetchRequest& r = t.Request;
    const int timeout = EffectiveTimeout(r.TimeoutSrv);
    t.ConnectTimeout = std::chrono::milliseconds(timeout);
    t.ReadTimeout = std::chrono::milliseconds(2 * qint64(timeout));

    t.Url = WireUrl(r.Url);
    const QByteArray& url = t.Url;
    // Every option must take: an old library that ignored, say, the redirect protocols
    // would quietly weaken the transfer.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PRIVATE, &t);
    set(CURLOPT_ERRORBUFFER, t.ErrorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, url.constData());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_PROXY, "");

    // libcurl's connect time-out also covers the TLS handshake, which over a slow line can
    // well take longer than a TCP connect may. So the loop times the TCP connect itself
    // (TimeoutSrv) and treats the handshake as a wait for data (2 × TimeoutSrv); this is
    // only the outer bound behind both.
    set(CURLOPT_CONNECTTIMEOUT_MS, long(3 * qint64(timeout) + 1000));
    // Basic credentials with the first request; with Basic as the only scheme there is no
    // second attempt after a refusal, which keeps within "at most one repeated attempt".
    set(CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    if (!r.User.isEmpty()) {
        set(CURLOPT_USERNAME, r.User.toUtf8().constData());
        set(CURLOPT_PASSWORD, r.Pass.toUtf8().constData());
    }
    // Redirects: credentials stay with the first host, port and scheme (libcurl's rule while
    // CURLOPT_UNRESTRICTED_AUTH is off); from https only to https.
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_FAILONERROR, 1L);

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.CAFile.isEmpty()) {
        auto it = bundles.find(r.CAFile);
        if (it == bundles.end())
            it = bundles.insert(r.CAFile, LoadCaBundle(r.CAFile, e));
        if (!it->Error.isEmpty())
            return it->Error;
        // Copied by the library: the bundle may go before the transfer ends.
        curl_blob blob{const_cast<char*>(it->Pem.constData()), size_t(it->Pem.size()), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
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
    set(CURLOPT_PREREQFUNCTION, OnConnected);
    set(CURLOPT_PREREQDATA, &t);
    if (rc != CURLE_OK)
        return QStringLiteral("Cannot set up the HTTP client: %1").arg(QString::fromUtf8(curl_easy_strerror(rc)));
    return {};
}

QString ClientMessage(TTransfer& t, CURLcode code)
{
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400)
            return QStringLiteral("The requested URL returned error: %1").arg(status);
        return {};
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        // A redirect to a scheme this transfer may not follow (from https to http, say):
        // the address it was sent to is then the effective one.
        long redirects = 0;
        char* target = nullptr;
        curl_easy_getinfo(t.Easy, CURLINFO_REDIRECT_COUNT, &redirects);
        curl_easy_getinfo(t.Easy, CURLINFO_EFFECTIVE_URL, &target);
        if (redirects > 0 && target) {
            auto scheme = [](const QByteArray& url) { return QString::fromLatin1(url.left(url.indexOf("://")).toLower()); };
            return QStringLiteral("Redirect from %1 to %2 refused").arg(scheme(t.Url), scheme(QByteArray(target)));
        }
    }
    const QString detail = QString::fromUtf8(t.ErrorBuffer).trimmed();
    return detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : detail;
}

struct TMulti {
    TMulti() : Handle(curl_multi_init()) {}
    ~TMulti() { curl_multi_cleanup(Handle); }
    TMulti(const TMulti&) = delete;
    TMulti& operator=(const TMulti&) = delete;
    CURLM* Handle;
};

// Runs until every transfer has ended or has been silent for its read time-out.
void RunLoop(CURLM* multi, std::vector<std::unique_ptr<TTransfer>>& transfers)
{
    auto active = [&] {
        return std::any_of(transfers.begin(), transfers.end(), [](const auto& t) { return t->Multi != nullptr; });
    };
    while (active()) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            for (auto& t : transfers)
                if (t->Multi) {
                    t->Detach();
                    t->Message = QString::fromUtf8(curl_multi_strerror(mc));
                }
            return;
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            TTransfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = m->data.result;
            t->Detach();
            if (!t->Unexpected)
                t->Message = ClientMessage(*t, code);
        }

        const auto now = Clock::now();
        auto wait = std::chrono::milliseconds(kPollSliceMs);
        auto waitUntil = [&](Clock::time_point deadline) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        };
        for (auto& t : transfers) {
            if (!t->Multi)
                continue;
            if (!t->TcpConnected) {
                if (TcpUp(*t)) {
                    t->TcpConnected = true;
                    t->LastData = now;
                } else if (now >= t->Started + t->ConnectTimeout) {
                    t->Detach();
                    t->Message = QStringLiteral("Connection timed out after %1 ms").arg(t->ConnectTimeout.count());
                    continue;
                } else {
                    waitUntil(t->Started + t->ConnectTimeout);
                    continue;
                }
            }
            const auto deadline = t->LastData + t->ReadTimeout;
            if (now >= deadline) {
                t->Detach();
                t->Message = t->RequestSent
                    ? QStringLiteral("Read timed out: no data for %1 ms").arg(t->ReadTimeout.count())
                    : QStringLiteral("TLS handshake timed out: no answer for %1 ms").arg(t->ReadTimeout.count());
                continue;
            }
            waitUntil(deadline);
        }
        if (active())
            curl_multi_poll(multi, nullptr, 0, int(wait.count()), nullptr);
    }
}

}  // namespace

QStringList DecodeLines(const char* data, qsizetype size)
{
    TLineSink sink(std::numeric_limits<qint64>::max());
    sink.Feed(data, size);
    return sink.Finish();
}

std::vector<TFetchResult> THttpBatch::FetchAll(const std::vector<TFetchRequest>& requests)
{
    EnsureCurl();
    std::vector<TFetchResult> results(requests.size());
    TSockets sockets;  // outlives the multi handle, which closes the connections it kept
    TMulti multi;      // outlives the transfers, which leave it in their destructors
    std::vector<std::unique_ptr<TTransfer>> transfers;
    transfers.reserve(requests.size());
    QHash<QString, TCaBundle> bundles;

    for (const TFetchRequest& r : requests) {
        transfers.push_back(std::make_unique<TTransfer>(r, MaxBody, sockets));
        TTransfer& t = *transfers.back();
        t.Message = SetUp(t, bundles);
        if (!multi.Handle && t.Message.isEmpty())
            t.Message = QStringLiteral("Cannot start the HTTP client");
        if (!t.Message.isEmpty())
            continue;
        Stamp(&t);
        t.Started = t.LastData;
        if (curl_multi_add_handle(multi.Handle, t.Easy) != CURLM_OK) {
            t.Message = QStringLiteral("Cannot start the HTTP client");
            continue;
        }
        t.Multi = multi.Handle;
    }

    RunLoop(multi.Handle, transfers);

    for (size_t i = 0; i < transfers.size(); ++i) {
        TTransfer& t = *transfers[i];
        if (t.Unexpected)
            std::rethrow_exception(t.Unexpected);
        if (!t.Message.isEmpty()) {
            results[i].Error = ErrorText(t.Request.Url, t.Message);
            continue;
        }
        results[i].Plik = t.Lines.Finish();
    }
    return results;
}

void THttpGet::GetFile()
{
    BladTxt.clear();
    Response.clear();
    THttpBatch batch;
    TFetchResult r = std::move(batch.FetchAll({TFetchRequest{Url, User, Pass, TimeoutSrv, CAFile, 30000, QString()}}).front());
    BladTxt = std::move(r.Error);
    Response = std::move(r.Plik);
}
