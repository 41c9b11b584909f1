#include "Monitor.h"

#include "EntryList.h"
#include "Error.h"
#include "INI.h"
#include "logformat/LogFormat.h"

#include <algorithm>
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
    StampBuffer stamp;
    bool present = false;
    TDateTime t = 0;

    QStringView Field(int slot) const { return QStringView(*line).mid(field[slot].pos, field[slot].len); }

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
        BuildStampInto(Field(LogRecord::EventDate), Field(LogRecord::EventTime), stamp);
        present = IsStampPresent(StampView());
    }

    QStringView StampView() const { return QStringView(stamp.constData(), stamp.size()); }

    // The event line: the cycle's record of the line has the server name in slot 7 and a blank
    // behind a non-empty DeviceDetail.
    QString EventLine(const QString& serverName) const
    {
        LogRecord rec;
        for (int s = 0; s <= LogRecord::PeriodMinutes; ++s)
            rec[s] = Field(s).toString();
        rec[LogRecord::ServerName] = serverName;
        rec[LogRecord::Stamp] = StampView().toString();
        if (!rec[LogRecord::DeviceDetail].isEmpty())
            rec[LogRecord::DeviceDetail] += u' ';
        return MakeEventLine(rec, QString());
    }
};

struct CycleLists {
    QStringList NewEvents;
    QStringList FetchErrors;
    QStringList Recoveries;
};

[[noreturn]] void ThrowStamp(const Entry& e)
{
    ParseStamp(BuildStamp(e.Field(LogRecord::EventDate), e.Field(LogRecord::EventTime)));
    throw TConvertError(QStringLiteral("stamp"));  // not reached: the stamp was found not to convert
}

}  // namespace

struct TMonitor::Impl {
    const TIni& ini;
    const TClock& clock;
    CycleView& view;
    TLogFetcher& fetcher;
    Unscramble deszyfruj;

    // The two lists live as long as the monitor; nothing releases them while a cycle runs.
    EntryList mem{EntryList::Kind::Memory};
    EntryList down{EntryList::Kind::Down};

    std::vector<Entry*> same, due, order;

    Impl(const TIni& i, const TClock& c, CycleView& v, TLogFetcher& f, Unscramble d)
        : ini(i), clock(c), view(v), fetcher(f), deszyfruj(std::move(d))
    {
    }

    QString Read(const QString& key, const QString& def) const { return ini.ReadKey(kSection, key, def); }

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
    void WalkLines(TMonitor& m, int i, const QStringList& plik, int R, CycleLists& lists);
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

void TMonitor::WczytajDaneSerwerow()
{
    ::WczytajDaneSerwerow(Srv, d->ini, d->clock);
}

void TMonitor::ResetMemory()
{
    Licznik = 0;
    d->mem.clear();
    d->down.clear();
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
    const QString sciezka = Read(QStringLiteral("Sciezka"), QStringLiteral("/velkor-monit-log/"));
    R = StrToInt(Read(QStringLiteral("RepeatTime"), QStringLiteral("10")));
    const int timeout = StrToInt(Read(QStringLiteral("ConnectTimeout"), QStringLiteral("500")));
    historia = StrToInt(Read(QStringLiteral("Historia"), QStringLiteral("8")));
    const QString caFile = Read(QStringLiteral("CAFile"), QString());

    // Every server of the cycle is downloaded in one batch; the servers are then taken one by one
    // in slot order, as if each had been downloaded just before its turn.
    std::vector<int> visited;
    std::vector<TFetchRequest> requests;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const TDaneSerwera& s = m.Srv[i];
        if (s.Nazwa.isEmpty() || s.IP.size() <= 6)
            continue;
        TFetchRequest rq;
        rq.Url = (s.SSL == QLatin1String("1") ? QStringLiteral("https://") : QStringLiteral("http://")) + s.IP + sciezka +
                 QStringLiteral("monit_log.txt");
        rq.User = s.Login;
        rq.Pass = deszyfruj(s.Haslo);
        rq.TimeoutSrv = timeout;
        rq.CAFile = caFile;
        visited.push_back(i);
        requests.push_back(std::move(rq));
    }
    if (!requests.empty()) {
        const TDateTime fetchStart = clock.Now();
        std::vector<TFetchResult> results = fetcher.FetchAll(requests);
        results.resize(requests.size());
        for (size_t k = 0; k < visited.size(); ++k) {
            const int i = visited[k];
            TFetchResult& r = results[k];
            if (!r.Error.isEmpty())
                lists.FetchErrors << MakeErrorLine(clock.Now(), r.Error);
            WalkLines(m, i, r.Plik, R, lists);
            r.Plik.clear();
            m.Srv[i].OstatniTest = fetchStart;
            if (m.Licznik > 1)
                RecoveryPass(R, lists);
            ServerStatus(m);
        }
    }
    StatusBar(m, R);
    view.ProcessMessages();
}

