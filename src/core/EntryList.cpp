/*
 * Keeps log entries in a doubly linked list and finds them again by server and device, by text or
 * by due time. MakeEntryData takes a line apart once; Link then enters it in the list, in the
 * chain of its key, in the text index if it is malformed, and in the due heap if its stamp is
 * usable. Keys come from a KeyTable and hold one chain head per list, picked by list_. Freed
 * entries and keys are used again, so a heap item counts only while its entry is alive and has the
 * same ord. Settle must run before Texts.
 */
#include "EntryList.h"

#include "Error.h"
#include "logformat/LogFormat.h"

#include <QHash>
#include <QHashSeed>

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
    // Nine digits give at most 999999999, so the loop needs no overflow check. For "015" v goes 0,
    // 1, 15.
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

// Qt's global seed normally differs from run to run, so this hash must not be stored beyond the
// process.
size_t ServerHash(QStringView server)
{
    return qHash(server, QHashSeed::globalSeed());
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
    // While line is set, the text is line, server and a closing bar, not yet joined. The pieces
    // are views, good only as long as those strings live.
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
    // Equal sizes let the loop below stop as soon as one side runs out: the other has then run out
    // too.
    if (TextSize(a) != TextSize(b))
        return false;
    if (a.line && b.line && SameView(*a.server, *b.server))
        return SameView(*a.line, *b.line);
    const Pieces x = PiecesOf(a), y = PiecesOf(b);
    int i = 0, j = 0;
    qsizetype at = 0, bt = 0;
    while (i < x.count && j < y.count) {
        // Each step compares up to the nearer piece end: "ab", "c", "|" against "abc|" takes steps
        // of 2, 1 and 1. An empty piece gives n = 0 and is stepped over.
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

// Linear probing that ends at the first empty slot, so the table must never be full and its size
// must be a power of two for the mask.
EntryKey* KeyTable::Find(size_t hash, QStringView server, QStringView device) const
{
    if (slots_.empty())
        return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash, mask);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.key)
            return nullptr;
        if (s.hash == hash && SameView(s.key->Device(), device) && SameView(s.key->Server(), server))
            return s.key;
    }
}

EntryKey* KeyTable::Get(size_t hash, QStringView server, QStringView device)
{
    if (EntryKey* k = Find(hash, server, device))
        return k;
    // At most half the slots are in use. With 16 slots the ninth key gives 18 > 16, and Rebuild(9)
    // goes to 64, the first doubling that reaches 36.
    if ((used_ + 1) * 2 > slots_.size())
        Rebuild(used_ + 1);
    EntryKey* k;
    if (!free_.empty()) {
        k = free_.back();
        free_.pop_back();
    } else {
        // Slots and entries keep this address, so pool_ must not move its elements as it grows.
        pool_.emplace_back();
        k = &pool_.back();
    }
    k->hash = hash;
    k->head[0] = k->head[1] = nullptr;
    k->serverLen = qint32(server.size());
    k->deviceLen = qint32(device.size());
    // Both names stand back to back without a separator; serverLen tells where the device begins.
    if (server.size() + device.size() <= EntryKey::kInlineChars) {
        k->spill = QString();
        std::copy_n(server.utf16(), server.size(), k->names);
        std::copy_n(device.utf16(), device.size(), k->names + server.size());
    } else {
        k->spill = server.toString();
        k->spill.append(device);
    }
    Place(k);
    ++used_;
    return k;
}

void KeyTable::Place(EntryKey* k)
{
    const size_t mask = slots_.size() - 1;
    size_t i = Home(k->hash, mask);
    while (slots_[i].key)
        i = (i + 1) & mask;
    slots_[i] = Slot{k->hash, k};
}

// Only the slots are laid out anew; the keys stay where they are, so pointers to them remain good.
void KeyTable::Rebuild(size_t keys)
{
    size_t cap = 16;
    while (cap < keys * 4)
        cap *= 2;
    std::vector<Slot> old(cap);
    old.swap(slots_);
    for (const Slot& s : old)
        if (s.key)
            Place(s.key);
}

