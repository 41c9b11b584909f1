#include "Monitor.h"

#include "EntryList.h"
#include "Error.h"
#include "INI.h"
#include "logformat/LogFormat.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <exception>
#include <limits>

namespace {

const QString kSection = QStringLiteral("0");

QString Separator()
{
    return QString(113, u'-');
}

QString HistoryHeader(int historia)
{
    return QStringLiteral("---- historia - ") + QString::number(historia) + QStringLiteral(" h ") + QString(92, u'-');
}

// "#0.00": at least one integer digit, two decimals, "," as the decimal separator; halves round
// away from zero.
QString FormatSeconds(double s)
{
    const double hundredths = std::round(s * 100.0);
    const bool negative = hundredths < 0;
    const double a = std::fabs(hundredths);
    const double whole = std::floor(a / 100.0);
    const int frac = int(a - whole * 100.0);
    QString out = negative ? QStringLiteral("-") : QString();
    out += QString::number(whole, 'f', 0);
    out += u',';
    if (frac < 10)
        out += u'0';
    out += QString::number(frac);
    return out;
}

// The silence window of a Down entry, in days.
double SilenceWindow(qint64 period)
{
    return 2.0 * (double(period) + 1.0) / 1440.0;
}

// A downloaded line split in place: spans of its fields and its stamp.
struct LineView {
    const QString* line = nullptr;
    FieldSpan field[7];
    bool wellFormed = false;  // exactly seven "|", the last at the end
    bool present = false;     // the stamp is present
    bool stampOk = false;     // ... and converts, to t
    TDateTime t = 0;

    QStringView Field(int slot) const { return QStringView(line->constData() + field[slot].pos, field[slot].len); }

    explicit LineView(const QString& l) : line(&l)
    {
        const char16_t* p = reinterpret_cast<const char16_t*>(l.constData());
        const qsizetype n = l.size();
        qsizetype start = 0;
        int counter = 0;
        // Records the bar at i; false once an eighth bar shows the line is not well formed.
        auto bar = [&](qsizetype i) {
            if (counter == 7) {
                counter = 8;
                return false;
            }
            field[counter++] = FieldSpan{qint32(start), qint32(i - start)};
            start = i + 1;
            return true;
        };
        qsizetype i = 0;
        bool more = true;
#if defined(__SSE2__)
        const __m128i bars = _mm_set1_epi16(short(u'|'));
        for (; more && i + 8 <= n; i += 8) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(chunk, bars)));
            while (mask && more) {
                const int bit = __builtin_ctz(mask);
                more = bar(i + bit / 2);
                mask &= ~(3u << bit);
            }
        }
#endif
        for (; more && i < n; ++i)
            if (p[i] == u'|')
                more = bar(i);
        // Seven bars, the seventh at the very end.
        wellFormed = counter == 7 && start == n;
        const QStringView date = Field(LogRecord::EventDate), time = Field(LogRecord::EventTime);
        const int fast = StampOfFields(date, time, t);
        if (fast >= 0) {
            present = true;
            stampOk = fast == 1;
        } else {
            StampBuffer stamp;
            BuildStampInto(date, time, stamp);
            const QStringView s(stamp.constData(), stamp.size());
            present = IsStampPresent(s);
            stampOk = present && TryParseStamp(s, t);
        }
    }

    // The event line: the cycle's record of the line has the server name in slot 7 and a blank
    // behind a non-empty DeviceDetail.
    QString EventLine(const QString& serverName) const
    {
        LogRecord rec;
        for (int s = 0; s <= LogRecord::PeriodMinutes; ++s)
            rec[s] = Field(s).toString();
        rec[LogRecord::ServerName] = serverName;
        rec[LogRecord::Stamp] = BuildStamp(Field(LogRecord::EventDate), Field(LogRecord::EventTime));
        if (!rec[LogRecord::DeviceDetail].isEmpty())
            rec[LogRecord::DeviceDetail] += u' ';
        return MakeEventLine(rec, QString());
    }
};

struct CycleLists {
    QStringList NewEvents;
    QStringList FetchErrors;
    QStringList Recoveries;
    // Some event of NewEvents is not a repeat of an acknowledged device: the report alerts.
    bool Alert = false;
};

const QString kPotwierdzone = QStringLiteral(" [potwierdzone]");

// The (server, device) of an entry as slDown holds it, or of a status pane line that shows one.
std::pair<QString, QString> DeviceOfEntry(const QString& text)
{
    const QString entry = text.endsWith(kPotwierdzone) ? text.chopped(kPotwierdzone.size()) : text;
    const EntryData d = MakeEntryData(entry);
    return {d.Server().toString(), d.Device().toString()};
}

// A line shown in a pane or kept in a list keeps its first kMaxLineChars characters (a pair of
// surrogates is not split).
QString CutLine(QString s)
{
    if (s.size() > kMaxLineChars) {
        qsizetype n = kMaxLineChars;
        if (s[n - 1].isHighSurrogate())
            --n;
        s.truncate(n);
    }
    return s;
}

// The whole answer shown for a line without a date keeps its first 64 KiB.
constexpr qsizetype kMaxAnswerChars = 64 * 1024;
// How much of a log line or an entry an error line quotes.
constexpr qsizetype kQuotedChars = 200;

QString Quoted(const QString& text)
{
    QString q = text.size() > kQuotedChars ? text.left(kQuotedChars) + QStringLiteral("...") : text;
    return u'"' + q + u'"';
}

