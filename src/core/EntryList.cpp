#include "EntryList.h"

#include "Error.h"
#include "logformat/LogFormat.h"

#include <QHash>

#include <algorithm>

namespace {

size_t TextHash(QStringView text)
{
    return qHash(text, 0x5bd1e995u);
}

// A whole number as StrToInt reads it; plain digits are decided here, anything else by StrToInt.
bool TryPeriod(QStringView text, qint64& value)
{
    if (text.size() >= 1 && text.size() <= 9) {
        qint64 v = 0;
        bool digits = true;
        for (QChar c : text) {
            if (c.unicode() < u'0' || c.unicode() > u'9') {
                digits = false;
                break;
            }
            v = v * 10 + (c.unicode() - u'0');
        }
        if (digits) {
            value = v;
            return true;
        }
    }
    try {
        value = StrToInt(text.toString());
        return true;
    } catch (const TConvertError&) {
        return false;
    }
}

}  // namespace

size_t KeyHash(QStringView server, QStringView device)
{
    const size_t a = qHash(server, 0x9e3779b9u);
    const size_t b = qHash(device, 0x7f4a7c15u);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

EntryData MakeEntryData(QString text)
{
    EntryData d;
    d.text = std::move(text);
    const QStringView v(d.text);
    int counter = 0;
    int bars = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] == u'|') {
            ++bars;
            if (counter < 12) {
                d.field[counter++] = FieldSpan{qint32(start), qint32(i - start)};
                start = i + 1;
            }
        }
    }
    d.wellFormed = bars == 8 && !v.isEmpty() && v.back() == u'|';
    StampBuffer stamp;
    BuildStampInto(d.Field(3), d.Field(4), stamp);
    const QStringView s(stamp.constData(), stamp.size());
    d.present = IsStampPresent(s);
    d.valid = d.present && TryParseStamp(s, d.t);
    d.periodOk = TryPeriod(d.Field(6), d.period);
    return d;
}

void EntryList::clear()
{
    head_ = tail_ = nullptr;
    count_ = 0;
    blocking_ = 0;
    pool_.clear();
    free_.clear();
    byKey_.clear();
    byText_.clear();
    due_.clear();
}

bool EntryList::Blocks(const EntryData& d) const
{
    if (!d.present)
        return false;
    return !d.valid || (kind_ == Kind::Down && !d.periodOk);
}

bool EntryList::Indexed(const EntryData& d) const
{
    return d.present && d.valid && (kind_ == Kind::Memory || d.periodOk);
}

double EntryList::DueKey(const EntryData& d) const
{
    if (kind_ == Kind::Memory)
        return d.t;
    return d.t + 2.0 * (double(d.period) + 1.0) / 1440.0;
}

Entry* EntryList::Link(const EntryData& data, qint64 ord, bool front)
{
    Entry* e;
    if (!free_.empty()) {
        e = free_.back();
        free_.pop_back();
    } else {
        pool_.emplace_back();
        e = &pool_.back();
    }
    static_cast<EntryData&>(*e) = data;
    e->ord = ord;
    e->alive = true;
    e->keyHash = KeyHash(e->Server(), e->Device());
    if (front) {
        e->prev = nullptr;
        e->next = head_;
        if (head_)
            head_->prev = e;
        head_ = e;
        if (!tail_)
            tail_ = e;
    } else {
        e->next = nullptr;
        e->prev = tail_;
        if (tail_)
            tail_->next = e;
        tail_ = e;
        if (!head_)
            head_ = e;
    }
    ++count_;
    byKey_[e->keyHash].push_back(e);
    if (!e->wellFormed)
        byText_.emplace(TextHash(e->text), e);
    if (Blocks(*e))
        ++blocking_;
    if (Indexed(*e))
        PushDue(e);
    return e;
}

Entry* EntryList::PushFront(const EntryData& data)
{
    return Link(data, --frontOrd_, true);
}

Entry* EntryList::PushBack(const EntryData& data)
{
    return Link(data, ++backOrd_, false);
}

void EntryList::Erase(Entry* e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        head_ = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        tail_ = e->prev;
    --count_;

    auto bucket = byKey_.find(e->keyHash);
    auto& v = bucket->second;
    v.erase(std::find(v.begin(), v.end(), e));
    if (v.empty())
        byKey_.erase(bucket);
    if (!e->wellFormed) {
        auto range = byText_.equal_range(TextHash(e->text));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == e) {
                byText_.erase(it);
                break;
            }
        }
    }
    if (Blocks(*e))
        --blocking_;

    e->alive = false;
    e->text = QString();
    e->prev = e->next = nullptr;
    free_.push_back(e);
}

bool EntryList::Contains(const EntryData& data, const Entry* except) const
{
    if (data.wellFormed) {
        auto it = byKey_.find(KeyHash(data.Server(), data.Device()));
        if (it == byKey_.end())
            return false;
        for (const Entry* e : it->second)
            if (e != except && e->text == data.text)
                return true;
        return false;
    }
    auto range = byText_.equal_range(TextHash(data.text));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second != except && it->second->text == data.text)
            return true;
    return false;
}

void EntryList::FindByKey(QStringView server, QStringView device, std::vector<Entry*>& out) const
{
    out.clear();
    auto it = byKey_.find(KeyHash(server, device));
    if (it == byKey_.end())
        return;
    for (Entry* e : it->second)
        if (e->Device() == device && e->Server() == server)
            out.push_back(e);
    std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
}

void EntryList::Snapshot(std::vector<Entry*>& out) const
{
    out.clear();
    out.reserve(size_t(count_));
    for (Entry* e = tail_; e; e = e->prev)
        out.push_back(e);
}

void EntryList::PushDue(Entry* e)
{
    due_.push_back(Due{DueKey(*e), e->ord, e});
    std::push_heap(due_.begin(), due_.end(), DueLater{});
    CompactDue();
}

void EntryList::CompactDue()
{
    if (due_.size() <= size_t(2 * count_ + 64))
        return;
    std::erase_if(due_, [](const Due& d) { return !d.e->alive || d.e->ord != d.ord; });
    std::make_heap(due_.begin(), due_.end(), DueLater{});
}

void EntryList::TakeDueUpTo(double limit, std::vector<Entry*>& out)
{
    out.clear();
    while (!due_.empty() && due_.front().key <= limit) {
        const Due d = due_.front();
        std::pop_heap(due_.begin(), due_.end(), DueLater{});
        due_.pop_back();
        if (d.e->alive && d.e->ord == d.ord)
            out.push_back(d.e);
    }
}

void EntryList::ReturnDue(Entry* e)
{
    due_.push_back(Due{DueKey(*e), e->ord, e});
    std::push_heap(due_.begin(), due_.end(), DueLater{});
}

QStringList EntryList::Texts() const
{
    QStringList out;
    out.reserve(count_);
    for (const Entry* e = head_; e; e = e->next)
        out << e->text;
    return out;
}
