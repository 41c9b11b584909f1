#pragma once

// What the files of the monitoring cycle share: the monitor's private state and the cycle's
// working lists. Not for use outside src/core.

#include "Cykl.h"
#include "EntryList.h"
#include "Error.h"
#include "INI.h"
#include "Monitor.h"
#include "Reguly.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace monitor {

inline const QString kSection = QStringLiteral("0");
inline const QString kPotwierdzone = QStringLiteral(" [potwierdzone]");

struct CycleLists {
    QStringList NewEvents;
    QStringList FetchErrors;
    QStringList Recoveries;
    // Some event of NewEvents is not a repeat of an acknowledged device: the report alerts.
    bool Alert = false;
    int Pominiete = 0;  // lines the servers' rules left out
    // The same, server by server, in the order the servers were visited.
    std::vector<TRaportSerwera> Serwery;

    TRaportSerwera& Serwer(int slot, const QString& nazwa)
    {
        if (Serwery.empty() || Serwery.back().Slot != slot) {
            Serwery.push_back({});
            Serwery.back().Slot = slot;
            Serwery.back().Nazwa = nazwa;
        }
        return Serwery.back();
    }
    // An error line of a server: among the cycle's errors and its own.
    void Blad(int slot, const QString& nazwa, const QString& line)
    {
        FetchErrors << line;
        Serwer(slot, nazwa).Bledy << line;
    }
};

// The (server, device) of an entry as slDown holds it, or of a status pane line that shows one.
std::pair<QString, QString> DeviceOfEntry(const QString& text);

// A line shown in a pane or kept in a list keeps its first kMaxLineChars characters (a pair of
// surrogates is not split).
QString CutLine(QString s);

// The last line of a log that did not end with a line break when it was downloaded: the agent
// may still be writing it. A line whose seven fields are all closed by "|" is written (some agents
// write the break before each line, not after) and is walked at once. A line with fewer closed
// fields is held: never walked, never shown, never reported as unreadable, until it comes back
// whole. It is then walked against the last test of the cycle that first saw it, so that it is read
// as if it had come whole then. A writer that died mid-line: a line that stays unchanged for
// kStalledMinutes over at least kStalledDownloads downloads is walked once as it stands.
constexpr double kStalledMinutes = 10;
constexpr int kStalledDownloads = 3;

struct TornTail {
    bool valid = false;
    QString url;         // whose log
    QString text;        // the unfinished line as last seen
    QString before;      // the complete line before it; null when it was the first line
    qsizetype at = 0;    // its index: the number of complete lines before it
    TDateTime lastTest = 0;
    TDateTime changedAt = 0;  // when its text was last seen to change
    int unchanged = 0;        // downloads since then that showed the same text
    bool counted = false;     // walked already (closed, or its writer stopped): never again

    // The log still has the lines it had before the torn one.
    bool SamePlace(const QString& u, const QStringList& lines) const
    {
        return valid && url == u && lines.size() >= at && (at == 0 || lines[at - 1] == before);
    }
};

struct WalkInput;

// A number setting as a cycle read it: the value in the file and the one taken.
struct TLiczbaUstawienia {
    const TMonitor::TZakres* zakres = nullptr;
    int wartosc = 0;
    int przyjeta = 0;
};

}  // namespace monitor

struct TMonitor::Impl {
    TMonitor& m;
    const TIni& ini;
    const TClock& clock;
    CycleView& view;
    TLogFetcher& fetcher;
    Unscramble deszyfruj;

    // The two lists live as long as the monitor.
    KeyTable keys;  // of both lists
    EntryList mem{EntryList::Kind::Memory, keys};
    EntryList down{EntryList::Kind::Down, keys};

    // Per server slot: the unfinished last line of its log, and the log lines that did not
    // convert in its last walk (each is reported once, not again while later walks meet it).
    std::array<monitor::TornTail, MaxSerwerow + 1> torn;
    std::array<QSet<QString>, MaxSerwerow + 1> reportedBad;
    // Per slot: the lines of its last walk that the next one meets again (stamped no more than 10 s
    // before the download that brought them): taken once, not again.
    std::array<QSet<QString>, MaxSerwerow + 1> krawedz;
    // Per slot: its answer had more lines than are kept, and that has been said.
    std::array<bool, MaxSerwerow + 1> zaDuzo{};

