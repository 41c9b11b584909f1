#include "KeptLog.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

std::optional<qint64> Number(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The value of a header line "Name: value" when its name is `name` (any case).
std::optional<QByteArrayView> HeaderValue(QByteArrayView line, QByteArrayView name)
{
    if (line.size() <= name.size() || line[name.size()] != ':')
        return std::nullopt;
    if (line.first(name.size()).compare(name, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return line.sliced(name.size() + 1).trimmed();
}

}  // namespace

TKeptLogs::TKeptLogs(qsizetype overlap, qint64 limit) : overlap_(std::max<qsizetype>(overlap, 1)), limit_(limit) {}

TKeptLog* TKeptLogs::Find(const QString& key, const QString& url, const QString& user)
{
    const auto it = logs_.find(key);
    if (it == logs_.end())
        return nullptr;
    if (it->second.Url != url || it->second.User != user) {
        logs_.erase(it);
        return nullptr;
    }
    return &it->second;
}

void TKeptLogs::Keep(const QString& key, TKeptLog log)
{
    logs_.insert_or_assign(key, std::move(log));
}

void TKeptLogs::Forget(const QString& key)
{
    logs_.erase(key);
}

void TKeptLogs::KeepOnly(const QStringList& keys)
{
    std::erase_if(logs_, [&](const auto& entry) { return !keys.contains(entry.first); });
}

TContentRange ParseContentRange(QByteArrayView value)
{
    TContentRange r;
    value = value.trimmed();
    if (value.size() < 6 || value.first(5).compare("bytes", Qt::CaseInsensitive) != 0 || value[5] != ' ')
        return r;
    value = value.sliced(6).trimmed();
    const qsizetype slash = value.indexOf('/');
    if (slash < 0)
        return r;
    const QByteArrayView span = value.first(slash).trimmed();
    const QByteArrayView total = value.sliced(slash + 1).trimmed();
    if (total != "*") {
        const auto t = Number(total);
        if (!t)
            return r;
        r.Total = *t;
    }
    if (span == "*") {
        r.Valid = r.Total >= 0;  // "*/total": the answer to a range that cannot be served
        return r;
    }
    const qsizetype dash = span.indexOf('-');
    if (dash < 0)
        return r;
    const auto first = Number(span.first(dash));
    const auto last = Number(span.sliced(dash + 1));
    if (!first || !last || *last < *first || (r.Total >= 0 && *last >= r.Total))
        return r;
    r.First = *first;
    r.Last = *last;
    r.Valid = true;
    return r;
}

void TTailBytes::Add(const char* p, qsizetype n)
{
    if (n <= 0)
        return;
    if (n >= size_) {
        bytes_ = QByteArray(p + n - size_, size_);
        return;
    }
    bytes_.append(p, n);
    if (bytes_.size() >= 2 * size_)
        bytes_ = bytes_.right(size_);
}

TLogReceiver::TLogReceiver(TKeptLogs* kept, const TFetchRequest& request, qint64 limit)
    : kept_(request.Key.isEmpty() ? nullptr : kept),
      key_(request.Key),
      url_(request.Url),
      user_(request.User),
      limit_(kept_ ? kept_->Limit() : limit),
      sink_(limit_),
      tail_(kept_ ? kept_->Overlap() : 1)
{
    if (!kept_)
        return;
    log_ = kept_->Find(key_, url_, user_);
    if (log_ && log_->Raw <= kept_->Overlap())
        log_ = nullptr;  // as short as the overlap: asking for all of it is simpler
    if (log_) {
        overlap_ = kept_->Overlap();
        from_ = log_->Raw - overlap_;
    }
}

void TLogReceiver::AskWhole()
{
    if (log_)
        kept_->Forget(key_);
    log_ = nullptr;
    BeginAnswer();
}

void TLogReceiver::BeginAnswer()
{
    status_ = 0;
    range_ = {};
    encoded_ = false;
    mode_ = Mode::Open;
    refused_ = false;
    received_ = 0;
    overlapSeen_ = 0;
    sink_.Reset();
    tail_ = TTailBytes(kept_ ? kept_->Overlap() : 1);
}

void TLogReceiver::Header(const char* line, qsizetype n)
{
    const QByteArrayView text = QByteArrayView(line, n).trimmed();
    if (text.startsWith("HTTP/")) {
        // A new answer's head (after a 1xx, say): only its own fields count.
        status_ = 0;
        range_ = {};
        encoded_ = false;
        const qsizetype blank = text.indexOf(' ');
        if (blank > 0) {
            const QByteArrayView rest = text.sliced(blank + 1);
            status_ = int(Number(rest.first(std::min<qsizetype>(rest.size(), 3))).value_or(0));
        }
        return;
    }
    if (const auto value = HeaderValue(text, "Content-Range")) {
        range_ = ParseContentRange(*value);
    } else if (const auto coding = HeaderValue(text, "Content-Encoding")) {
        if (!coding->isEmpty() && coding->compare("identity", Qt::CaseInsensitive) != 0)
            encoded_ = true;
    }
}

bool TLogReceiver::RangeAnswerUsable() const
{
    return status_ == 206 && !encoded_ && range_.Valid && range_.First == from_
           && (range_.Total < 0 || range_.Total >= log_->Raw);
}

bool TLogReceiver::Body(const char* p, qsizetype n)
{
    if (mode_ == Mode::Open) {
        if (status_ < 200 || status_ > 299) {
            mode_ = Mode::Ignore;  // the body of a redirect, say
        } else if (log_ && status_ == 206) {
            if (!RangeAnswerUsable()) {
                refused_ = true;
                return false;
            }
            mode_ = Mode::Append;
            sink_ = log_->Lines.Continuation();
        } else {
            mode_ = Mode::Whole;  // a server that ignores ranges answers 200 with all of it
        }
    }
    if (mode_ == Mode::Ignore || n <= 0)
        return true;
    received_ += n;
    if (mode_ == Mode::Append && overlapSeen_ < overlap_) {
        const qsizetype k = std::min(n, overlap_ - overlapSeen_);
        if (std::memcmp(p, log_->Tail.constData() + overlapSeen_, size_t(k)) != 0) {
            refused_ = true;
            return false;
        }
        overlapSeen_ += k;
        tail_.Add(p, k);
        p += k;
        n -= k;
        if (n == 0)
            return true;
    }
    sink_.Feed(p, n);
    if (kept_)
        tail_.Add(p, n);
    return true;
}

bool TLogReceiver::WholeMayHelp() const
{
    return log_ && (refused_ || status_ >= 400 || (status_ == 206 && !RangeAnswerUsable()));
}

TFetchResult TLogReceiver::Finish(bool* askWhole)
{
    *askWhole = false;
    if (log_ && status_ == 206) {
        if (mode_ != Mode::Append || overlapSeen_ < overlap_ || !RangeAnswerUsable()) {
            *askWhole = true;
            return {};
        }
        log_->Raw += received_ - overlap_;
        log_->Tail = tail_.Bytes();
        log_->Lines.Append(std::move(sink_));
        return log_->Lines.Result();
    }
    if (!kept_)
        return sink_.Finish();
    TKeptLog log{url_, user_, received_, tail_.Bytes(), std::move(sink_)};
    TFetchResult r = log.Lines.Result();
    kept_->Keep(key_, std::move(log));
    log_ = nullptr;
    sink_ = TLineSink(limit_);
    return r;
}