// 49934336 -> "49 934 336"
QString Grouped(qint64 n)
{
    const QString digits = QString::number(n);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && digits[i - 1].isDigit() && (digits.size() - i) % 3 == 0)
            out += u' ';
        out += digits[i];
    }
    return out;
}

// The Polish noun form for a count: 1 wiersz, 2-4 wiersze (but 12-14 wierszy), 5 wierszy.
QString Plural(qint64 n, const QString& one, const QString& few, const QString& many)
{
    if (n == 1)
        return one;
    const qint64 tens = n % 100, units = n % 10;
    return units >= 2 && units <= 4 && (tens < 12 || tens > 14) ? few : many;
}

// Log lines of one server that were left out of a cycle because they do not convert.
struct BadLines {
    qsizetype count = 0;
    QString newest;  // the first met: the walk runs from the newest line
    QString why;     // its conversion error

    QString ErrorText(const QString& server) const
    {
        if (count == 1)
            return QStringLiteral("Błąd: ") + server + QStringLiteral(" -> pominięto wiersz dziennika ") + Quoted(newest) +
                   QStringLiteral(": ") + why;
        return QStringLiteral("Błąd: ") + server + QStringLiteral(" -> pominięto ") + QString::number(count) + u' ' +
               Plural(count, QStringLiteral("wiersz"), QStringLiteral("wiersze"), QStringLiteral("wierszy")) +
               QStringLiteral(" dziennika, najnowszy ") + Quoted(newest) + QStringLiteral(": ") + why;
    }
};

// Entries of one server dropped from the lists because they do not convert.
struct DroppedEntries {
    QString server;
    qsizetype count = 0;
    QString first;
    QString why;

    QString ErrorText() const
    {
        if (count == 1)
            return QStringLiteral("Błąd: ") + server + QStringLiteral(" -> usunięto wpis z pamięci ") + Quoted(first) +
                   QStringLiteral(": ") + why;
        return QStringLiteral("Błąd: ") + server + QStringLiteral(" -> usunięto ") + QString::number(count) + u' ' +
               Plural(count, QStringLiteral("wpis"), QStringLiteral("wpisy"), QStringLiteral("wpisów")) +
               QStringLiteral(" z pamięci, pierwszy ") + Quoted(first) + QStringLiteral(": ") + why;
    }
};

// What does not convert of a stamp and a period, as the conversion error says it; empty when
// both convert or the stamp is not present.
QString ConversionFailure(QStringView date, QStringView time, QStringView period)
{
    const QString stamp = BuildStamp(date, time);
    if (!IsStampPresent(stamp))
        return QString();
    try {
        ParseStamp(stamp);
        StrToInt(period.toString());
    } catch (const TConvertError& e) {
        return e.message();
    }
    return QString();
}

// The last line of a log that did not end with a line break when it was downloaded: the agent
// was still writing it. It is walked in the cycle in which it is first seen whole, against the
// last test of the cycle that first saw it, so that it is read as if it had come whole then.
struct TornTail {
    bool valid = false;
    QString url;         // whose log
    QString text;        // the unfinished line as last seen
    QString before;      // the complete line before it; null when it was the first line
    qsizetype at = 0;    // its index: the number of complete lines before it
    TDateTime lastTest = 0;
    bool counted = false;  // seen unchanged again: its writer stopped, it counts as complete

    // The log still has the lines it had before the torn one.
    bool SamePlace(const QString& u, const QStringList& lines) const
    {
        return valid && url == u && lines.size() >= at && (at == 0 || lines[at - 1] == before);
    }
};

// What one server's walk is given: the complete lines, possibly one more line that counts as
// complete (a torn line whose writer stopped), and the line to be read against an earlier last test.
struct WalkInput {
    const QStringList& lines;
    const QString* extra = nullptr;
    qsizetype completion = -1;
    TDateTime completionLastTest = 0;
    qint64 size = 0;  // bytes of the answer

    qsizetype Count() const { return lines.size() + (extra ? 1 : 0); }
    const QString& At(qsizetype k) const { return k < lines.size() ? lines[k] : *extra; }
};

// The whole answer as the event line of a line without a date: every line followed by CR LF,
// each line cut at kMaxLineChars, at most kMaxAnswerChars of it, then a closing line that says
// how much was left out.
QString WholeAnswer(const WalkInput& in)
{
    const qsizetype n = in.Count();
    qint64 total = 0;  // as shown
    qint64 uncut = 0;  // as the lines came, each with at most two bytes of line break
    for (qsizetype k = 0; k < n; ++k) {
        total += std::min(in.At(k).size(), kMaxLineChars) + 2;
        uncut += in.At(k).size() + 2;
    }
    QString text;
    text.reserve(qsizetype(std::min<qint64>(total, kMaxAnswerChars)) + 80);
    qint64 shown = 0;
    for (qsizetype k = 0; k < n; ++k) {
        const qsizetype len = std::min(in.At(k).size(), kMaxLineChars) + 2;
        if (total > kMaxAnswerChars && shown + len > kMaxAnswerChars)
            break;
        text += CutLine(in.At(k));
        text += QLatin1String("\r\n");
        shown += len;
    }
    // Left out: lines past the bound, or bytes the download already cut (a line longer than
    // kMaxLineChars, the start of a huge body).
    const qint64 whole = std::max(in.size, uncut);
    if (shown < whole) {
        text += QStringLiteral("[... pominięto ") + Grouped(whole - shown) + QStringLiteral(" z ") + Grouped(whole) +
                QStringLiteral(" bajtów odpowiedzi]\r\n");
    }
    return text;
}

}  // namespace

