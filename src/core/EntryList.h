#pragma once

// An ordered list of entries (slMem or slDown) that keeps each entry's parsed fields beside it
// and finds entries without scanning: by (server, device), by text, and by time.
//
// Order: every entry carries an order key; the list order is the order of the keys. An entry put
// at the front takes a key below all others, one put at the back a key above all others, so the
// keys of the other entries never change and "from the last to the first" is "by falling key".

#include "DateTime.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

struct FieldSpan {
    qint32 pos = 0;
    qint32 len = 0;
};

// An entry and what the passes need of it, computed once when it is made.
struct EntryData {
    QString text;
    FieldSpan field[12];   // the split of text, slot by slot
    bool wellFormed = false;  // exactly eight "|" and one at the end: key and text go together
    bool present = false;     // the stamp is present
    bool valid = false;       // ... and converts
    TDateTime t = 0;
    bool periodOk = false;    // PeriodMinutes is a whole number
    qint64 period = 0;
    size_t keyHash = 0;       // KeyHash(Server(), Device())

    QStringView Field(int slot) const { return QStringView(text).mid(field[slot].pos, field[slot].len); }
    QStringView Device() const { return Field(0); }
    QStringView Server() const { return Field(7); }
};

struct Entry : EntryData {
    qint64 ord = 0;
    bool alive = false;
    Entry* prev = nullptr;  // list order
    Entry* next = nullptr;
    Entry* keyPrev = nullptr;  // entries of the same key hash
    Entry* keyNext = nullptr;
};

size_t KeyHash(QStringView server, QStringView device);

// Key hash -> first entry of its chain; open addressing. A chain that empties keeps its slot
// (head nullptr) until the table grows, when such slots are dropped.
class KeyIndex {
public:
    Entry* Find(size_t key) const;
    Entry*& Get(size_t key);  // adds an empty chain when the key is new
    void clear();

private:
    struct Slot {
        size_t key = 0;
        Entry* head = nullptr;
        bool used = false;
    };
    size_t Probe(size_t key) const;
    void Rebuild();

    std::vector<Slot> slots_;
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

class EntryList {
public:
    // What the time index is keyed by. Memory: the entry's time (expiry). Down: the entry's time
    // plus its silence window (recovery). Only entries with a present stamp that convert are in it.
    enum class Kind { Memory, Down };

    explicit EntryList(Kind kind) : kind_(kind) {}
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

    // The entries that do not convert, last to first.
    void Unconvertible(std::vector<Entry*>& out) const;

    // Entries with a present stamp whose time key is <= limit, removed from the time index
    // (they stay in the list). Memory: key = t. Down: key = t + the silence window.
    void TakeDueUpTo(double limit, std::vector<Entry*>& out);
    // Puts an entry taken by TakeDueUpTo back into the time index.
    void ReturnDue(Entry* e);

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

    Kind kind_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    qsizetype count_ = 0;
    qint64 frontOrd_ = 0;
    qint64 backOrd_ = 0;
    qsizetype unconvertible_ = 0;

    std::deque<Entry> pool_;
    std::vector<Entry*> free_;
    KeyIndex byKey_;
    // Texts of entries whose key does not follow from a well-formed text (those live in byKey_).
    std::unordered_multimap<size_t, Entry*> byText_;
    std::vector<Due> due_;  // min-heap on key, stale items skipped
};

// Splits an entry text into spans and fills the parsed fields.
EntryData MakeEntryData(QString text);
