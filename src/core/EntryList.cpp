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

}  // namespace

// Plain digits are decided here, anything else by StrToInt.
bool TryPeriodMinutes(QStringView text, qint64& value)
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

size_t ServerHash(QStringView server)
{
    return qHash(server, 0x9e3779b9u);
}

size_t KeyHash(size_t serverHash, QStringView device)
{
    const size_t a = serverHash;
    const size_t b = qHash(device, 0x7f4a7c15u);
    const size_t h = a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    return h + (h == 0);
}

namespace {

// The text of an entry as at most three pieces.
struct Pieces {
    QStringView part[3];
    int count = 0;
};

Pieces PiecesOf(const EntryData& d)
{
    Pieces p;
    if (d.line) {
        p.part[0] = *d.line;
        p.part[1] = *d.server;
        p.part[2] = QStringView(u"|");
        p.count = 3;
    } else {
        p.part[0] = d.text;
        p.count = 1;
    }
    return p;
}

qsizetype TextSize(const EntryData& d)
{
    return d.line ? d.line->size() + d.server->size() + 1 : d.text.size();
}

}  // namespace

bool SameText(const EntryData& a, const EntryData& b)
{
    if (!a.line && !b.line)
        return a.text == b.text;
    if (TextSize(a) != TextSize(b))
        return false;
    if (a.line && b.line && SameView(*a.server, *b.server))
        return SameView(*a.line, *b.line);
    const Pieces x = PiecesOf(a), y = PiecesOf(b);
    int i = 0, j = 0;
    qsizetype at = 0, bt = 0;
    while (i < x.count && j < y.count) {
        const qsizetype n = std::min(x.part[i].size() - at, y.part[j].size() - bt);
        if (!SameView(x.part[i].mid(at, n), y.part[j].mid(bt, n)))
            return false;
        at += n;
        bt += n;
        if (at == x.part[i].size()) {
            ++i;
            at = 0;
        }
        if (bt == y.part[j].size()) {
            ++j;
            bt = 0;
        }
    }
    return true;
}

size_t KeyIndex::Probe(size_t key) const
{
    const size_t mask = slots_.size() - 1;
    size_t i = ((key ^ (key >> 29)) * 0xbf58476d1ce4e5b9ull) >> 7 & mask;
    while (slots_[i].key != 0 && slots_[i].key != key)
        i = (i + 1) & mask;
    return i;
}

Entry* KeyIndex::Find(size_t key) const
{
    if (slots_.empty())
        return nullptr;
    return slots_[Probe(key)].head;
}

Entry*& KeyIndex::Get(size_t key)
{
    if ((used_ + 1) * 2 > slots_.size())
        Rebuild();
    Slot& s = slots_[Probe(key)];
    if (s.key == 0) {
        s.key = key;
        s.head = nullptr;
        ++used_;
    }
    return s.head;
}

void KeyIndex::Rebuild()
{
    std::vector<Slot> old;
    old.swap(slots_);
    size_t live = 0;
    for (const Slot& s : old)
        live += s.head != nullptr;
    size_t cap = 16;
    while (cap < (live + 1) * 3)
        cap *= 2;
    slots_.assign(cap, Slot{});
    used_ = 0;
    for (const Slot& s : old) {
        if (!s.head)
            continue;
        Slot& n = slots_[Probe(s.key)];
        n = s;
        ++used_;
    }
}

void KeyIndex::clear()
{
    slots_.clear();
    used_ = 0;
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
    d.periodOk = TryPeriodMinutes(d.Field(6), d.period);
    d.keyHash = KeyHash(d.Server(), d.Device());
    return d;
}

void EntryList::clear()
{
    head_ = tail_ = nullptr;
    count_ = 0;
    unconvertible_ = 0;
    pool_.clear();
    free_.clear();
    byKey_.clear();
    byText_.clear();
    due_.clear();
    dueDeferred_ = false;
    pending_.clear();
}

bool EntryList::Indexed(const EntryData& d) const
{
    return d.present && Converts(d);
}

double EntryList::DueKey(const EntryData& d) const
{
    if (kind_ == Kind::Memory)
        return d.t;
    return d.t + 2.0 * (double(d.period) + 1.0) / 1440.0;
}

void EntryList::LinkOrder(Entry* e, bool front)
{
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
}

