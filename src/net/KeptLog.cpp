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

TKeptLog* TKeptLogs::Keep(const QString& key, TKeptLog log)
{
    return &logs_.insert_or_assign(key, std::move(log)).first->second;
}

void TKeptLogs::Forget(const QString& key)
{
    logs_.erase(key);
}

void TKeptLogs::KeepOnly(const QStringList& keys)
{
    std::erase_if(logs_, [&](const auto& entry) { return !keys.contains(entry.first); });
}

bool TKeptLogs::NoRanges(const QString& key, const QString& url)
{
    const auto it = noRanges_.find(key);
    if (it == noRanges_.end())
        return false;
    if (it->second != url) {
        noRanges_.erase(it);  // another address: it may do ranges
        return false;
    }
    return true;
}

void TKeptLogs::MarkNoRanges(const QString& key, const QString& url)
{
    noRanges_.insert_or_assign(key, url);
    logs_.erase(key);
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

QString ProgressText(qint64 received, qint64 total)
{
    // Decimal units with one decimal and a decimal comma; MB from a million bytes on.
    const bool mega = std::max(received, total) >= 999950;
    const double unit = mega ? 1e6 : 1e3;
    auto number = [&](qint64 bytes) {
        return QString::number(double(bytes) / unit, 'f', 1).replace(u'.', u',');
    };
    const QString units = mega ? QStringLiteral("MB") : QStringLiteral("kB");
    if (total < 0)
        return QStringLiteral("pobrano %1 %2").arg(number(received), units);
    return QStringLiteral("pobrano %1 z %2 %3").arg(number(received), number(total), units);
}

TLogReceiver::TLogReceiver(TKeptLogs* kept, const TFetchRequest& request, qint64 limit)
    : kept_(request.Key.isEmpty() ? nullptr : kept),
      key_(request.Key),
      url_(request.Url),
      user_(request.User),
      limit_(kept_ ? kept_->Limit() : limit),
      sink_(limit_)
{
    if (!kept_)
        return;
    if (kept_->NoRanges(key_, url_)) {
        // Whole logs only: nothing to keep for them.
        kept_->Forget(key_);
        kept_ = nullptr;
        return;
    }
    log_ = kept_->Find(key_, url_, user_);
    if (log_) {
        rangeFromComplete_ = log_->Complete;
        // A download cut in the NUL padding after the text goes on from where the text ends, as
        // a log read whole does: the writer fills its padding from the front, also the part that
        // was read already. (With no more text than the overlap, from the cut: the NULs may come
        // before a text, and a log truncated under its writer must still get through them.)
        const bool cutInPadding = log_->TextEnd < log_->Raw && log_->TextEnd > kept_->Overlap();
        AskFrom(log_, kept_->Overlap(), log_->Complete || cutInPadding);
    }
}

// A range of the kept log: from where its text ends (fromText) or from where it was cut, less
// `overlap` bytes to repeat. A log as short as that is asked for whole.
void TLogReceiver::AskFrom(TKeptLog* log, qsizetype overlap, bool fromText)
{
    const qint64 end = fromText ? log->TextEnd : log->Raw;
    const QByteArray& tail = fromText ? log->TextTail : log->RawTail;
    overlap = std::min({overlap, kept_->Overlap(), tail.size()});
    if (end <= overlap || overlap < 1) {
        from_ = -1;
        return;
    }
    from_ = end - overlap;
    overlap_ = overlap;
    expected_ = tail.right(overlap);
    tailBefore_ = tail;
}

void TLogReceiver::Forget()
{
    if (kept_ && log_)
        kept_->Forget(key_);
    log_ = nullptr;
}

void TLogReceiver::ResetHead()
{
    status_ = 0;
    range_ = {};
    encoded_ = false;
    contentLength_ = -1;
    etag_.clear();
    lastModified_.clear();
}

void TLogReceiver::BeginAnswer()
{
    ResetHead();
    mode_ = Mode::Open;
    wholeToRange_ = false;
    continues_ = false;
    received_ = 0;
    overlapSeen_ = 0;
    sink_.Reset();
    rawTail_.reset();
    textTail_.clear();
    textEnd_ = -1;
    nulRun_ = 0;
}

void TLogReceiver::Header(const char* line, qsizetype n)
{
    const QByteArrayView text = QByteArrayView(line, n).trimmed();
    if (text.startsWith("HTTP/")) {
        // A new answer's head (after a 1xx, say): only its own fields count.
        ResetHead();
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
    } else if (const auto length = HeaderValue(text, "Content-Length")) {
        contentLength_ = Number(*length).value_or(-1);
    } else if (const auto etag = HeaderValue(text, "ETag")) {
        // A weak tag names the same version as the strong one it was made of (a compressed
        // answer of the file, say).
        etag_ = etag->startsWith("W/") ? etag->sliced(2).toByteArray() : etag->toByteArray();
    } else if (const auto modified = HeaderValue(text, "Last-Modified")) {
        lastModified_ = modified->toByteArray();
    }
}

// Whether the validators of the answer name the version of the file the kept log was read
// from; true when there is nothing to compare.
bool TLogReceiver::SameValidators() const
{
    if (!etag_.isEmpty() && !log_->ETag.isEmpty())
        return etag_ == log_->ETag;
    if (!lastModified_.isEmpty() && !log_->LastModified.isEmpty())
        return lastModified_ == log_->LastModified;
    return true;
}

// The answer's head is complete: how its body is taken.
void TLogReceiver::Open()
{
    if (status_ < 200 || status_ > 299) {
        mode_ = Mode::Ignore;  // the body of a redirect or of an error
        return;
    }
    sink_.Reset();
    if (from_ < 0) {
        mode_ = Mode::Whole;
        rawTail_.emplace(kept_ ? kept_->Overlap() : 1);
        return;
    }
    if (status_ != 206) {
        // The server does not do ranges here: it sent the whole file, or something else in
        // its place. It gets plain requests from now on.
        if (status_ == 200)
            kept_->MarkNoRanges(key_, url_);
        log_ = nullptr;
        kept_ = nullptr;
        mode_ = Mode::Whole;
        wholeToRange_ = true;
        rawTail_.emplace(1);
        return;
    }
    const qint64 span = range_.Last - range_.First + 1;
    const bool usable = !encoded_ && range_.Valid && range_.First == from_ && range_.Last >= 0
                        && (range_.Total < 0 || range_.Total >= from_ + overlap_)
                        && (contentLength_ < 0 || contentLength_ <= span);
    // The same size and other validators: rewritten in place. (A log that grew has other
    // validators anyway, and a padded one changes in place as it is written: for them the
    // overlap decides.)
    const bool rewritten = usable && log_->Complete && log_->TextEnd == log_->Raw && range_.Total == log_->Raw
                           && !SameValidators();
    if (!usable || rewritten) {
        mode_ = Mode::Refused;
        return;
    }
    mode_ = Mode::Append;
    sink_ = log_->Lines.Continuation();
    rawTail_.emplace(kept_->Overlap(), tailBefore_);
}

// Bytes of the file from `at` on that have been taken into the lines: the tails follow them.
void TLogReceiver::Track(const char* p, qsizetype n, qint64 at)
{
    qsizetype last = n;
    while (last > 0 && p[last - 1] == 0)
        --last;
    nulRun_ = last > 0 ? n - last : nulRun_ + n;
    if (last > 0) {
        const qsizetype size = kept_ ? kept_->Overlap() : 1;
        if (last >= size)
            textTail_ = QByteArray(p + last - size, size);
        else
            textTail_ = (rawTail_->Bytes() + QByteArray(p, last)).right(size);
        textEnd_ = at + last;
    }
    rawTail_->Add(p, n);
}

bool TLogReceiver::Body(const char* p, qsizetype n)
{
    if (mode_ == Mode::Open)
        Open();
    if (mode_ == Mode::Ignore)
        return true;
    if (mode_ == Mode::Refused)
        return false;
    if (n <= 0)
        return true;
    qint64 at = (mode_ == Mode::Append ? from_ : 0) + received_;
    received_ += n;
    if (mode_ == Mode::Append) {
        if (received_ > range_.Last - range_.First + 1) {
            mode_ = Mode::Refused;  // more than its range says: not the bytes it names
            return false;
        }
        if (overlapSeen_ < overlap_) {
            const qsizetype k = std::min(n, overlap_ - overlapSeen_);
            if (std::memcmp(p, expected_.constData() + overlapSeen_, size_t(k)) != 0) {
                mode_ = Mode::Refused;
                return false;
            }
            overlapSeen_ += k;
            p += k;
            n -= k;
            at += k;
            if (n == 0)
                return true;
        }
    } else if (wholeToRange_ && !continues_) {
        // The whole file in answer to a range: it must hold the kept bytes where they were.
        const qint64 lo = std::max(at, from_);
        const qint64 hi = std::min(at + n, from_ + overlap_);
        if (lo < hi && std::memcmp(p + (lo - at), expected_.constData() + (lo - from_), size_t(hi - lo)) != 0) {
            mode_ = Mode::Refused;
            return false;
        }
        continues_ = at + n >= from_ + overlap_;
    }
    sink_.Feed(p, n);
    Track(p, n, at);
    if (mode_ == Mode::Append && nulRun_ >= kPaddingRun && (textEnd_ >= 0 || log_->TextEnd > 0)) {
        mode_ = Mode::Padding;  // the rest is padding: not read
        return false;
    }
    return true;
}

TLogReceiver::Next TLogReceiver::AnswerEnded(bool transferOk, bool mayGoOn)
{
    if (mode_ == Mode::Open)
        Open();  // no body came: an empty one, or none before the transfer failed
    auto askWhole = [&] { return AskWhole(mayGoOn); };
    switch (mode_) {
    case Mode::Open:
    case Mode::Ignore:
        // An error status to a range request: a request for the whole log may well get it.
        return from_ >= 0 && status_ >= 400 ? askWhole() : Next::Failed;
    case Mode::Refused:
        return askWhole();
    case Mode::Whole:
        break;
    case Mode::Append:
    case Mode::Padding: {
        if (overlapSeen_ < overlap_) {
            // Not even the overlap came: nothing of it counts.
            return transferOk || rangeFromComplete_ ? askWhole() : Next::Failed;
        }
        const qint64 fresh = received_ - overlap_;
        log_->Raw = from_ + received_;
        if (textEnd_ >= 0) {
            log_->TextEnd = textEnd_;
            log_->TextTail = textTail_;
        }
        log_->RawTail = rawTail_->Bytes();
        log_->Total = range_.Total;
        log_->Complete = range_.Total >= 0 ? log_->Raw >= range_.Total
                                           : transferOk && received_ == range_.Last - range_.First + 1;
        if (mode_ == Mode::Padding) {
            log_->Complete = true;
            log_->Raw = std::max(log_->Raw, range_.Total);
        }
        log_->ETag = etag_;
        log_->LastModified = lastModified_;
        log_->Lines.Append(std::move(sink_));
        sink_ = TLineSink(limit_);
        progressed_ = progressed_ || fresh > 0;
        return log_->Complete ? Next::Done : AfterCommit(fresh > 0, mayGoOn);
    }
    }

    if (wholeToRange_ && !continues_) {
        // A page in the log's place, or a new log: a plain request tells which.
        return askWhole();
    }
    if (!kept_) {
        if (!transferOk)
            return Next::Failed;
        result_ = sink_.Finish();
        return Next::Done;
    }
    if (!transferOk && received_ == 0)
        return Next::Failed;
    TKeptLog log{.Lines = std::move(sink_)};
    log.Url = url_;
    log.User = user_;
    log.Raw = received_;
    log.TextEnd = textEnd_ >= 0 ? textEnd_ : 0;
    log.Complete = transferOk;
    log.Total = transferOk ? received_ : (contentLength_ >= 0 && !encoded_ ? contentLength_ : -1);
    log.RawTail = rawTail_->Bytes();
    log.TextTail = textTail_;
    if (!encoded_)
        log.ETag = etag_;  // a compressed answer's tag may name the compressed bytes only
    log.LastModified = lastModified_;
    sink_ = TLineSink(limit_);
    log_ = kept_->Keep(key_, std::move(log));
    progressed_ = progressed_ || received_ > 0;
    return log_->Complete ? Next::Done : AfterCommit(received_ > 0, mayGoOn);
}

// Part of the log came and the file goes on: its rest at once, a bounded number of times;
// a log that was read whole before is then asked for whole.
TLogReceiver::Next TLogReceiver::AfterCommit(bool progress, bool mayGoOn)
{
    if (progress && mayGoOn && followUps_ < kMaxFollowUps) {
        ++followUps_;
        AskFrom(log_, kFollowUpOverlap, false);
        if (from_ >= 0)
            return Next::AskRange;
    }
    if (rangeFromComplete_ || from_ < 0)
        return AskWhole(mayGoOn);
    return Next::Failed;
}

// The whole log, once per download, instead of what was kept (which is forgotten).
TLogReceiver::Next TLogReceiver::AskWhole(bool mayGoOn)
{
    if (askedWhole_ || !mayGoOn)
        return Next::Failed;
    Forget();
    askedWhole_ = true;
    rangeFromComplete_ = false;
    followUps_ = 0;
    from_ = -1;
    return Next::AskWhole;
}

TFetchResult TLogReceiver::Result()
{
    if (log_)
        return log_->Lines.Result();
    return std::move(result_);
}

bool TLogReceiver::CatchingUp() const
{
    return progressed_ && log_ && !log_->Complete;
}

QString TLogReceiver::Progress() const
{
    return log_ ? ProgressText(log_->Raw, log_->Total) : QString();
}
