#pragma once

// An ordered list of entries (slMem or slDown) that keeps each entry's parsed fields beside it
// and finds entries without scanning: by (server, device), by text, and by time. The two lists
// share one table of (server, device) keys, so that a line's key is looked up once for both.
//
// Order: every entry carries an order key; the list order is the order of the keys. An entry put
// at the front takes a key below all others, one put at the back a key above all others, so the
// keys of the other entries never change and "from the last to the first" is "by falling key".

#include "DateTime.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

struct FieldSpan {
    qint32 pos = 0;
    qint32 len = 0;
};

// An entry and what the passes need of it, computed once when it is made.
//
// An entry a walk makes of a downloaded line may stay unwritten while the walk runs: text is
// then null and the entry's text is *line, *server and "|" (field spans 0..6 lie in *line, slot 7
// is *server). Both must outlive the walk, which settles its lists (EntryList::Settle) before it
// ends: most such entries are replaced again by later lines of the same device and never written.
struct EntryKey;

struct EntryData {
    const QString* line = nullptr;    // not null: the entry is not written yet
    const QString* server = nullptr;
    EntryKey* key = nullptr;  // its key when known (null: looked up by keyHash and the names)
    size_t keyHash = 0;       // KeyHash(Server(), Device())
    TDateTime t = 0;
    qint64 period = 0;
    bool wellFormed = false;  // exactly eight "|" and one at the end: key and text go together
    bool present = false;     // the stamp is present
    bool valid = false;       // ... and converts
    bool periodOk = false;    // PeriodMinutes is a whole number
    QString text;
    FieldSpan field[12];   // the split of text, slot by slot

    QStringView Field(int slot) const
    {
        const FieldSpan f = field[slot];
        if (!line)
            return QStringView(text.constData() + f.pos, f.len);
        if (slot == 7)
            return QStringView(*server);
        return QStringView(line->constData() + f.pos, f.len);
    }
    QStringView Device() const { return Field(0); }
    QStringView Server() const { return Field(7); }
    bool Written() const { return line == nullptr; }
};

// Equal texts, whether written or not.
bool SameText(const EntryData& a, const EntryData& b);

// Equal views; the same memory is not compared again. Names and devices are short: four
// characters at a time, inline.
inline bool SameView(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    const char16_t* x = a.utf16();
    const char16_t* y = b.utf16();
    if (x == y)
        return true;
    const qsizetype n = a.size();
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint64_t u, v;
        std::memcpy(&u, x + i, sizeof u);
        std::memcpy(&v, y + i, sizeof v);
        if (u != v)
            return false;
    }
    for (; i < n; ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

struct Entry : EntryData {
    qint64 ord = 0;
    bool alive = false;
    Entry* prev = nullptr;  // list order
    Entry* next = nullptr;
    Entry* keyPrev = nullptr;  // entries of the same key in this list
    Entry* keyNext = nullptr;
};

// The key hash of (server, device); the server's part can be computed once for many devices.
// The server's part is seeded per process; the device's is a multiply-mix four characters at a
// time, inline (device names are short).
size_t ServerHash(QStringView server);
inline size_t KeyHash(size_t serverHash, QStringView device)
{
    const char16_t* p = device.utf16();
    const qsizetype n = device.size();
    std::uint64_t h = serverHash ^ (std::uint64_t(n) * 0x9e3779b97f4a7c15ull);
    auto mix = [&h](std::uint64_t w) {
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 31;
    };
    qsizetype i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        mix(w);
    }
    if (i < n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, size_t(n - i) * sizeof(char16_t));
        mix(w);
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return size_t(h);
}
inline size_t KeyHash(QStringView server, QStringView device)
{
    return KeyHash(ServerHash(server), device);
}

// A (server, device) key, with the first entry of its chain in each list.
struct EntryKey {
    static constexpr int kInlineChars = 36;

    size_t hash = 0;
    Entry* head[2] = {nullptr, nullptr};
    qint32 serverLen = 0;
    qint32 deviceLen = 0;
    QString spill;  // the names when they do not fit inline
    char16_t names[kInlineChars];  // the server's name, then the device's

    const char16_t* Names() const
    {
        return spill.isNull() ? names : reinterpret_cast<const char16_t*>(spill.constData());
    }
    QStringView Server() const { return QStringView(Names(), serverLen); }
    QStringView Device() const { return QStringView(Names() + serverLen, deviceLen); }
    bool Unused() const { return !head[0] && !head[1]; }
};

// The keys of the entries of both lists: open addressing on the key hash, the names compared.
// A key stays while it has entries; Collect lets go of the others.
class KeyTable {
public:
    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    EntryKey* Find(size_t hash, QStringView server, QStringView device) const;
    EntryKey* Get(size_t hash, QStringView server, QStringView device);  // adds it when new
    // Drops the keys that no entry has (when they are many). Key pointers kept outside the
    // entries are not valid after it.
    void Collect();
    size_t size() const { return used_; }

private:
    struct Slot {
        size_t hash = 0;
        EntryKey* key = nullptr;  // null: free
    };
    static size_t Home(size_t hash, size_t mask) { return ((hash ^ (hash >> 29)) * 0xbf58476d1ce4e5b9ull) >> 7 & mask; }
    void Rebuild(size_t keys);
    void Place(EntryKey* k);

