#include "HttpGet.h"

#include "Ansi.h"

#include <QFile>
#include <QHash>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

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
// The end of a body: grows like a plain buffer up to the limit, then turns into a ring
// that holds the newest `limit` bytes, so a huge log never takes much more than that.

class TBodyTail {
public:
    explicit TBodyTail(qsizetype limit) : limit_(std::max<qsizetype>(limit, 1)) {}

    void Clear()
    {
        buf_.clear();
        head_ = 0;
        wrapped_ = false;
    }

    void Expect(qsizetype total)
    {
        if (total > 0 && buf_.isEmpty())
            buf_.reserve(std::min(total, limit_));
    }

    void Append(const char* p, qsizetype n)
    {
        if (!wrapped_) {
            const qsizetype room = limit_ - buf_.size();
            const qsizetype take = std::min(room, n);
            if (buf_.size() + take > buf_.capacity())
                buf_.reserve(std::min(limit_, std::max(buf_.size() + take, 2 * buf_.capacity())));
            buf_.append(p, take);
            p += take;
            n -= take;
            if (n == 0)
                return;
            wrapped_ = true;
            head_ = 0;
        }
        char* ring = buf_.data();
        if (n >= limit_) {
            std::memcpy(ring, p + (n - limit_), size_t(limit_));
            head_ = 0;
            return;
        }
        const qsizetype first = std::min(n, limit_ - head_);
        std::memcpy(ring + head_, p, size_t(first));
        std::memcpy(ring, p + first, size_t(n - first));
        head_ = (head_ + n) % limit_;
    }

    // The kept bytes, oldest first; *cut tells whether older bytes were dropped.
    QByteArray Take(bool* cut)
    {
        *cut = wrapped_;
        if (wrapped_)
            std::rotate(buf_.begin(), buf_.begin() + head_, buf_.end());
        QByteArray out = std::move(buf_);
        Clear();
        return out;
    }

private:
    qsizetype limit_;
    QByteArray buf_;
    qsizetype head_ = 0;  // ring mode: the oldest byte, where the next one goes
    bool wrapped_ = false;
};

// ---------------------------------------------------------------------------------------
// Line splitting. Most log lines are plain ASCII: those go through Qt's vectorised Latin-1
// widening, which gives the same code units; a line with a byte above 0x7F takes the code
// page table.

// Index of the next CR or LF at or after `i` (or `size`); *high is set when a byte above
// 0x7F lies on the way.
qsizetype FindBreak(const char* data, qsizetype i, qsizetype size, bool* high)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned breaks = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
        const unsigned hi = unsigned(_mm_movemask_epi8(v));
        if (breaks) {
            const int at = __builtin_ctz(breaks);
            if (hi & ((1u << at) - 1))
                *high = true;
            return i + at;
        }
        if (hi)
            *high = true;
        i += 16;
    }
#endif
    for (; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b == '\r' || b == '\n')
            return i;
        if (b >= 0x80)
            *high = true;
    }
    return size;
}