struct TMonitor::Impl {
    const TIni& ini;
    const TClock& clock;
    CycleView& view;
    TLogFetcher& fetcher;
    Unscramble deszyfruj;

    // The two lists live as long as the monitor; nothing releases them while a cycle runs.
    KeyTable keys;  // of both lists
    EntryList mem{EntryList::Kind::Memory, keys};
    EntryList down{EntryList::Kind::Down, keys};

    // Per server slot: the unfinished last line of its log, and the log lines that did not
    // convert in its last walk (each is reported once, not again while later walks meet it).
    std::array<TornTail, MaxSerwerow + 1> torn;
    std::array<QSet<QString>, MaxSerwerow + 1> reportedBad;

    // Raised at the start of every cycle: a cycle that finds it changed after waiting for its
    // passwords or its downloads knows that another cycle ran meanwhile.
    quint64 cycleSerial = 0;

    CyclePasswords hasla;  // empty: deszyfruj of the stored Haslo
    std::array<TDostepnosc, MaxSerwerow + 1> dostepnosc;
    // Acknowledged Down devices: (server name, device) -> the EventText of its Down entry then.
    std::map<std::pair<QString, QString>, QString> potwierdzone;

    std::vector<Entry*> same, due, order;

    Impl(const TIni& i, const TClock& c, CycleView& v, TLogFetcher& f, Unscramble d)
        : ini(i), clock(c), view(v), fetcher(f), deszyfruj(std::move(d))
    {
    }

    QString Read(const QString& key, const QString& def) const { return ini.ReadKey(kSection, key, def); }

