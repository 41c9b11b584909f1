// What a cycle learns from the servers' logs: the entries that no longer convert, the walk of
// each server's lines against the event memory and the Down list (with the rules for a last line
// still being written), and the devices that have gone quiet long enough to be up again.

#include "MonitorImpl.h"
#include "logformat/LogFormat.h"

#include <cmath>
#include <optional>


using namespace monitor;

namespace monitor {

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

// What one server's walk is given: the complete lines, possibly one more line that counts as
// complete (a torn line whose writer stopped), and the line to be read against an earlier last test.
struct WalkInput {
    const QStringList& lines;
    const QString* extra = nullptr;
    qsizetype completion = -1;
    TDateTime completionLastTest = 0;
    TDateTime extraLastTest = 0;  // the last test the extra line is read against
    TDateTime edge = 0;  // lines from here on will be met again by the next walk (its 10 s look-back)
    qint64 size = 0;  // bytes of the answer
    qint64 breaks = 0;      // its line breaks and their bytes (0: not known)
    qint64 breakBytes = 0;
    const QByteArray* breakWidths = nullptr;  // each line's own break, where the fetcher kept them
    bool extraUnfinished = false;  // extra is a line whose writer stopped before closing its fields

    qsizetype Count() const { return lines.size() + (extra ? 1 : 0); }
    const QString& At(qsizetype k) const { return k < lines.size() ? lines[k] : *extra; }
};

}  // namespace monitor

namespace {

// The silence window of a Down entry, in days.
double SilenceWindow(qint64 period)
{
    return 2.0 * (double(ClampPeriod(period)) + 1.0) / 1440.0;
}

// A stamp further ahead than this is an agent's wrong clock: its line would never expire.
constexpr double kFutureDays = 1.0;

// A downloaded line split in place: spans of its fields and its stamp.
struct LineView {
    const QString* line = nullptr;
    FieldSpan field[7];
    bool wellFormed = false;  // exactly seven "|", the last at the end
    bool logForm = false;     // seven fields closed by "|" (or more): a line of the log's form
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
        bool more = true;
        for (qsizetype i = 0; more && i < n; ++i)
            if (p[i] == u'|')
                more = bar(i);
        // Seven bars, the seventh at the very end.
        wellFormed = counter == 7 && start == n;
        logForm = counter >= 7;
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

// The whole answer shown for a line without a date keeps its first 64 KiB, and at most its first
// 200 lines (a page of bare line breaks would otherwise push the event pane's history out).
constexpr qsizetype kMaxAnswerChars = 64 * 1024;
constexpr qsizetype kMaxAnswerLines = 200;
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

// Log lines of one server whose period is out of range: walked with the nearest bound.
struct OddPeriods {
    qsizetype count = 0;
    QString newest;
    qint64 period = 0;

    QString ErrorText(const QString& server) const
    {
        const QString range = QStringLiteral("0–%1 min").arg(kMaxPeriodMinutes);
        const QString taken = QString::number(ClampPeriod(period));
        if (count == 1)
            return QStringLiteral("Błąd: ") + server + QStringLiteral(" -> okres %1 min w wierszu ").arg(period) +
                   Quoted(newest) + QStringLiteral(" poza zakresem ") + range + QStringLiteral(": przyjęto ") + taken;
        return QStringLiteral("Błąd: ") + server + QStringLiteral(" -> okres poza zakresem ") + range +
               QStringLiteral(" w %1 ").arg(count) +
               Plural(count, QStringLiteral("wierszu"), QStringLiteral("wierszach"), QStringLiteral("wierszach")) +
               QStringLiteral(", najnowszy ") + Quoted(newest) + QStringLiteral(": przyjęto ") + taken;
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
}// All seven fields of a line are closed: it has seven "|" or more.
bool FieldsClosed(const QString& line)
{
    return line.count(u'|') >= 7;
}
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
    qint64 shown = 0;       // characters shown, with a CR LF after each line
    qint64 shownChars = 0;  // ... without them
    qint64 shownBreaks = 0; // lines shown that had a break in the answer (not a line still being written)
    qint64 shownBreakBytes = 0;  // ... and those breaks' own bytes, where the fetcher kept them
    for (qsizetype k = 0; k < n; ++k) {
        const qsizetype len = std::min(in.At(k).size(), kMaxLineChars);
        if ((total > kMaxAnswerChars && shown + len + 2 > kMaxAnswerChars) || k == kMaxAnswerLines)
            break;
        text += CutLine(in.At(k));
        text += QLatin1String("\r\n");
        shown += len + 2;
        shownChars += len;
        if (k < in.lines.size()) {
            ++shownBreaks;
            if (in.breakWidths)
                shownBreakBytes += k < in.breakWidths->size() ? in.breakWidths->at(k) : 1;
        }
    }
    // Left out: lines past the bound, or bytes the download already cut (a line longer than
    // kMaxLineChars, the start of a huge body). Counted in the answer's own bytes where the
    // fetcher counted its line breaks: a line shown stands for its characters and its break as the
    // answer had it (one byte for LF or CR, two for CR LF), not as the pane shows it.
    qint64 whole = std::max(in.size, uncut);
    qint64 shownOfWhole = shown;
    if (in.breakWidths) {
        whole = in.size;
        shownOfWhole = shownChars + shownBreakBytes;
    } else if (in.breaks > 0) {
        whole = in.size;
        shownOfWhole = shownChars + shownBreaks * in.breakBytes / in.breaks;
    }
    if (shownOfWhole < whole) {
        text += QStringLiteral("[... pominięto ") + Grouped(whole - shownOfWhole) + QStringLiteral(" z ") +
                Grouped(whole) + QStringLiteral(" bajtów odpowiedzi]\r\n");
    }
    return text;
}

}  // namespace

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
        lists.Blad(0, QString(), CutLine(MakeErrorLine(now, x.ErrorText())));
    if (!potwierdzone.empty())
        ForgetRecovered();
}