    CyclePasswords hasla;  // empty: deszyfruj of the stored Haslo
    std::array<TDostepnosc, MaxSerwerow + 1> dostepnosc;
    // What is known of each server's log (by name, as the entries know their server): when it was
    // last walked (that download's FetchStart), and since when it has been read without a gap (the
    // last tests that failed downloads moved on leave lines unread). A Down entry is judged as of
    // the last walk of its server's log (a server that failed, is switched off or waits for its turn
    // in this cycle has told nothing since), and its silence counts from no earlier than the end of
    // the last gap.
    struct TPrzejrzany {
        TDateTime o = 0;
        TDateTime bezLukiOd = 0;
    };
    QHash<QString, TPrzejrzany> przejrzany;
    // A walk of server i's log from this last test on, in a download that started at fetchStart.
    void Przejrzany(const QString& nazwa, TDateTime oknoOd, TDateTime fetchStart)
    {
        auto it = przejrzany.find(nazwa);
        if (it == przejrzany.end())
            it = przejrzany.insert(nazwa, {fetchStart, oknoOd});
        else if (oknoOd > it->o)
            it->bezLukiOd = oknoOd;
        it->o = fetchStart;
    }
    // Acknowledged Down devices: (server name, device) -> the EventText of its Down entry then.
    std::map<std::pair<QString, QString>, QString> potwierdzone;
    QString plikPotwierdzen;     // where they are kept; empty: nowhere
    QByteArray zapisanePotwierdzenia;  // as last written
    void ZapiszWyciszenia();
    void UsunWygasleWyciszenia();
    // Muted devices: (server name, device) -> until (0: until revoked).
    std::map<std::pair<QString, QString>, TDateTime> wyciszone;
    QString plikWyciszen;
    QByteArray zapisaneWyciszenia;
    bool Wyciszony(const QString& server, QStringView device) const;
    // Per slot: the size of its log at the last good download, when it last grew, whether its
    // standing still has been told.
    struct TWzrost {
        QString nazwa;
        qint64 rozmiar = -1;
        TDateTime zmiana = 0;
        bool zgloszony = false;
    };
    std::array<TWzrost, MaxSerwerow + 1> wzrost;
    bool Stoi(int slot, TDateTime now) const;
    void NoteGrowth(int i, const TFetchResult& r, TDateTime fetchStart, monitor::CycleLists& lists);
    // Per slot: its rules, compiled from the patterns they came from.
    std::array<std::pair<QStringList, TFiltrLinii>, MaxSerwerow + 1> filtry;
    const TFiltrLinii& Filtr(int slot);
    int pominiete = 0;  // of the last cycle that reported
    // Per slot: why the keyring could not give its password (empty: it could).
    std::array<QString, MaxSerwerow + 1> pek;
    std::vector<TRaportSerwera> ostatniRaport;
    // Until then, downloads that fail are the network coming back after a sleep (see Obudzony).
    TDateTime lagodnyDo = 0;
    bool sieci = true;     // the network is there (as far as the desktop knows)
    bool uspiony = false;  // the machine is going to sleep or sleeps
    TDateTime usypiaOd = 0;  // when it was told so

    std::vector<Entry*> same, due, order;

    // The cycle that runs, and who hears of its end.
    TCykl cykl{*this};
    std::function<void()> koniecCyklu;
    std::function<void(std::exception_ptr)> bladCyklu;

    Impl(TMonitor& mon, const TIni& i, const TClock& c, CycleView& v, TLogFetcher& f, Unscramble d)
        : m(mon), ini(i), clock(c), view(v), fetcher(f), deszyfruj(std::move(d))
    {
    }

    QString Read(const QString& key, const QString& def) const { return ini.ReadKey(monitor::kSection, key, def); }

    // A number setting within its range (TMonitor::TZakres); noted in odczyty when given. One that
    // does not convert raises the conversion error.
    int Liczba(const TMonitor::TZakres& z, std::vector<monitor::TLiczbaUstawienia>* odczyty = nullptr) const
    {
        const int wartosc = StrToInt(Read(QString::fromLatin1(z.Klucz), QString::fromLatin1(z.Domyslnie)));
        const int przyjeta = std::clamp(wartosc, z.Min, z.Max);
        if (odczyty)
            odczyty->push_back({&z, wartosc, przyjeta});
        return przyjeta;
    }
    // The value of each setting out of its range last told in the event pane (see TMonitor::TZakres).
    std::map<QString, int> pozaZakresem;

    // The bound of a whole download: the longer of 30 s and the monitoring interval.
    int TotalMs(std::vector<monitor::TLiczbaUstawienia>* odczyty = nullptr) const
    {
        qint64 testTime = 0;
        try {
            testTime = Liczba(TMonitor::kTestTime, odczyty);
        } catch (const TConvertError&) {
            return 30000;  // the tick reports it
        }
        return int(std::max<qint64>((testTime + 1) * 1050, 30000));
    }

    // The replacing rules: the old entry leaves and the new one goes to the back, unless the list
    // already holds its text elsewhere.
    static void Replace(EntryList& list, Entry* old, const EntryData& x)
    {
        if (list.Contains(x, old))
            list.Erase(old);
        else
            list.ReplaceByBack(old, x);
    }

    // Monitor.cpp
    Password PasswordsOfCycle();
    void NoteReachability(int i, bool failed, TDateTime fetchStart);
    bool InDown(const QString& server, const QString& device);
    void Acknowledge(const Entry* e);
    void ForgetRecovered();
    // Writes the acknowledgements to their file when they differ from what it holds.
    void ZapiszPotwierdzenia();

    // MonitorWalk.cpp: what a cycle learns from the logs.
    void DropUnconvertible(monitor::CycleLists& lists);
    void Visit(int i, const QString& url, TFetchResult& r, TDateTime fetchStart, int R, monitor::CycleLists& lists);
    void WalkLines(int i, const monitor::WalkInput& in, int R, monitor::CycleLists& lists);
    void RecoveryPass(int R, monitor::CycleLists& lists);

    // MonitorReport.cpp: what a cycle shows.
    QString StatusText() const;
    void ServerStatus();
    void StatusBar(int R);
    void FinalReport(monitor::CycleLists& lists, int historia);
};