    // The bound of a whole download: the longer of 30 s and the monitoring interval.
    int TotalMs() const
    {
        qint64 testTime = 0;
        try {
            testTime = StrToInt(Read(QStringLiteral("TestTime"), QStringLiteral("60")));
        } catch (const TConvertError&) {
            return 30000;  // the tick reports it
        }
        return int(std::clamp<qint64>((testTime + 1) * 1050, 30000, std::numeric_limits<int>::max()));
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

    void RunCycle(TMonitor& m, CycleLists& lists, int& R, int& historia);
    Password PasswordsOfCycle();
    void NoteReachability(int i, bool failed, TDateTime fetchStart);
    bool InDown(const QString& server, const QString& device);
    void Acknowledge(const Entry* e);
    void ForgetRecovered();
    void DropUnconvertible(CycleLists& lists);
    void Visit(TMonitor& m, int i, const QString& url, TFetchResult& r, int R, CycleLists& lists);
    void WalkLines(TMonitor& m, int i, const WalkInput& in, int R, CycleLists& lists);
    void RecoveryPass(int R, CycleLists& lists);
    void ServerStatus(const TMonitor& m);
    void StatusBar(const TMonitor& m, int R);
    void FinalReport(TMonitor& m, CycleLists& lists, int historia);
};

TMonitor::TMonitor(const TIni& ini, const TClock& clock, CycleView& view, TLogFetcher& fetcher, Unscramble deszyfruj)
    : d(std::make_unique<Impl>(ini, clock, view, fetcher, std::move(deszyfruj)))
{
}

TMonitor::~TMonitor() = default;

QStringList TMonitor::slMem() const
{
    return d->mem.Texts();
}

QStringList TMonitor::slDown() const
{
    return d->down.Texts();
}

void TMonitor::UstawListy(const QStringList& mem, const QStringList& down)
{
    d->mem.clear();
    d->down.clear();
    for (const QString& e : mem)
        d->mem.PushBack(MakeEntryData(e));
    for (const QString& e : down)
        d->down.PushBack(MakeEntryData(e));
    if (!d->potwierdzone.empty())
        d->ForgetRecovered();
}

void TMonitor::WczytajDaneSerwerow()
{
    const TSrvTable before = Srv;
    // A slot that will not be visited, or now holds another server, has no reachability of its own
    // yet; also when the load stopped half way.
    auto afresh = [&] {
        for (int i = 1; i <= MaxSerwerow; ++i)
            if (!Monitorowany(Srv[i]) || Srv[i].Nazwa != before[i].Nazwa || Srv[i].IP != before[i].IP)
                d->dostepnosc[i] = TDostepnosc();
    };
    try {
        ::WczytajDaneSerwerow(Srv, d->ini, d->clock);
    } catch (...) {
        afresh();
        throw;
    }
    afresh();
}

void TMonitor::ResetMemory()
{
    Licznik = 0;
    d->mem.clear();
    d->down.clear();
    for (QSet<QString>& s : d->reportedBad)
        s.clear();
    d->potwierdzone.clear();
}

void TMonitor::UstawHasla(CyclePasswords hasla)
{
    d->hasla = std::move(hasla);
}

TDostepnosc TMonitor::Dostepnosc(int slot) const
{
    if (slot < 1 || slot > MaxSerwerow)
        return TDostepnosc();
    return d->dostepnosc[size_t(slot)];
}

bool TMonitor::Potwierdz(const QString& serwer, const QString& urzadzenie)
{
    d->down.FindByKey(KeyHash(serwer, urzadzenie), serwer, urzadzenie, d->same);
    if (d->same.empty())
        return false;
    d->Acknowledge(d->same.front());
    return true;
}

bool TMonitor::PotwierdzWpis(const QString& wpis)
{
    const auto [serwer, urzadzenie] = DeviceOfEntry(wpis);
    return Potwierdz(serwer, urzadzenie);
}

int TMonitor::PotwierdzWszystkie()
{
    // Each device's EventText from its entry nearest the back of the list, as Potwierdz takes it.
    std::map<std::pair<QString, QString>, QString> now;
    for (const Entry* e = d->down.Back(); e; e = e->prev)
        now.emplace(std::make_pair(e->Server().toString(), e->Device().toString()),
                    e->Field(LogRecord::EventText).toString());
    for (auto& [key, text] : now)
        d->potwierdzone[key] = text;
    return int(now.size());
}

bool TMonitor::Potwierdzone(const QString& serwer, const QString& urzadzenie) const
{
    return d->potwierdzone.count({serwer, urzadzenie}) > 0;
}

bool TMonitor::PotwierdzonyWpis(const QString& wpis) const
{
    return d->potwierdzone.count(DeviceOfEntry(wpis)) > 0;
}

QString TMonitor::ZnacznikPotwierdzenia()
{
    return kPotwierdzone;
}

void TMonitor::Impl::Acknowledge(const Entry* e)
{
    potwierdzone[{e->Server().toString(), e->Device().toString()}] = e->Field(LogRecord::EventText).toString();
}

bool TMonitor::Impl::InDown(const QString& server, const QString& device)
{
    down.FindByKey(KeyHash(server, device), server, device, same);
    return !same.empty();
}

// A device that has left slDown is up again: its acknowledgement ends.
void TMonitor::Impl::ForgetRecovered()
{
    for (auto it = potwierdzone.begin(); it != potwierdzone.end();) {
        if (InDown(it->first.first, it->first.second))
            ++it;
        else
            it = potwierdzone.erase(it);
    }
}

TMonitor::Password TMonitor::Impl::PasswordsOfCycle()
{
    if (hasla)
        return hasla();
    return [this](int, const QString& haslo) { return deszyfruj(haslo); };
}

void TMonitor::Impl::NoteReachability(int i, bool failed, TDateTime fetchStart)
{
    TDostepnosc& s = dostepnosc[size_t(i)];
    if (!failed) {
        s = TDostepnosc();
        return;
    }
    if (s.Bledy == 0)
        s.BrakOd = fetchStart;
    ++s.Bledy;
}

void TMonitor::Monitoruj()
{
    CycleLists lists;
    int R = 10;
    int historia = 8;
    Start = d->clock.Now();
    TrwaMonitoring = true;
    d->view.SetBalloonText(QString());
    d->view.SetBalloonTitle(QStringLiteral("Velkor Monitor"));
    d->view.SetTrayHint(QString());
    std::exception_ptr failure;
    try {
        ++Licznik;
        d->RunCycle(*this, lists, R, historia);
    } catch (...) {
        failure = std::current_exception();
    }
    d->FinalReport(*this, lists, historia);
    if (failure)
        std::rethrow_exception(failure);
}

void TMonitor::Impl::RunCycle(TMonitor& m, CycleLists& lists, int& R, int& historia)
{
    const quint64 serial = ++cycleSerial;
    const QString sciezka = Read(QStringLiteral("Sciezka"), QStringLiteral("/velkor-monit-log/"));
    R = StrToInt(Read(QStringLiteral("RepeatTime"), QStringLiteral("10")));
    const int timeout = StrToInt(Read(QStringLiteral("ConnectTimeout"), QStringLiteral("500")));
    historia = StrToInt(Read(QStringLiteral("Historia"), QStringLiteral("8")));
    const QString caFile = Read(QStringLiteral("CAFile"), QString());
    const int totalMs = TotalMs();

    DropUnconvertible(lists);
    keys.Collect();
    if (m.Licznik == 1) {
        // A first cycle neither expires nor recovers: the time indexes are made when a later
        // cycle needs them.
        mem.DeferDue();
        down.DeferDue();
    }

    // Every server of the cycle is downloaded in one batch; the servers are then taken one by one
    // in slot order, as if each had been downloaded just before its turn.
    struct Visited {
        int slot;
        QString url;
        qsizetype request;  // index in requests; -1 when its password failed
        QString passwordError;
    };
    std::vector<Visited> visited;
    std::vector<TFetchRequest> requests;
    Password password;
    // Messages run while a password or the downloads are awaited. When they ran another cycle
    // (the options command runs one at once), that cycle has read the logs and moved the last
    // tests: what this one would read is older than what it did, and walking it would report its
    // lines again. This cycle then leaves everything as the other one left it.
    bool superseded = false;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        if (!Monitorowany(m.Srv[i]))
            continue;
        const TDaneSerwera s = m.Srv[i];  // a copy: the table may be reloaded while a password is awaited
        Visited v{i, (s.SSL == QLatin1String("1") ? QStringLiteral("https://") : QStringLiteral("http://")) + s.IP +
                         sciezka + QStringLiteral("monit_log.txt"),
                  -1, QString()};
        QString pass;
        try {
            if (!password)
                password = PasswordsOfCycle();
            pass = password(i, s.Haslo);
        } catch (const TError& e) {
            v.passwordError = QStringLiteral("Błąd: ") + v.url + QStringLiteral(" -> ") + e.message();
        }
        if (cycleSerial != serial) {
            superseded = true;
            break;
        }
        if (v.passwordError.isEmpty()) {
            TFetchRequest rq;
            rq.Url = v.url;
            rq.User = s.Login;
            rq.Pass = std::move(pass);
            rq.TimeoutSrv = timeout;
            rq.CAFile = caFile;
            rq.TotalMs = totalMs;
            rq.Key = QString::number(i);
            v.request = qsizetype(requests.size());
            requests.push_back(std::move(rq));
        }
        visited.push_back(std::move(v));
    }
    password = nullptr;
    if (!superseded && !visited.empty()) {
        const TDateTime fetchStart = clock.Now();
        std::vector<TFetchResult> results;
        if (!requests.empty())
            results = fetcher.FetchAll(requests);
        superseded = cycleSerial != serial;
        if (!superseded) {
            results.resize(requests.size());
            for (const Visited& v : visited) {
                const int i = v.slot;
                bool failed = true;
                if (v.request < 0) {
                    // No password, no download: as a download that failed.
                    lists.FetchErrors << CutLine(MakeErrorLine(clock.Now(), v.passwordError));
                } else {
                    TFetchResult& r = results[size_t(v.request)];
                    failed = !r.Error.isEmpty();
                    Visit(m, i, v.url, r, R, lists);
                }
                m.Srv[i].OstatniTest = fetchStart;
                NoteReachability(i, failed, fetchStart);
                if (m.Licznik > 1)
                    RecoveryPass(R, lists);
                ServerStatus(m);
            }
        }
    }
    if (!superseded) {
        for (int i = 1; i <= MaxSerwerow; ++i)
            if (std::none_of(visited.begin(), visited.end(), [i](const Visited& v) { return v.slot == i; }))
                dostepnosc[size_t(i)] = TDostepnosc();
    }
    StatusBar(m, R);
    view.ProcessMessages();
}