void TMonitor::Impl::Visit(int i, const QString& url, TFetchResult& r, TDateTime fetchStart, int R, CycleLists& lists)
{
    if (!r.Error.isEmpty()) {
        // A failed download has no lines; a torn line waits for the next download.
        lists.Blad(i, m.Srv[i].Nazwa, CutLine(MakeErrorLine(clock.Now(), r.Error)));
        if (r.Fault == TFetchFault::PinMismatch)
            lists.Serwer(i, m.Srv[i].Nazwa).ZmianaCertyfikatu = true;
        return;
    }
    NoteGrowth(i, r, fetchStart, lists);
    const TDateTime now0 = clock.Now();
    // A body of more lines than are kept (a page of bare line breaks, say): said once, while it lasts.
    if (r.LinesLeftOut > 0 && !zaDuzo[size_t(i)]) {
        lists.Blad(i, m.Srv[i].Nazwa,
                   CutLine(MakeErrorLine(now0, QStringLiteral("Błąd: ") + m.Srv[i].Nazwa +
                                                   QStringLiteral(" -> odpowiedź ma za dużo wierszy: pominięto ") +
                                                   Grouped(r.LinesLeftOut) + QStringLiteral(" najstarszych, zostało ") +
                                                   Grouped(r.Plik.size()))));
    }
    zaDuzo[size_t(i)] = r.LinesLeftOut > 0;
    const QStringList& lines = r.Plik;
    const QString tornNow = r.Torn.isEmpty() ? QString() : r.Torn;
    const bool closed = !tornNow.isNull() && FieldsClosed(tornNow);
    TornTail& st = torn[i];
    WalkInput in{lines};
    in.size = r.Size;
    in.breaks = r.Breaks;
    in.breakBytes = r.BreakBytes;
    if (!r.BreakWidths.isEmpty())
        in.breakWidths = &r.BreakWidths;
    in.extraLastTest = m.Srv[i].OstatniTest;
    in.edge = fetchStart - 10.0 / 86400.0;
    const TDateTime now = now0;
    TornTail next;
    // Walks the last line now, after the complete ones, read against this last test: the one of
    // its first sighting while it was held, else the server's own.
    auto walkExtra = [&](TDateTime lastTest) {
        in.extra = &tornNow;
        in.extraLastTest = lastTest;
        in.extraUnfinished = !closed;
    };
    // The same, for the held line: once walked, it is never held again.
    auto walkTorn = [&](const TornTail& held) {
        walkExtra(held.lastTest);
        next = held;
        next.text = tornNow;
        next.counted = true;
    };
    if (st.SamePlace(url, lines)) {
        if (lines.size() > st.at && lines[st.at].startsWith(st.text)) {
            // Whole now: read as of its first sighting (a new last line after it is read as any other).
            if (!st.counted) {
                in.completion = st.at;
                in.completionLastTest = st.lastTest;
            }
        } else if (lines.size() == st.at && !tornNow.isNull() && tornNow.startsWith(st.text)) {
            if (st.counted) {
                next = st;
                next.text = tornNow;
                // A closed last line is a line like any other on every walk that meets it (it stops
                // the walk where it is older than the last test).
                if (closed)
                    walkExtra(m.Srv[i].OstatniTest);
            } else if (closed) {
                walkTorn(st);
            } else if (tornNow != st.text) {
                // Still being written.
                next = st;
                next.text = tornNow;
                next.changedAt = now;
                next.unchanged = 0;
            } else if (st.unchanged + 2 >= kStalledDownloads &&
                       std::llround((now - st.changedAt) * 86400.0) >= std::llround(kStalledMinutes * 60)) {
                // Its writer has stopped: this download is at least the kStalledDownloads-th to show it.
                walkTorn(st);
            } else {
                next = st;
                ++next.unchanged;
            }
        }
    }
    if (!next.valid && !tornNow.isNull()) {
        next.valid = true;
        next.url = url;
        next.text = tornNow;
        next.before = lines.isEmpty() ? QString() : lines.last();
        next.at = lines.size();
        next.lastTest = m.Srv[i].OstatniTest;
        next.changedAt = now;
        if (closed)
            walkTorn(next);
    }
    if (!in.extra && !tornNow.isNull())
        in.size -= r.TornBytes > 0 ? r.TornBytes : tornNow.size();  // the line being written is not part of what the walk sees
    if (in.Count() > 0)
        WalkLines(i, in, R, lists);
    st = std::move(next);
    r.Plik.clear();
}