    std::vector<Slot> slots_;
    std::deque<EntryKey> pool_;
    std::vector<EntryKey*> free_;
    size_t used_ = 0;
};

// An entry converts when its stamp is not present, or when the stamp converts and its
// PeriodMinutes is a whole number: what the passes convert of it never fails.
inline bool Converts(const EntryData& d)
{
    return !d.present || (d.valid && d.periodOk);
}

// PeriodMinutes as a whole number, as StrToInt reads it; false when it is not one.
bool TryPeriodMinutes(QStringView text, qint64& value);

// A period of a log line as its silence window counts it: within 0 and a week.
constexpr qint64 kMaxPeriodMinutes = 7 * 24 * 60;
constexpr qint64 ClampPeriod(qint64 minutes)
{
    return minutes < 0 ? 0 : minutes > kMaxPeriodMinutes ? kMaxPeriodMinutes : minutes;
}

class EntryList {
public:
    // What the time index is keyed by. Memory: the entry's time (expiry). Down: the entry's time
    // plus its silence window (recovery). Only entries with a present stamp that convert are in it.
    enum class Kind { Memory, Down };

    EntryList(Kind kind, KeyTable& keys) : kind_(kind), list_(kind == Kind::Memory ? 0 : 1), keys_(keys) {}
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;

    qsizetype size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear();

    Entry* PushFront(const EntryData& data);
    Entry* PushBack(const EntryData& data);
    void Erase(Entry* e);
    // Erase(old) and PushBack(data) in one step; the list must not hold data's text elsewhere.
    void ReplaceByBack(Entry* old, const EntryData& data);

    // True when an entry with this text, other than except, is in the list.
    bool Contains(const EntryData& data, const Entry* except = nullptr) const;

    // Entries with the key (server, device), by falling order key; hash = KeyHash(server, device).
    void FindByKey(size_t hash, QStringView server, QStringView device, std::vector<Entry*>& out) const;
    // The same for a key of the table (null: none).
    void FindByKey(const EntryKey* key, std::vector<Entry*>& out) const;

    // The entries that do not convert, last to first.
    void Unconvertible(std::vector<Entry*>& out) const;

    // Entries with a present stamp whose time key is <= limit, removed from the time index
    // (they stay in the list). Memory: key = t. Down: key = t + the silence window.
    void TakeDueUpTo(double limit, std::vector<Entry*>& out);
    // Puts an entry taken by TakeDueUpTo back into the time index.
    void ReturnDue(Entry* e);
    // Entries stay out of the time index until TakeDueUpTo or ReturnDue needs it; it is then made
    // anew from the list in one go (for a run of changes in which nothing is taken from it).
    void DeferDue();

    // Writes the texts of the entries that were put in unwritten (EntryData::line).
    void Settle();

    // How many entries do not convert (the cycle drops them before its passes).
    qsizetype UnconvertibleCount() const { return unconvertible_; }

    QStringList Texts() const;

    // The ends of the list order, to walk it through Entry::next and Entry::prev.
    const Entry* Front() const { return head_; }
    const Entry* Back() const { return tail_; }

private:
    struct Due {
        double key;
        qint64 ord;
        Entry* e;
    };
    struct DueLater {
        bool operator()(const Due& a, const Due& b) const { return a.key > b.key; }
    };

    Entry* Link(const EntryData& data, qint64 ord, bool front);
    void LinkOrder(Entry* e, bool front);
    void UnlinkOrder(Entry* e);
    double DueKey(const EntryData& d) const;
    bool Indexed(const EntryData& d) const;
    void PushDue(Entry* e);
    void CompactDue();
    void RebuildDue();
    void NotePending(Entry* e)
    {
        if (e->line)
            pending_.push_back(e);
    }

    EntryKey* KeyOf(const EntryData& d) const;

    Kind kind_;
    int list_;  // its chain in EntryKey::head
    KeyTable& keys_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    qsizetype count_ = 0;
    qint64 frontOrd_ = 0;
    qint64 backOrd_ = 0;
    qsizetype unconvertible_ = 0;

    std::deque<Entry> pool_;
    std::vector<Entry*> free_;
    // Texts of entries whose key does not follow from a well-formed text (those are found by key).
    std::unordered_multimap<size_t, Entry*> byText_;
    std::vector<Due> due_;  // min-heap on key, stale items skipped
    bool dueDeferred_ = false;
    // Entries put in unwritten since the last Settle (some maybe gone since): each entry that is
    // unwritten is listed.
    std::vector<Entry*> pending_;
};

// Splits an entry text into spans and fills the parsed fields.
EntryData MakeEntryData(QString text);