// Entries that do not convert (none that the cycle made) leave both lists, with one error line
// per server named in them.
void TMonitor::Impl::DropUnconvertible(CycleLists& lists)
{
    if (mem.UnconvertibleCount() == 0 && down.UnconvertibleCount() == 0)
        return;
    std::vector<DroppedEntries> dropped;
    for (EntryList* list : {&mem, &down}) {
        list->Unconvertible(order);
        for (Entry* e : order) {
            const QString server = e->Server().toString();
            auto it = std::find_if(dropped.begin(), dropped.end(), [&](const DroppedEntries& x) { return x.server == server; });
            if (it == dropped.end()) {
                DroppedEntries x;
                x.server = server;
                x.first = e->text;
                x.why = ConversionFailure(e->Field(LogRecord::EventDate), e->Field(LogRecord::EventTime),
                                          e->Field(LogRecord::PeriodMinutes));
                dropped.push_back(x);
                it = dropped.end() - 1;
            }
            ++it->count;
            list->Erase(e);
        }
    }
    const TDateTime now = clock.Now();
    for (const DroppedEntries& x : dropped)
        lists.FetchErrors << CutLine(MakeErrorLine(now, x.ErrorText()));
    if (!potwierdzone.empty())
        ForgetRecovered();
}

void TMonitor::Impl::Visit(TMonitor& m, int i, const QString& url, TFetchResult& r, int R, CycleLists& lists)
{
    if (!r.Error.isEmpty()) {
        // A failed download has no lines; a torn line waits for the next download.
        lists.FetchErrors << CutLine(MakeErrorLine(clock.Now(), r.Error));
        return;
    }
    const QStringList& lines = r.Plik;
    const QString tornNow = r.Torn.isEmpty() ? QString() : r.Torn;
    TornTail& st = torn[i];
    WalkInput in{lines};
    in.size = r.Size;
    TornTail next;
    if (st.SamePlace(url, lines)) {
        if (lines.size() > st.at && lines[st.at].startsWith(st.text)) {
            // Whole now.
            if (!st.counted) {
                in.completion = st.at;
                in.completionLastTest = st.lastTest;
            }
        } else if (lines.size() == st.at && !tornNow.isNull() && tornNow == st.text) {
            // Unchanged since the last download: the writer stopped mid-line; the line counts
            // as complete from now on.
            in.extra = &tornNow;
            if (!st.counted) {
                in.completion = st.at;
                in.completionLastTest = st.lastTest;
            }
            next = st;
            next.counted = true;
        } else if (lines.size() == st.at && !st.counted && !tornNow.isNull() && tornNow.startsWith(st.text)) {
            // Still being written: it keeps the last test of its first sighting.
            next = st;
            next.text = tornNow;
        }
    }
    if (!next.valid && !tornNow.isNull()) {
        next.valid = true;
        next.url = url;
        next.text = tornNow;
        next.before = lines.isEmpty() ? QString() : lines.last();
        next.at = lines.size();
        next.lastTest = m.Srv[i].OstatniTest;
    }
    if (!in.extra && !tornNow.isNull())
        in.size -= tornNow.size();  // the line being written is not part of what the walk sees
    if (in.Count() > 0)
        WalkLines(m, i, in, R, lists);
    st = std::move(next);
    r.Plik.clear();
}