namespace {

// One server's walk: its lines from the newest back to where the window of its last test begins,
// each taken through the rules in turn. The walk's own line entry, x, is made only when a list
// needs it, and written only if it is still in a list when the walk is over.
class TServerWalk {
public:
    TServerWalk(TMonitor::Impl& d, int i, const WalkInput& in, int R, CycleLists& lists)
        : d_(d), i_(i), in_(in), lists_(lists), nazwa_(d.m.Srv[i].Nazwa), serverHash_(ServerHash(nazwa_)),
          nameHasBar_(nazwa_.contains(u'|')), repeat_(R / 1440.0), licznik_(d.m.Licznik), now_(d.clock.Now()),
          expiry_(now_ - 1.5 * R / 1440.0), badBefore_(d.reportedBad[i]), filtr_(d.Filtr(i))
    {
    }

    void Run()
    {
        for (qsizetype k = in_.Count() - 1; k >= 0; --k) {
            if (!Take(k))
                break;
            // The look-back of 10 s before the last test meets again lines the last walk took:
            // they are not taken twice (their memory entries may have gone meanwhile).
            if (A_->stampOk && A_->t >= in_.edge)
                edgeNow_.insert(*L_);
            if (!edgeBefore_.isEmpty() && edgeBefore_.contains(*L_))
                continue;
            if (!Converts())
                continue;
            if (!A_->logForm) {
                // Not a line of the log (a web server's page, a line cut short): shown, and it
                // alerts, but it is no device: never remembered, never Down.
                acked_ = false;
                Report();
                continue;
            }
            // The server's rules: a line they leave out is not reported, remembered or Down.
            if (!filtr_.Pusty() && filtr_.Pomija(device_, A_->Field(LogRecord::EventText), A_->Field(LogRecord::EventMessage))) {
                ++pominiete_;
                continue;
            }
            Acknowledgement();
            MemoryPass();
            DownPass();
        }
        Finish();
    }

private:
    // The line at k, placed in time: false when it lies before the window (the walk ends there).
    bool Take(qsizetype k)
    {
        k_ = k;
        L_ = &in_.At(k);
        if (k == in_.completion)
            ostatniTest_ = in_.completionLastTest;
        else if (k == in_.lines.size())
            ostatniTest_ = in_.extraLastTest;
        else
            ostatniTest_ = d_.m.Srv[i_].OstatniTest;
        A_.emplace(*L_);
        xMade_ = false;
        // A stamp that does not convert cannot be placed in time: it does not stop the walk.
        return !(A_->stampOk && ostatniTest_ - 10.0 / 86400.0 > A_->t);
    }