void TMonitor::Impl::WalkLines(TMonitor& m, int i, const QStringList& plik, int R, CycleLists& lists)
{
    const QString nazwa = m.Srv[i].Nazwa;
    const TDateTime ostatniTest = m.Srv[i].OstatniTest;
    const TDateTime windowStart = ostatniTest - 10.0 / 86400.0;
    const bool nameHasBar = nazwa.contains(u'|');
    const double repeat = R / 1440.0;
    const int licznik = m.Licznik;
    QString whole;
    bool wholeShown = false;

    for (qsizetype k = plik.size() - 1; k >= 0; --k) {
        const QString& L = plik[k];
        LineView A(L);
        if (A.present) {
            if (!TryParseStamp(A.StampView(), A.t))
                ParseStamp(A.StampView());  // raises the conversion error
            if (windowStart > A.t)
                break;
        }
        const QStringView device = A.Field(LogRecord::Device);
        const size_t key = KeyHash(nazwa, device);
        const bool dateEmpty = A.field[LogRecord::EventDate].len == 0;

        // The line's own entry, made when a list needs it.
        EntryData x;
        bool xMade = false;
        auto entry = [&]() -> const EntryData& {
            if (!xMade) {
                if (A.wellFormed && !nameHasBar) {
                    // Same fields, the server name in slot 7, the same stamp.
                    x.text = MakeEntry(L, nazwa);
                    for (int s = 0; s <= LogRecord::PeriodMinutes; ++s)
                        x.field[s] = A.field[s];
                    x.field[LogRecord::ServerName] = FieldSpan{qint32(L.size()), qint32(nazwa.size())};
                    x.wellFormed = true;
                    x.keyHash = key;
                    x.present = A.present;
                    x.valid = A.present;
                    x.t = A.t;
                    const QStringView p = x.Field(LogRecord::PeriodMinutes);
                    x.periodOk = !p.isEmpty() && p.size() <= 9 &&
                                 std::all_of(p.begin(), p.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
                    if (x.periodOk)
                        x.period = p.toLongLong();
                    else
                        x = MakeEntryData(x.text);
                } else {
                    x = MakeEntryData(MakeEntry(L, nazwa));
                }
                xMade = true;
            }
            return x;
        };
        auto report = [&]() {
            if (dateEmpty) {
                // The whole answer is shown once per server and cycle.
                if (!wholeShown) {
                    if (whole.isNull())
                        whole = WholeText(plik);
                    lists.NewEvents << whole;
                    wholeShown = true;
                }
            } else {
                lists.NewEvents << A.EventLine(nazwa);
            }
        };
        auto isSame = [&](const Entry* e) { return e->Device() == device && e->Server() == nazwa; };

        // Memory pass.
        bool found = false;
        if (!mem.empty()) {
            mem.FindByKey(key, nazwa, device, same);
            bool literal = licznik > 1 && mem.Blocking() > 0;
            for (const Entry* e : same)
                literal = literal || (A.present && e->present && !e->valid);
            const TDateTime now = clock.Now();
            const double expiry = now - 1.5 * R / 1440.0;
            if (literal) {
                // An entry whose stamp does not convert: the passes go entry by entry and stop
                // with the conversion error where the rules first convert it.
                mem.Snapshot(order);
                for (Entry* e : order) {
                    const bool sameDevice = isSame(e);
                    if (sameDevice && A.present && e->present) {
                        if (!e->valid)
                            ThrowStamp(*e);
                        if (A.t >= e->t + repeat) {
                            report();
                            Replace(mem, e, entry());
                            found = true;
                            continue;
                        }
                    }
                    if (licznik > 1 && e->present) {
                        if (!e->valid)
                            ThrowStamp(*e);
                        if (e->t <= expiry)
                            mem.Erase(e);
                    }
                    if (sameDevice)
                        found = true;
                }
            } else {
                // Only the entries of the device and those due to expire can change; they are
                // taken in list order from the last to the first, as the rules walk the list.
                due.clear();
                if (licznik > 1)
                    mem.TakeDueUpTo(expiry, due);
                order.assign(same.begin(), same.end());
                order.insert(order.end(), due.begin(), due.end());
                std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
                order.erase(std::unique(order.begin(), order.end()), order.end());
                for (Entry* e : order) {
                    if (A.present && e->present && isSame(e) && A.t >= e->t + repeat) {
                        report();
                        Replace(mem, e, entry());
                    } else if (licznik > 1 && e->present && e->t <= expiry) {
                        mem.Erase(e);
                    }
                }
                found = !same.empty();
            }
        }
        if (!found) {
            report();
            if (!mem.Contains(entry()))
                mem.PushFront(entry());
        }

        // Down pass. The entry's own time is not compared.
        found = false;
        if (!down.empty()) {
            down.FindByKey(key, nazwa, device, same);
            for (Entry* e : same)
                if (A.present && e->present && A.t > ostatniTest)
                    Replace(down, e, entry());
            found = !same.empty();
        }
        if (!found && !down.Contains(entry()))
            down.PushFront(entry());
    }
}

void TMonitor::Impl::RecoveryPass(int R, CycleLists& lists)
{
    const TDateTime now = clock.Now();
    const double recent = now - 1.2 * R / 1440.0;
    auto leave = [&](Entry* e) {
        if (e->t >= recent)
            lists.Recoveries << MakeRecoveryLine(now, SplitLogLine(e->text));
        down.Erase(e);
    };
    if (down.Blocking() > 0) {
        // An entry whose stamp or period does not convert: entry by entry, up to the error.
        down.Snapshot(order);
        for (Entry* e : order) {
            if (!e->present)
                continue;
            if (!e->valid)
                ThrowStamp(*e);
            const qint64 period = e->periodOk ? e->period : StrToInt(e->Field(LogRecord::PeriodMinutes).toString());
            if (now - SilenceWindow(period) > e->t)
                leave(e);
        }
        return;
    }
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
    for (Entry* e : order)
        leave(e);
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
            const QStringList texts = down.Texts();
            for (qsizetype p = texts.size() - 1; p >= 0; --p)
                view.AppendStatus(texts[p]);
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
    if (!lists.NewEvents.isEmpty() || (!lists.FetchErrors.isEmpty() && m.Licznik > 1)) {
        view.AppendEvent(Separator());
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