void TMonitor::Impl::WalkLines(TMonitor& m, int i, const WalkInput& in, int R, CycleLists& lists)
{
    const QString nazwa = m.Srv[i].Nazwa;
    const size_t serverHash = ServerHash(nazwa);
    const bool nameHasBar = nazwa.contains(u'|');
    // Entries made of this walk's lines are written once the walk is over (also when it fails).
    struct Settle {
        EntryList& a;
        EntryList& b;
        ~Settle()
        {
            a.Settle();
            b.Settle();
        }
    } settle{mem, down};
    const double repeat = R / 1440.0;
    const int licznik = m.Licznik;
    // "now" of the expiry rule, read once for the walk.
    const TDateTime now = clock.Now();
    const double expiry = now - 1.5 * R / 1440.0;
    QString whole;
    bool wholeShown = false;
    BadLines bad;
    const QSet<QString>& badBefore = reportedBad[i];
    QSet<QString> badNow;
    // Events of devices acknowledged when they were reported: (device, EventText). Whether they
    // alert is known once the walk has met every line of the server.
    std::vector<std::pair<QString, QString>> ackedEvents;

    // What a line needs lies apart in memory: its text, its key's slot, its key, the key's
    // entries. Each is asked for some lines ahead of the walk, the next step once the one before
    // has had time to arrive. The key hashes of the lines ahead are kept for the walk.
    constexpr qsizetype kTextAhead = 8;
    constexpr qsizetype kSlotAhead = 4;
    constexpr qsizetype kKeyAhead = 2;
    constexpr qsizetype kEntriesAhead = 1;
    constexpr qsizetype kTextBytes = 256;
    std::array<size_t, 8> hashAhead{};
    auto hashOf = [&](qsizetype j) -> size_t& { return hashAhead[size_t(j) & 7]; };
    // The device is the text before the first "|" (none: empty), as LineView splits it.
    auto lookAhead = [&](qsizetype j) {
        const QString& l = in.At(j);
        const char16_t* p = reinterpret_cast<const char16_t*>(l.constData());
        qsizetype e = 0;
        while (e < l.size() && p[e] != u'|')
            ++e;
        hashOf(j) = KeyHash(serverHash, e < l.size() ? QStringView(p, e) : QStringView());
        keys.PrefetchSlot(hashOf(j));
    };
    auto prefetchText = [&](qsizetype j) {
#if defined(__GNUC__)
        const QString& l = in.At(j);
        const char* p = reinterpret_cast<const char*>(l.constData());
        const qsizetype bytes = std::min<qsizetype>(l.size(), kTextBytes) * qsizetype(sizeof(QChar));
        for (qsizetype b = 0; b < bytes; b += 64)
            __builtin_prefetch(p + b);
#else
        (void)j;
#endif
    };
    const qsizetype last = in.Count() - 1;
    for (qsizetype j = last; j >= 0 && j > last - kSlotAhead; --j)
        lookAhead(j);
    for (qsizetype j = last - kSlotAhead; j >= 0 && j > last - kTextAhead; --j)
        prefetchText(j);

    EntryData x;
    for (qsizetype k = last; k >= 0; --k) {
        const QString& L = in.At(k);
        if (k >= kTextAhead)
            prefetchText(k - kTextAhead);
        if (k >= kSlotAhead)
            lookAhead(k - kSlotAhead);
        if (k >= kKeyAhead)
            keys.PrefetchKey(hashOf(k - kKeyAhead));
        if (k >= kEntriesAhead)
            keys.PrefetchEntries(hashOf(k - kEntriesAhead));
        const TDateTime ostatniTest = k == in.completion ? in.completionLastTest : m.Srv[i].OstatniTest;
        const TDateTime windowStart = ostatniTest - 10.0 / 86400.0;
        LineView A(L);
        // A stamp that does not convert cannot be placed in time: it does not stop the walk.
        if (A.stampOk && windowStart > A.t)
            break;

        // The line's own entry (x, kept between lines), made when a list needs it.
        bool xMade = false;

        // What the passes would convert of the line and of its entry must convert; otherwise the
        // line is left out with an error line.
        qint64 period = 0;
        bool converts = !A.present || (A.stampOk && TryPeriodMinutes(A.Field(LogRecord::PeriodMinutes), period));
        const bool entryLikeLine = A.wellFormed && L.size() <= kMaxLineChars;
        if (converts && !entryLikeLine) {
            // The entry splits otherwise than the line: it has fields of its own.
            x = MakeEntryData(CutLine(MakeEntry(L, nazwa)));
            xMade = true;
            converts = Converts(x);
        }
        if (!converts) {
            if (!badBefore.contains(L)) {
                if (bad.count++ == 0) {
                    bad.newest = L;
                    bad.why = ConversionFailure(A.Field(LogRecord::EventDate), A.Field(LogRecord::EventTime),
                                                A.Field(LogRecord::PeriodMinutes));
                    if (bad.why.isEmpty() && xMade)
                        bad.why = ConversionFailure(x.Field(LogRecord::EventDate), x.Field(LogRecord::EventTime),
                                                    x.Field(LogRecord::PeriodMinutes));
                }
            }
            badNow.insert(L);
            continue;
        }

        const QStringView device = A.Field(LogRecord::Device);
        const size_t hash = hashOf(k);
        Q_ASSERT(hash == KeyHash(serverHash, device));
        EntryKey* const key = keys.Find(hash, nazwa, device);  // null: neither list has the device
        const bool dateEmpty = A.field[LogRecord::EventDate].len == 0;

        // A line of an acknowledged device with another EventText ends the acknowledgement.
        bool acked = false;
        if (!potwierdzone.empty()) {
            const auto it = potwierdzone.find({nazwa, device.toString()});
            if (it != potwierdzone.end()) {
                if (it->second == A.Field(LogRecord::EventText))
                    acked = true;
                else
                    potwierdzone.erase(it);
            }
        }

        auto entry = [&]() -> const EntryData& {
            if (!xMade) {
                if (A.wellFormed && !nameHasBar && L.size() + nazwa.size() + 1 <= kMaxLineChars) {
                    // Same fields, the server name in slot 7, the same stamp; the text is
                    // written when the walk is over, if the entry is still in a list then.
                    if (!x.text.isNull())
                        x.text = QString();
                    x.line = &L;
                    x.server = &nazwa;
                    for (int s = 0; s <= LogRecord::PeriodMinutes; ++s)
                        x.field[s] = A.field[s];
                    x.field[LogRecord::ServerName] = FieldSpan{qint32(L.size()), qint32(nazwa.size())};
                    for (int s = LogRecord::ServerName + 1; s < LogRecord::kSlots; ++s)
                        x.field[s] = FieldSpan{};
                    x.wellFormed = true;
                    x.keyHash = hash;
                    x.key = key;
                    x.present = A.present;
                    x.valid = A.present;
                    x.t = A.t;
                    x.periodOk = true;
                    x.period = period;
                    if (!A.present)
                        x.periodOk = TryPeriodMinutes(x.Field(LogRecord::PeriodMinutes), x.period);
                } else {
                    x = MakeEntryData(CutLine(MakeEntry(L, nazwa)));
                }
                xMade = true;
            }
            return x;
        };
        auto report = [&]() {
            if (acked)
                ackedEvents.emplace_back(device.toString(), A.Field(LogRecord::EventText).toString());
            else
                lists.Alert = true;
            if (dateEmpty) {
                // The whole answer is shown once per server and cycle.
                if (!wholeShown) {
                    if (whole.isNull())
                        whole = WholeAnswer(in);
                    lists.NewEvents << whole;
                    wholeShown = true;
                }
            } else {
                lists.NewEvents << CutLine(A.EventLine(nazwa));
            }
        };
        // The entries of the device are those FindByKey gave.
        auto isSame = [&](const Entry* e) { return std::find(same.begin(), same.end(), e) != same.end(); };

        // Memory pass. Only the entries of the device and those due to expire can change; they
        // are taken in list order from the last to the first, as the rules walk the list.
        bool found = false;
        if (!mem.empty()) {
            mem.FindByKey(key, same);
            due.clear();
            if (licznik > 1)
                mem.TakeDueUpTo(expiry, due);
            // Nothing due: the device's entries alone, already from the last to the first.
            const bool sameOnly = due.empty();
            if (!sameOnly) {
                order.assign(same.begin(), same.end());
                order.insert(order.end(), due.begin(), due.end());
                std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
                order.erase(std::unique(order.begin(), order.end()), order.end());
            }
            for (Entry* e : sameOnly ? same : order) {
                if (A.present && e->present && (sameOnly || isSame(e)) && A.t >= e->t + repeat) {
                    report();
                    Replace(mem, e, entry());
                } else if (licznik > 1 && e->present && e->t <= expiry) {
                    mem.Erase(e);
                }
            }
            found = !same.empty();
        }
        if (!found) {
            report();
            if (!mem.Contains(entry()))
                mem.PushFront(entry());
        }

        // Down pass. The entry's own time is not compared.
        found = false;
        if (!down.empty()) {
            down.FindByKey(key, same);
            for (Entry* e : same)
                if (A.present && e->present && A.t > ostatniTest)
                    Replace(down, e, entry());
            found = !same.empty();
        }
        if (!found && !down.Contains(entry()))
            down.PushFront(entry());
    }

    for (const auto& [device, text] : ackedEvents) {
        const auto it = potwierdzone.find({nazwa, device});
        if (it == potwierdzone.end() || it->second != text)
            lists.Alert = true;
    }
    reportedBad[i] = std::move(badNow);
    if (bad.count > 0)
        lists.FetchErrors << CutLine(MakeErrorLine(clock.Now(), bad.ErrorText(nazwa)));
}