void EntryList::UnlinkOrder(Entry* e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        head_ = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        tail_ = e->prev;
    e->prev = e->next = nullptr;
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
    NotePending(e);
    e->ord = ord;
    e->alive = true;
    LinkOrder(e, front);
    ++count_;
    Entry*& first = byKey_.Get(e->keyHash);
    e->keyPrev = nullptr;
    e->keyNext = first;
    if (first)
        first->keyPrev = e;
    first = e;
    if (!e->wellFormed)
        byText_.emplace(TextHash(e->text), e);
    if (!Converts(*e))
        ++unconvertible_;
    if (Indexed(*e))
        PushDue(e);
    return e;
}

void EntryList::ReplaceByBack(Entry* old, const EntryData& data)
{
    if (!old->wellFormed || !data.wellFormed || old->keyHash != data.keyHash) {
        PushBack(data);
        Erase(old);
        return;
    }
    // Same key chain, no text index: only the place in the list and the data change.
    UnlinkOrder(old);
    if (!Converts(*old))
        --unconvertible_;
    static_cast<EntryData&>(*old) = data;
    NotePending(old);
    old->ord = ++backOrd_;
    LinkOrder(old, false);
    if (!Converts(*old))
        ++unconvertible_;
    if (Indexed(*old))
        PushDue(old);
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
    UnlinkOrder(e);
    --count_;
    if (e->keyPrev)
        e->keyPrev->keyNext = e->keyNext;
    else
        byKey_.Get(e->keyHash) = e->keyNext;
    if (e->keyNext)
        e->keyNext->keyPrev = e->keyPrev;
    e->keyPrev = e->keyNext = nullptr;
    if (!e->wellFormed) {
        auto range = byText_.equal_range(TextHash(e->text));
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == e) {
                byText_.erase(it);
                break;
            }
        }
    }
    if (!Converts(*e))
        --unconvertible_;

    e->alive = false;
    e->text = QString();
    e->line = e->server = nullptr;
    free_.push_back(e);
}

bool EntryList::Contains(const EntryData& data, const Entry* except) const
{
    if (data.wellFormed) {
        for (const Entry* e = byKey_.Find(data.keyHash); e; e = e->keyNext)
            if (e != except && SameText(*e, data))
                return true;
        return false;
    }
    auto range = byText_.equal_range(TextHash(data.text));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second != except && it->second->text == data.text)
            return true;
    return false;
}

void EntryList::FindByKey(size_t hash, QStringView server, QStringView device, std::vector<Entry*>& out) const
{
    out.clear();
    for (Entry* e = byKey_.Find(hash); e; e = e->keyNext)
        if (SameView(e->Device(), device) && SameView(e->Server(), server))
            out.push_back(e);
    if (out.size() > 1)
        std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
}

void EntryList::Unconvertible(std::vector<Entry*>& out) const
{
    out.clear();
    if (unconvertible_ == 0)
        return;
    for (Entry* e = tail_; e; e = e->prev)
        if (!Converts(*e))
            out.push_back(e);
}

void EntryList::PushDue(Entry* e)
{
    if (dueDeferred_)
        return;
    due_.push_back(Due{DueKey(*e), e->ord, e});
    std::push_heap(due_.begin(), due_.end(), DueLater{});
    CompactDue();
}

void EntryList::CompactDue()
{
    if (due_.size() <= size_t(4 * count_ + 1024))
        return;
    std::erase_if(due_, [](const Due& d) { return !d.e->alive || d.e->ord != d.ord; });
    std::make_heap(due_.begin(), due_.end(), DueLater{});
}

void EntryList::DeferDue()
{
    dueDeferred_ = true;
    due_.clear();
}

void EntryList::RebuildDue()
{
    dueDeferred_ = false;
    due_.clear();
    for (Entry* e = head_; e; e = e->next)
        if (Indexed(*e))
            due_.push_back(Due{DueKey(*e), e->ord, e});
    std::make_heap(due_.begin(), due_.end(), DueLater{});
}

void EntryList::Settle()
{
    for (Entry* e : pending_) {
        if (!e->alive || !e->line)
            continue;
        e->text = MakeEntry(*e->line, *e->server);
        e->line = e->server = nullptr;
    }
    pending_.clear();
}

void EntryList::TakeDueUpTo(double limit, std::vector<Entry*>& out)
{
    out.clear();
    if (dueDeferred_)
        RebuildDue();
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
    if (dueDeferred_)
        return;  // the index made anew holds it
    due_.push_back(Due{DueKey(*e), e->ord, e});
    std::push_heap(due_.begin(), due_.end(), DueLater{});
}

QStringList EntryList::Texts() const
{
    Q_ASSERT(pending_.empty());
    QStringList out;
    out.reserve(count_);
    for (const Entry* e = head_; e; e = e->next)
        out << e->text;
    return out;
}