    // What the passes would convert of the line and of its entry must convert; otherwise the line
    // is left out with one error line for the server (the newest such line named).
    bool Converts()
    {
        const LineView& A = *A_;
        period_ = 0;
        bool converts;
        if (!A.logForm) {
            // Never an entry: only its place in time must convert.
            converts = !A.present || A.stampOk;
            device_ = A.Field(LogRecord::Device);
        } else {
            converts = !A.present || (A.stampOk && TryPeriodMinutes(A.Field(LogRecord::PeriodMinutes), period_));
        }
        const bool future = converts && A.stampOk && A.t > now_ + kFutureDays;
        if (future)
            converts = false;
        if (converts && A.logForm && !(A.wellFormed && L_->size() <= kMaxLineChars)) {
            // The entry splits otherwise than the line: it has fields of its own.
            x_ = MakeEntryData(CutLine(MakeEntry(*L_, nazwa_)));
            xMade_ = true;
            converts = ::Converts(x_);
        }
        if (converts && !A.logForm)
            return true;
        if (converts) {
            device_ = A.Field(LogRecord::Device);
            hash_ = KeyHash(serverHash_, device_);
            key_ = d_.keys.Find(hash_, nazwa_, device_);  // null: neither list has the device
            if (A.present && ClampPeriod(period_) != period_ && odd_.count++ == 0) {
                odd_.newest = *L_;
                odd_.period = period_;
            }
            return true;
        }
        if (!badBefore_.contains(*L_) && bad_.count++ == 0) {
            bad_.newest = *L_;
            // A line its writer never finished is told as such, whatever its stamp says.
            if (in_.extraUnfinished && k_ == in_.lines.size()) {
                bad_.why = QStringLiteral("wiersz nie został dokończony (zamknięte pola: %1 z 7)").arg(L_->count(u'|'));
            } else if (future) {
                bad_.why = QStringLiteral("czas wiersza jest ponad dobę w przyszłości");
            } else {
                bad_.why = ConversionFailure(A.Field(LogRecord::EventDate), A.Field(LogRecord::EventTime),
                                             A.Field(LogRecord::PeriodMinutes));
                if (bad_.why.isEmpty() && xMade_)
                    bad_.why = ConversionFailure(x_.Field(LogRecord::EventDate), x_.Field(LogRecord::EventTime),
                                                 x_.Field(LogRecord::PeriodMinutes));
            }
        }
        badNow_.insert(*L_);
        return false;
    }

    // A line of an acknowledged device with another EventText ends the acknowledgement.
    void Acknowledgement()
    {
        acked_ = false;
        if (d_.potwierdzone.empty())
            return;
        const auto it = d_.potwierdzone.find({nazwa_, device_.toString()});
        if (it == d_.potwierdzone.end())
            return;
        if (it->second == A_->Field(LogRecord::EventText)) {
            acked_ = true;
        } else {
            d_.potwierdzone.erase(it);
            ackEnded_ = true;
        }
    }

    const EntryData& LineEntry()
    {
        if (xMade_)
            return x_;
        const LineView& A = *A_;
        EntryData& x = x_;
        if (A.wellFormed && !nameHasBar_ && L_->size() + nazwa_.size() + 1 <= kMaxLineChars) {
            // Same fields, the server name in slot 7, the same stamp; the text is written when the
            // walk is over, if the entry is still in a list then.
            if (!x.text.isNull())
                x.text = QString();
            x.line = L_;
            x.server = &nazwa_;
            for (int s = 0; s <= LogRecord::PeriodMinutes; ++s)
                x.field[s] = A.field[s];
            x.field[LogRecord::ServerName] = FieldSpan{qint32(L_->size()), qint32(nazwa_.size())};
            for (int s = LogRecord::ServerName + 1; s < LogRecord::kSlots; ++s)
                x.field[s] = FieldSpan{};
            x.wellFormed = true;
            x.keyHash = hash_;
            x.key = key_;
            x.present = A.present;
            x.valid = A.present;
            x.t = A.t;
            x.periodOk = true;
            x.period = period_;
            if (!A.present)
                x.periodOk = TryPeriodMinutes(x.Field(LogRecord::PeriodMinutes), x.period);
        } else {
            x = MakeEntryData(CutLine(MakeEntry(*L_, nazwa_)));
        }
        xMade_ = true;
        return x;
    }