void TMonitor::Impl::RecoveryPass(int R, CycleLists& lists)
{
    const TDateTime now = clock.Now();
    const double recent = now - 1.2 * R / 1440.0;
    // The time index is ordered by t + window; the rule itself decides at the margin.
    down.TakeDueUpTo(now + 1e-6, due);
    order.clear();
    for (Entry* e : due) {
        if (now - SilenceWindow(e->period) > e->t)
            order.push_back(e);
        else
            down.ReturnDue(e);
    }
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
    for (Entry* e : order) {
        if (e->t >= recent)
            lists.Recoveries << CutLine(MakeRecoveryLine(now, SplitLogLine(e->text)));
        down.Erase(e);
    }
    if (!order.empty() && !potwierdzone.empty())
        ForgetRecovered();
}

void TMonitor::Impl::ServerStatus(const TMonitor& m)
{
    const QString now = FormatDateTime(clock.Now());
    view.BeginStatusUpdate();
    if (m.Licznik <= 1) {
        view.SetStatusText(now + QStringLiteral(" Czekam na zakończenie najbliższego testu przez Velkora....."));
        view.SetTrayHint(mem.empty() ? QStringLiteral("Velkor Monitor - status: OK")
                                     : QStringLiteral("Velkor Monitor - są archiwalen zdarzenia (") +
                                           QString::number(mem.size()) + u')');
    } else {
        view.ClearStatus();
        if (!down.empty()) {
            if (potwierdzone.empty()) {
                const QStringList texts = down.Texts();
                for (qsizetype p = texts.size() - 1; p >= 0; --p)
                    view.AppendStatus(texts[p]);
            } else {
                for (const Entry* e = down.Back(); e; e = e->prev) {
                    const bool acked = potwierdzone.count({e->Server().toString(), e->Device().toString()}) > 0;
                    view.AppendStatus(acked ? e->text + kPotwierdzone : e->text);
                }
            }
            view.SetTrayHint(QStringLiteral("Velkor Monitor (") + QString::number(down.size()) + u')');
        } else {
            view.SetStatusText(now + QStringLiteral("  Brak urządzeń ze statusem \"Down\""));
            view.SetTrayHint(QStringLiteral("Velkor Monitor - status: OK"));
        }
    }
    view.EndStatusUpdate();
}