void KeyTable::Collect()
{
    size_t unused = 0;
    for (const Slot& s : slots_)
        unused += s.key && s.key->Unused();
    // Collecting waits until a quarter of the keys are unused: of 100 keys, 24 unused ones stay
    // and 25 go.
    if (unused == 0 || unused * 4 < used_)
        return;
    for (Slot& s : slots_) {
        if (s.key && s.key->Unused()) {
            s.key->spill = QString();
            free_.push_back(s.key);
            s.key = nullptr;
        }
    }
    used_ -= unused;
    // The emptied slots would end a probe too early and hide keys placed beyond them, so the
    // remaining keys must be placed again.
    Rebuild(used_ + 1);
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
            // A field ends at its bar, so text after the last bar belongs to none. Bars past the
            // twelfth are still counted, which keeps such a line from passing as well formed.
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
    // The keys outlive this list's entries and may have chains in other lists, so only this list's
    // heads are reset, before the pool goes.
    for (Entry& e : pool_)
        if (e.alive)
            e.key->head[list_] = nullptr;
    head_ = tail_ = nullptr;
    count_ = 0;
    unconvertible_ = 0;
    pool_.clear();
    free_.clear();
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
    // In days: a period of 10 that ClampPeriod leaves alone falls due 2 * 11 = 22 minutes after
    // the stamp.
    return d.t + 2.0 * (double(ClampPeriod(d.period)) + 1.0) / 1440.0;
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
    e->key = data.key ? data.key : keys_.Get(data.keyHash, data.Server(), data.Device());
    Entry*& first = e->key->head[list_];
    // New entries go to the front of the key's chain whichever end of the list they join, so chain
    // order is not list order; FindByKey sorts for that reason.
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

// Afterwards old is either the moved entry or a freed one, so the caller must not rely on it.
void EntryList::ReplaceByBack(Entry* old, const EntryData& data)
{
    EntryKey* const key = old->key;
    if (!old->wellFormed || !data.wellFormed || KeyOf(data) != key) {
        PushBack(data);
        Erase(old);
        return;
    }
    // Same key chain, no text index: only the place in the list and the data change.
    UnlinkOrder(old);
    if (!Converts(*old))
        --unconvertible_;
    // Read before the data is overwritten: an entry already pending must not be listed twice.
    const bool listed = old->line != nullptr;  // already among the entries to write
    static_cast<EntryData&>(*old) = data;
    // The copy brought data.key, which may be null.
    old->key = key;
    if (!listed)
        NotePending(old);
    // The new number also makes the entry's earlier due item stale.
    old->ord = ++backOrd_;
    LinkOrder(old, false);
    if (!Converts(*old))
        ++unconvertible_;
    if (Indexed(*old))
        PushDue(old);
}

EntryKey* EntryList::KeyOf(const EntryData& d) const
{
    return d.key ? d.key : keys_.Find(d.keyHash, d.Server(), d.Device());
}

// Front numbers count down and back numbers count up, so ord rises from head to tail and stands
// for the place in the list.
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
        e->key->head[list_] = e->keyNext;
    if (e->keyNext)
        e->keyNext->keyPrev = e->keyPrev;
    e->keyPrev = e->keyNext = nullptr;
    if (!e->wellFormed) {
        // Looked up before the text is cleared below. Several entries may share a text, so the
        // pointer decides which one goes.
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

    // Due and pending items of this entry stay behind and are passed over later, which spares a
    // search through them here.
    e->alive = false;
    e->text = QString();
    e->line = e->server = nullptr;
    free_.push_back(e);
}

bool EntryList::Contains(const EntryData& data, const Entry* except) const
{
    // Equal well-formed texts have the same server and device, so one key chain holds every
    // candidate; an unknown key means no match.
    if (data.wellFormed) {
        const EntryKey* k = KeyOf(data);
        for (const Entry* e = k ? k->head[list_] : nullptr; e; e = e->keyNext)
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
    FindByKey(keys_.Find(hash, server, device), out);
}

// The result runs from the tail of the list towards its head.
void EntryList::FindByKey(const EntryKey* key, std::vector<Entry*>& out) const
{
    out.clear();
    for (Entry* e = key ? key->head[list_] : nullptr; e; e = e->keyNext)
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
    // Stale items are tolerated up to a limit, 1424 for 100 entries, so the cost of a sweep is
    // spread over many pushes. Removing them breaks the heap order, hence make_heap.
    if (due_.size() <= size_t(4 * count_ + 1024))
        return;
    std::erase_if(due_, [](const Due& d) { return !d.e->alive || d.e->ord != d.ord; });
    std::make_heap(due_.begin(), due_.end(), DueLater{});
}

// Until TakeDueUpTo rebuilds the index from the list, pushes to it are skipped.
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
        // The entry may have been erased, or its slot given data with finished text, since it was
        // listed.
        if (!e->alive || !e->line)
            continue;
        e->text = MakeEntry(*e->line, *e->server);
        e->line = e->server = nullptr;
    }
    pending_.clear();
}

// Gives entries due at or before limit, earliest first. They leave the heap but stay in the list,
// so one that is kept must go back through ReturnDue to fall due again.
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
    // A pending entry may not have its text joined yet, and a release build does not check this.
    Q_ASSERT(pending_.empty());
    QStringList out;
    out.reserve(count_);
    for (const Entry* e = head_; e; e = e->next)
        out << e->text;
    return out;
}