    void Report()
    {
        const LineView& A = *A_;
        // A muted device's line is shown as any other, but raises no alarm and no notice of its own.
        const bool muted = A.logForm && d_.Wyciszony(nazwa_, device_);
        if (muted) {
        } else if (acked_) {
            ackedEvents_.emplace_back(device_.toString(), A.Field(LogRecord::EventText).toString());
        } else {
            lists_.Alert = true;
        }
        TZdarzenieSerwera z;
        z.Urzadzenie = device_.toString();
        z.Szczegol = A.Field(LogRecord::DeviceDetail).toString();
        z.Tekst = A.Field(LogRecord::EventText).toString();
        z.Komunikat = A.Field(LogRecord::EventMessage).toString();
        if (A.field[LogRecord::EventDate].len > 0) {
            lists_.NewEvents << CutLine(A.EventLine(nazwa_));
            // The pane shows a server's lines oldest first: the walk meets them newest first.
            if (!muted)
                lists_.Serwer(i_, nazwa_).Zdarzenia.prepend(z);
            return;
        }
        // A line without a date shows the whole answer, once per server and cycle.
        if (!wholeShown_) {
            lists_.NewEvents << WholeAnswer(in_);
            wholeShown_ = true;
            z.CalaOdpowiedz = true;
            lists_.Serwer(i_, nazwa_).Zdarzenia.prepend(z);
        }
    }

    // Memory pass: a line due again is reported and replaces its entry; entries older than the
    // expiry leave; a device not in the memory is reported and put at the front. Only the entries
    // of the device and those due to expire can change; they are taken in list order from the last
    // to the first, as the rules walk the list.
    void MemoryPass()
    {
        EntryList& mem = d_.mem;
        std::vector<Entry*>& same = d_.same;
        bool found = false;
        if (!mem.empty()) {
            mem.FindByKey(key_, same);
            std::vector<Entry*>& due = d_.due;
            std::vector<Entry*>& order = d_.order;
            due.clear();
            if (licznik_ > 1)
                mem.TakeDueUpTo(expiry_, due);
            // Nothing due: the device's entries alone, already from the last to the first.
            const bool sameOnly = due.empty();
            if (!sameOnly) {
                order.assign(same.begin(), same.end());
                order.insert(order.end(), due.begin(), due.end());
                std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
                order.erase(std::unique(order.begin(), order.end()), order.end());
            }
            auto isSame = [&](const Entry* e) { return std::find(same.begin(), same.end(), e) != same.end(); };
            const LineView& A = *A_;
            for (Entry* e : sameOnly ? same : order) {
                if (A.present && e->present && (sameOnly || isSame(e)) && A.t >= e->t + repeat_) {
                    Report();
                    TMonitor::Impl::Replace(mem, e, LineEntry());
                } else if (licznik_ > 1 && e->present && e->t <= expiry_) {
                    mem.Erase(e);
                }
            }
            found = !same.empty();
        }
        if (!found) {
            Report();
            if (!mem.Contains(LineEntry()))
                mem.PushFront(LineEntry());
        }
    }

    // Down pass: a line of a Down device newer than the last test and than its entry replaces
    // the entry, so the entry holds the device's newest line and its silence is counted from
    // there; a device not in the list is put at the front.
    void DownPass()
    {
        EntryList& down = d_.down;
        bool found = false;
        if (!down.empty()) {
            down.FindByKey(key_, d_.same);
            for (Entry* e : d_.same)
                if (A_->present && e->present && A_->t > ostatniTest_ && A_->t > e->t)
                    TMonitor::Impl::Replace(down, e, LineEntry());
            found = !d_.same.empty();
        }
        if (!found && !down.Contains(LineEntry()))
            down.PushFront(LineEntry());
    }

    // Whether the repeats of acknowledged devices alert is known once every line has been met.
    void Finish()
    {
        for (const auto& [device, text] : ackedEvents_) {
            const auto it = d_.potwierdzone.find({nazwa_, device});
            if (it == d_.potwierdzone.end() || it->second != text)
                lists_.Alert = true;
        }
        if (ackEnded_)
            d_.ZapiszPotwierdzenia();
        if (pominiete_ > 0) {
            lists_.Serwer(i_, nazwa_).Pominiete += pominiete_;
            lists_.Pominiete += pominiete_;
        }
        d_.reportedBad[i_] = std::move(badNow_);
        d_.krawedz[i_] = std::move(edgeNow_);
        if (bad_.count > 0) {
            lists_.Blad(i_, nazwa_, CutLine(MakeErrorLine(d_.clock.Now(), bad_.ErrorText(nazwa_))));
        }
        if (odd_.count > 0)
            lists_.Blad(i_, nazwa_, CutLine(MakeErrorLine(d_.clock.Now(), odd_.ErrorText(nazwa_))));
    }