void TMonitor::Impl::StatusBar(const TMonitor& m, int R)
{
    view.SetStatusPanel(0, QStringLiteral("Testów: ") + QString::number(m.Licznik));
    if (m.Licznik > 1)
        view.SetStatusPanel(1, QStringLiteral("Down: ") + QString::number(down.size()));
    const TDateTime now = clock.Now();
    view.SetStatusPanel(2, QStringLiteral("t = ") + FormatSeconds((now - m.Start) * 86400.0) + QStringLiteral(" [s]"));
    view.SetStatusPanel(3, QStringLiteral("Test: ") + FormatDateTime(clock.Now()));
    view.SetStatusPanel(4, QStringLiteral("Powtórzenie komunikatu co: ") + QString::number(R) + QStringLiteral(" [min]"));
}

void TMonitor::Impl::FinalReport(TMonitor& m, CycleLists& lists, int historia)
{
    if (!lists.Recoveries.isEmpty()) {
        for (qsizetype p = lists.Recoveries.size() - 1; p >= 0; --p)
            view.AppendEvent(lists.Recoveries[p]);
        view.AppendEvent(Separator());
    }
    if (!lists.NewEvents.isEmpty()) {
        if (m.Licznik == 1)
            view.AppendEvent(HistoryHeader(historia));
        for (qsizetype p = lists.NewEvents.size() - 1; p >= 0; --p)
            view.AppendEvent(lists.NewEvents[p]);
        view.SetBalloonText(m.Licznik == 1 ? QStringLiteral("Wykryto archiwalne zdarzenie monitoringu \r\nIlość zdarzeń: ") +
                                                 QString::number(mem.size())
                                           : QStringLiteral("Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: ") +
                                                 QString::number(lists.NewEvents.size()));
        view.SetBalloonKind(CycleView::BalloonKind::Warning);
    }
    if (!lists.FetchErrors.isEmpty()) {
        for (qsizetype p = lists.FetchErrors.size() - 1; p >= 0; --p)
            view.AppendEvent(lists.FetchErrors[p]);
        QString text = view.BalloonText();
        if (!text.isEmpty())
            text += QStringLiteral("\r\n");
        text += QStringLiteral("Wykryto błąd");
        view.SetBalloonText(text);
        view.SetBalloonKind(CycleView::BalloonKind::Error);
    }
    const bool errorsAlert = !lists.FetchErrors.isEmpty() && m.Licznik > 1;
    if (!lists.NewEvents.isEmpty() || errorsAlert) {
        view.AppendEvent(Separator());
        // Repeats of acknowledged devices alone are printed, and that is all.
        if (lists.Alert || errorsAlert) {
            if (view.IsMinimized()) {
                view.SetTrayAnimation(false);
                view.SetTrayIconIndex(-1);
                view.SetTrayIconIndex(1);
                view.ShowBalloon();
                view.StartAnimationDelay();
                try {
                    if (Read(QStringLiteral("Sound"), QStringLiteral("1")) == QLatin1String("1"))
                        view.PlaySoundFile(Read(QStringLiteral("SciezkaDzwiek"), m.DomyslnyDzwiek));
                } catch (...) {
                    // A sound that cannot be read or played leaves the report as it is.
                }
            } else if (!view.IsEventPaneFocused()) {
                view.StartFlash();
                try {
                    view.PlaySoundFile(Read(QStringLiteral("SciezkaDzwiek"), m.DomyslnyDzwiek));
                } catch (...) {
                }
            }
        }
    }
    lists = CycleLists();
    view.ScrollEventPane(view.EventLineCount());
    if (m.Licznik == 1)
        mem.clear();
    m.TrwaMonitoring = false;
}

void TMonitor::SetIntervalFromSettings(TMonitorTimer& timer)
{
    const qint64 testTime = StrToInt(d->Read(QStringLiteral("TestTime"), QStringLiteral("60")));
    const qint64 ms = std::clamp<qint64>((testTime + 1) * 1050, 0, std::numeric_limits<int>::max());
    if (timer.Interval() != int(ms))
        timer.SetInterval(int(ms));
}

void TMonitor::TimerMonitorujTimer(TMonitorTimer& timer)
{
    SetIntervalFromSettings(timer);
    if (!TrwaMonitoring)
        Monitoruj();
}

void TMonitor::OptionsCommand(TMonitorTimer& timer, const std::function<bool()>& showDialog,
                              const std::function<void()>& applyStyle)
{
    timer.SetEnabled(false);
    // The timer runs again whatever fails on the way (a setting that does not convert, the
    // cycle's own error): otherwise monitoring would stop without a word until the next options.
    struct Reenable {
        TMonitorTimer& t;
        ~Reenable() { t.SetEnabled(true); }
    } reenable{timer};
    if (showDialog())
        ResetMemory();
    WczytajDaneSerwerow();
    SetIntervalFromSettings(timer);
    applyStyle();
    Monitoruj();
}