// Length of the line break at `i` (CR LF counts as one break).
qsizetype BreakLength(const char* data, qsizetype i, qsizetype size)
{
    return (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2 : 1;
}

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

struct TTransfer {
    TTransfer(const TFetchRequest& request, qsizetype maxBody) : Request(request), Body(maxBody) {}
    ~TTransfer()
    {
        if (Easy) {
            if (Multi)
                curl_multi_remove_handle(Multi, Easy);
            curl_easy_cleanup(Easy);
        }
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
    QByteArray Url;          // as sent
    CURL* Easy = nullptr;
    CURLM* Multi = nullptr;  // set while the handle is in the loop
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    TBodyTail Body;
    bool Expected = false;
    Clock::time_point LastData{};
    std::chrono::milliseconds ReadTimeout{};
    bool Done = false;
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
        if (!t->Expected) {
            t->Expected = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(t->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
                t->Body.Expect(qsizetype(length));
        }
        t->Body.Append(data, qsizetype(n));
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
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        t->Body.Clear();
        t->Expected = false;
    }
    return n;
}

int OnConnected(void* user, char*, char*, int, int)
{
    // The request is about to go out: the wait for data starts now.
    Stamp(static_cast<TTransfer*>(user));
    return CURL_PREREQFUNC_OK;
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
    t.ReadTimeout = std::chrono::milliseconds(2 * qint64(timeout));

    t.Url = WireUrl(r.Url);
    const QByteArray& url = t.Url;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.ErrorBuffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PROXY, "");

    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(timeout));
    // Basic credentials with the first request; with Basic as the only scheme there is no
    // second attempt after a refusal, which keeps within "at most one repeated attempt".
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    if (!r.User.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, r.User.toUtf8().constData());
        curl_easy_setopt(e, CURLOPT_PASSWORD, r.Pass.toUtf8().constData());
    }
    // Redirects: credentials stay with the first host, port and scheme (libcurl's rule while
    // CURLOPT_UNRESTRICTED_AUTH is off); from https only to https.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);

    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.CAFile.isEmpty()) {
        auto it = bundles.find(r.CAFile);
        if (it == bundles.end())
            it = bundles.insert(r.CAFile, LoadCaBundle(r.CAFile, e));
        if (!it->Error.isEmpty())
            return it->Error;
        curl_blob blob{const_cast<char*>(it->Pem.constData()), size_t(it->Pem.size()), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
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
            t->Done = true;
            if (!t->Unexpected)
                t->Message = ClientMessage(*t, code);
        }

        const auto now = Clock::now();
        auto wait = std::chrono::milliseconds(kPollSliceMs);
        for (auto& t : transfers) {
            if (!t->Multi)
                continue;
            const auto deadline = t->LastData + t->ReadTimeout;
            if (now >= deadline) {
                t->Detach();
                t->Message = QStringLiteral("Read timed out: no data for %1 ms").arg(t->ReadTimeout.count());
                continue;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        if (active())
            curl_multi_poll(multi, nullptr, 0, int(wait.count()), nullptr);
    }
}

}  // namespace

QStringList DecodeLines(const char* data, qsizetype size)
{
    if (const void* nul = std::memchr(data, 0, size_t(size)))
        size = static_cast<const char*>(nul) - data;
    QStringList lines;
    qsizetype i = 0;
    while (i < size) {
        bool high = false;
        const qsizetype end = FindBreak(data, i, size, &high);
        lines.append(high ? AnsiDecode(data + i, end - i) : QString::fromLatin1(data + i, end - i));
        if (end == size)
            break;
        i = end + BreakLength(data, end, size);
    }
    return lines;
}

std::vector<TFetchResult> THttpBatch::FetchAll(const std::vector<TFetchRequest>& requests)
{
    EnsureCurl();
    std::vector<TFetchResult> results(requests.size());
    TMulti multi;  // outlives the transfers, which leave it in their destructors
    std::vector<std::unique_ptr<TTransfer>> transfers;
    transfers.reserve(requests.size());
    QHash<QString, TCaBundle> bundles;

    for (const TFetchRequest& r : requests) {
        transfers.push_back(std::make_unique<TTransfer>(r, MaxBody));
        TTransfer& t = *transfers.back();
        t.Message = SetUp(t, bundles);
        if (!multi.Handle && t.Message.isEmpty())
            t.Message = QStringLiteral("Cannot start the HTTP client");
        if (!t.Message.isEmpty())
            continue;
        Stamp(&t);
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
        bool cut = false;
        const QByteArray body = t.Body.Take(&cut);
        qsizetype from = 0;
        if (cut) {
            // Only whole lines of the kept end: start after its first line break.
            bool high = false;
            const qsizetype br = FindBreak(body.constData(), 0, body.size(), &high);
            from = br < body.size() ? br + BreakLength(body.constData(), br, body.size()) : body.size();
        }
        results[i].Plik = DecodeLines(body.constData() + from, body.size() - from);
    }
    return results;
}

void THttpGet::GetFile()
{
    BladTxt.clear();
    Response.clear();
    THttpBatch batch;
    TFetchResult r = std::move(batch.FetchAll({TFetchRequest{Url, User, Pass, TimeoutSrv, CAFile}}).front());
    BladTxt = std::move(r.Error);
    Response = std::move(r.Plik);
}