    TMonitor::Impl& d_;
    const int i_;
    const WalkInput& in_;
    CycleLists& lists_;
    const QString nazwa_;
    const size_t serverHash_;
    const bool nameHasBar_;
    const double repeat_;
    const int licznik_;
    const TDateTime now_;  // read once for the walk
    const double expiry_;  // "now" of the expiry rule
    const QSet<QString>& badBefore_;
    const TFiltrLinii& filtr_;
    int pominiete_ = 0;
    QSet<QString> badNow_;
    const QSet<QString> edgeBefore_{d_.krawedz[i_]};
    QSet<QString> edgeNow_;
    BadLines bad_;
    OddPeriods odd_;
    bool wholeShown_ = false;
    bool ackEnded_ = false;  // a line ended an acknowledgement
    // Events of devices acknowledged when they were reported: (device, EventText).
    std::vector<std::pair<QString, QString>> ackedEvents_;

    // The line being walked.
    qsizetype k_ = 0;
    const QString* L_ = nullptr;
    std::optional<LineView> A_;
    TDateTime ostatniTest_ = 0;
    qint64 period_ = 0;
    QStringView device_;
    size_t hash_ = 0;
    EntryKey* key_ = nullptr;
    bool acked_ = false;
    EntryData x_;
    bool xMade_ = false;

    // Entries made of the walk's lines point into them and into nazwa_: they are written once the
    // walk is over (also when it fails), before anything of the walk goes.
    struct Settle {
        EntryList& a;
        EntryList& b;
        ~Settle()
        {
            a.Settle();
            b.Settle();
        }
    } settle_{d_.mem, d_.down};
};

}  // namespace

void TMonitor::Impl::WalkLines(int i, const WalkInput& in, int R, CycleLists& lists)
{
    TServerWalk(*this, i, in, R, lists).Run();
}

void TMonitor::Impl::RecoveryPass(int R, CycleLists& lists)
{
    const TDateTime now = clock.Now();
    // Each entry is judged as of the last walk of its server's log (the moment its download
    // started; now for a server no walk is known of): a server that failed, is switched off or
    // waits for its turn in this cycle has told nothing since, and a walk that comes long after its
    // download (the event loop held up, the machine asleep) tells only what the log said then. Its
    // silence counts from no earlier than the end of the last gap in what was read of that log.
    struct Seen {
        QStringView name;
        TDateTime asOf;
        TDateTime from;
    };
    std::vector<Seen> seen;
    for (auto it = przejrzany.cbegin(); it != przejrzany.cend(); ++it)
        seen.push_back({it.key(), std::min(now, it->o), it->bezLukiOd});
    // A server with a limit on its log's silence (LogBezZmian) says its agent writes at least that
    // often: a device's silence tells something only once the log has grown after the device's
    // window ended. Until then (and while the log stands beyond its limit) it is not recovered.
    struct Growth {
        QString name;
        TDateTime grew;
    };
    std::vector<Growth> limited;
    for (int i = 1; i <= MaxSerwerow; ++i)
        if (m.Srv[i].LogBezZmian > 0 && !m.Srv[i].Nazwa.isEmpty())
            limited.push_back({m.Srv[i].Nazwa, wzrost[size_t(i)].nazwa == m.Srv[i].Nazwa ? wzrost[size_t(i)].zmiana : 0});
    auto silenceTold = [&](const Entry* e, TDateTime t) {
        for (const Growth& g : limited)
            if (g.name == e->Server())
                return g.grew >= t + SilenceWindow(e->period);
        return true;
    };
    struct Judged {
        TDateTime asOf;
        TDateTime t;
    };
    auto judge = [&](const Entry* e) {
        const QStringView server = e->Server();
        for (const Seen& s : seen)
            if (s.name == server)
                return Judged{s.asOf, std::max(e->t, s.from)};
        return Judged{now, e->t};
    };
    // The time index is ordered by t + window; the rule itself decides at the margin.
    down.TakeDueUpTo(now + 1e-6, due);
    order.clear();
    for (Entry* e : due) {
        const Judged j = judge(e);
        if (j.asOf - SilenceWindow(e->period) > j.t && (limited.empty() || silenceTold(e, j.t)))
            order.push_back(e);
        else
            down.ReturnDue(e);
    }
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->ord > b->ord; });
    for (Entry* e : order) {
        const Judged j = judge(e);
        // A device of a limited server is up only now that its log has grown: said whenever it is.
        const bool held = std::any_of(limited.begin(), limited.end(), [&](const Growth& g) { return g.name == e->Server(); });
        if (held || j.t >= j.asOf - 1.2 * R / 1440.0)
            lists.Recoveries << CutLine(MakeRecoveryLine(now, SplitLogLine(e->text)));
        down.Erase(e);
    }
    if (!order.empty() && !potwierdzone.empty())
        ForgetRecovered();
}
