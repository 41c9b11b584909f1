#pragma once

// The cycle against a literal rendering of its rules: every line walks the whole of slMem and
// slDown, every entry is split again, exactly as the rules are written (with the two mends: an
// entry whose text is already in a list is not added again, and the whole answer of a server is
// reported at most once per cycle), and with the rules for what a real network brings: a line or
// an entry that does not convert is left out with one error line per server and cycle (a line
// once, however often later walks meet it), a last line without its line break waits for the
// cycle that sees it whole and is then read against the last test of the cycle that first saw
// it, a writer that left the same unfinished line twice has written it, a closed last line is a
// line like any other on every walk that meets it, a line the last walk took is not taken again by
// the next one's 10 s look-back, a whole answer shows at most 200 lines of its first 64 KiB, and every
// line built is cut at the line limit. And the Down list never says a device is up while it may
// not be: a Down entry keeps its device's newest line, and is judged as of the last walk of its
// server's log, its silence counted from no earlier than the end of the last gap in what was read
// of that log. Generated logs over many cycles must give the same event pane, the same slMem and
// slDown in the same order, the same last-test times and the same errors.

#include "Error.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "EntryList.h"
#include "INI.h"
#include "Monitor.h"
#include "logformat/LogFormat.h"

#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace cycle_oracle {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;

inline QString Cut(const QString& line)
{
    return line.left(kMaxLineChars);
}

inline QString Quote(const QString& text)
{
    return "\"" + (text.size() > 200 ? text.left(200) + "..." : text) + "\"";
}

// "1 234 567"
inline QString Spaced(qint64 n)
{
    QString digits = QString::number(n), out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ' ';
        out += digits[i];
    }
    return out;
}

inline QString Form(qsizetype n, const QString& one, const QString& few, const QString& many)
{
    if (n == 1)
        return one;
    if (n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14))
        return few;
    return many;
}

// The conversion error of what the passes convert of a record: its stamp and its period.
inline QString Unconverted(const LogRecord& rec)
{
    const QString stamp = BuildStamp(rec);
    if (!IsStampPresent(stamp))
        return QString();
    try {
        ParseStamp(stamp);
        StrToInt(rec[LogRecord::PeriodMinutes]);
    } catch (const TError& e) {
        return e.message();
    }
    return QString();
}

struct Oracle {
    QStringList slMem, slDown;
    int Licznik = 0;
    TSrvTable Srv;
    struct Torn {
        bool valid = false;
        QString url, text, before;
        qsizetype at = 0;
        TDateTime lastTest = 0;
        TDateTime changedAt = 0;
        int seen = 0;  // downloads that showed the same text
        bool counted = false;
    };
    std::array<Torn, MaxSerwerow + 1> torn;
    std::array<QStringList, MaxSerwerow + 1> reportedBad;
    // The lines of each server's last walk that the next walk meets again: not taken twice.
    std::array<QStringList, MaxSerwerow + 1> edge;
    // When each server's log was last walked and since when without a gap: a Down entry is judged
    // as of its server's last walk, its silence counted from no earlier than the end of the last gap.
    QMap<QString, TDateTime> walked, noGapSince;

    void Reset()
    {
        slMem.clear();
        slDown.clear();
        Licznik = 0;
        for (QStringList& l : reportedBad)
            l.clear();
        for (QStringList& l : edge)
            l.clear();
    }

    // One cycle; returns the texts appended to the event pane and the error text, if any.
    QStringList Monitoruj(const TIni& ini, const TClock& clock, const FakeFetcher& fetcher, QString& error)
    {
        QStringList NewEvents, FetchErrors, Recoveries;
        int R = 10, historia = 8;
        error.clear();
        try {
            ++Licznik;
            const QString sciezka = ini.ReadKey("0", "Sciezka", "/velkor-monit-log/");
            R = StrToInt(ini.ReadKey("0", "RepeatTime", "10"));
            StrToInt(ini.ReadKey("0", "ConnectTimeout", "500"));
            historia = StrToInt(ini.ReadKey("0", "Historia", "8"));
            Drop(clock, FetchErrors);
            for (int i = 1; i <= MaxSerwerow; ++i) {
                if (Srv[i].Nazwa.isEmpty() || Srv[i].IP.size() <= 6)
                    continue;
                const QString url = (Srv[i].SSL == "1" ? "https://" : "http://") + Srv[i].IP + sciezka + "monit_log.txt";
                const TDateTime fetchStart = clock.Now();
                const TDateTime windowFrom = Srv[i].OstatniTest;
                const TFetchResult r = fetcher.answers.value(url);
                if (!r.Error.isEmpty())
                    FetchErrors << Cut(MakeErrorLine(clock.Now(), r.Error));
                else
                    Visit(i, url, r, fetchStart, R, clock, NewEvents, FetchErrors);
                if (r.Error.isEmpty()) {
                    if (!walked.contains(Srv[i].Nazwa) || windowFrom > walked[Srv[i].Nazwa])
                        noGapSince[Srv[i].Nazwa] = windowFrom;
                    walked[Srv[i].Nazwa] = fetchStart;
                }
                Srv[i].OstatniTest = fetchStart;
                if (Licznik > 1)
                    Recovery(R, clock, Recoveries);
            }
        } catch (const TError& e) {
            error = e.message();
        }
        QStringList pane;
        if (!Recoveries.isEmpty()) {
            for (qsizetype p = Recoveries.size() - 1; p >= 0; --p)
                pane << Recoveries[p];
            pane << QString(113, u'-');
        }
        if (!NewEvents.isEmpty()) {
            if (Licznik == 1)
                pane << "---- historia - " + QString::number(historia) + " h " + QString(92, u'-');
            for (qsizetype p = NewEvents.size() - 1; p >= 0; --p)
                pane << NewEvents[p];
        }
        for (qsizetype p = FetchErrors.size() - 1; p >= 0; --p)
            pane << FetchErrors[p];
        if (!NewEvents.isEmpty() || (!FetchErrors.isEmpty() && Licznik > 1))
            pane << QString(113, u'-');
        if (Licznik == 1)
            slMem.clear();
        return pane;
    }

    // Entries that do not convert leave slMem, then slDown, each walked from its last entry.
    void Drop(const TClock& clock, QStringList& FetchErrors)
    {
        QStringList servers;
        QList<int> counts;
        QStringList firsts, whys;
        for (QStringList* list : {&slMem, &slDown}) {
            for (qsizetype p = list->size() - 1; p >= 0; --p) {
                const LogRecord B = SplitLogLine((*list)[p]);
                const QString why = Unconverted(B);
                if (why.isEmpty())
                    continue;
                const qsizetype g = servers.indexOf(B[LogRecord::ServerName]);
                if (g < 0) {
                    servers << B[LogRecord::ServerName];
                    counts << 1;
                    firsts << (*list)[p];
                    whys << why;
                } else {
                    ++counts[g];
                }
                list->removeAt(p);
            }
        }
        for (qsizetype g = 0; g < servers.size(); ++g) {
            const QString text = counts[g] == 1
                                     ? "Błąd: " + servers[g] + " -> usunięto wpis z pamięci " + Quote(firsts[g]) + ": " + whys[g]
                                     : "Błąd: " + servers[g] + " -> usunięto " + QString::number(counts[g]) + " " +
                                           Form(counts[g], "wpis", "wpisy", "wpisów") + " z pamięci, pierwszy " +
                                           Quote(firsts[g]) + ": " + whys[g];
            FetchErrors << Cut(MakeErrorLine(clock.Now(), text));
        }
    }

    void Visit(int i, const QString& url, const TFetchResult& r, TDateTime fetchStart, int R, const TClock& clock,
               QStringList& NewEvents, QStringList& FetchErrors)
    {
        QStringList lines = r.Plik;
        const QString tornText = r.Torn.isEmpty() ? QString() : r.Torn;
        Torn& st = torn[i];
        qsizetype completion = -1;
        TDateTime completionLastTest = st.lastTest;
        TDateTime extraLastTest = Srv[i].OstatniTest;
        Torn next;
        const bool samePlace = st.valid && st.url == url && lines.size() >= st.at &&
                               (st.at == 0 || lines[st.at - 1] == st.before);
        // All seven fields closed: the line is written, break or not.
        const bool closed = !tornText.isNull() && tornText.count(u'|') >= 7;
        if (samePlace && lines.size() > st.at && lines[st.at].startsWith(st.text)) {
            // A held line come back whole: read against the last test of its first sighting.
            if (!st.counted)
                completion = st.at;
        } else if (samePlace && lines.size() == st.at && !tornText.isNull() && tornText.startsWith(st.text)) {
            next = st;
            next.text = tornText;
            if (st.counted) {
                // Walked before: a closed last line is a line like any other.
                if (closed)
                    lines << tornText;
            } else {
                if (tornText != st.text) {
                    next.changedAt = clock.Now();
                    next.seen = 1;
                } else {
                    ++next.seen;
                }
                // Walked at once when closed; held otherwise, until its writer has been still for
                // ten minutes over three downloads.
                if (closed || (next.seen >= 3 && std::llround((clock.Now() - next.changedAt) * 86400) >= 600)) {
                    extraLastTest = st.lastTest;
                    lines << tornText;
                    next.counted = true;
                }
            }
        }
        if (!next.valid && !tornText.isNull()) {
            next.valid = true;
            next.url = url;
            next.text = tornText;
            next.before = r.Plik.isEmpty() ? QString() : r.Plik.last();
            next.at = r.Plik.size();
            next.lastTest = Srv[i].OstatniTest;
            next.changedAt = clock.Now();
            next.seen = 1;
            if (closed) {
                lines << tornText;
                next.counted = true;
            }
        }
        // The size of what is walked: a torn line not walked is no part of it.
        const qint64 size = r.Size - (lines.size() > r.Plik.size() ? 0 : tornText.size());
        if (!lines.isEmpty())
            Walk(i, lines, completion, completionLastTest, extraLastTest, r.Plik.size(), fetchStart, size, R, clock,
                 NewEvents, FetchErrors, lines.size() > r.Plik.size() && !closed);
        st = next;
    }

    static QString WholeAnswer(const QStringList& lines, qint64 size)
    {
        QString full;
        qint64 uncut = 0;
        for (const QString& l : lines) {
            full += Cut(l) + "\r\n";
            uncut += l.size() + 2;
        }
        const qint64 whole = std::max<qint64>(size, uncut);
        if (full.size() <= 64 * 1024 && whole <= full.size() && lines.size() <= 200)
            return full;
        // The first 64 KiB, and at most 200 lines.
        QString shown;
        qsizetype n = 0;
        for (const QString& l : lines) {
            if (shown.size() + Cut(l).size() + 2 > 64 * 1024 || n++ == 200)
                break;
            shown += Cut(l) + "\r\n";
        }
        return shown + "[... pominięto " + Spaced(whole - shown.size()) + " z " + Spaced(whole) + " bajtów odpowiedzi]\r\n";
    }

    static void Replace(QStringList& list, qsizetype p, const QString& x)
    {
        list.removeAt(p);
        if (!list.contains(x))
            list.append(x);
    }

    // lastUnfinished: the last line is one whose writer stopped before closing its seven fields.
    void Walk(int i, const QStringList& plik, qsizetype completion, TDateTime completionLastTest,
              TDateTime extraLastTest, qsizetype extra, TDateTime fetchStart, qint64 size, int R, const TClock& clock,
              QStringList& NewEvents, QStringList& FetchErrors, bool lastUnfinished)
    {
        const QString whole = WholeAnswer(plik, size);
        bool wholeShown = false;
        QStringList badNow, edgeNow;
        qsizetype badCount = 0, oddCount = 0;
        QString badNewest, badWhy, oddNewest;
        qint64 oddPeriod = 0;
        for (qsizetype k = plik.size() - 1; k >= 0; --k) {
            const QString& L = plik[k];
            const TDateTime lastTest = k == completion ? completionLastTest
                                       : k == extra    ? extraLastTest
                                                       : Srv[i].OstatniTest;
            LogRecord A = SplitLogLine(L);
            A[LogRecord::ServerName] = Srv[i].Nazwa;
            A[LogRecord::Stamp] = BuildStamp(A);
            const bool presentA = IsStampPresent(A[LogRecord::Stamp]);
            TDateTime tA = 0;
            bool placed = false;
            if (presentA) {
                try {
                    tA = ParseStamp(A[LogRecord::Stamp]);
                    placed = true;
                } catch (const TError&) {
                }
                if (placed && lastTest - 10.0 / 86400.0 > tA)
                    break;
            }
            if (placed && tA >= fetchStart - 10.0 / 86400.0)
                edgeNow << L;
            if (edge[i].contains(L))
                continue;
            const QString X = Cut(MakeEntry(L, Srv[i].Nazwa));
            // A line of the log's form has seven fields closed by "|"; any other is shown, never
            // remembered, and only its own stamp must convert.
            const bool logForm = L.count(u'|') >= 7;
            QString why;
            if (logForm) {
                why = Unconverted(A);
            } else if (presentA && !placed) {
                try {
                    ParseStamp(A[LogRecord::Stamp]);
                } catch (const TError& e) {
                    why = e.message();
                }
            }
            // A stamp more than a day ahead is a wrong clock: the line is left out.
            if (why.isEmpty() && placed && tA > clock.Now() + 1.0)
                why = "czas wiersza jest ponad dobę w przyszłości";
            if (why.isEmpty() && logForm)
                why = Unconverted(SplitLogLine(X));
            if (!why.isEmpty()) {
                if (!reportedBad[i].contains(L) && badCount++ == 0) {
                    badNewest = L;
                    badWhy = lastUnfinished && k == plik.size() - 1
                                 ? "wiersz nie został dokończony (zamknięte pola: " + QString::number(L.count(u'|')) + " z 7)"
                                 : why;
                }
                badNow << L;
                continue;
            }
            if (!A[LogRecord::DeviceDetail].isEmpty())
                A[LogRecord::DeviceDetail] += u' ';
            A[LogRecord::DisplayLine] = MakeEventLine(A, whole);
            auto report = [&] {
                if (A[LogRecord::EventDate].isEmpty()) {
                    if (!wholeShown)
                        NewEvents << A[LogRecord::DisplayLine];
                    wholeShown = true;
                } else {
                    NewEvents << Cut(A[LogRecord::DisplayLine]);
                }
            };

            if (!logForm) {
                report();
                continue;
            }
            if (presentA) {
                const qint64 period = StrToInt(A[LogRecord::PeriodMinutes]);
                if (ClampPeriod(period) != period && oddCount++ == 0) {
                    oddNewest = L;
                    oddPeriod = period;
                }
            }

            bool found = false;
            if (!slMem.isEmpty()) {
                for (qsizetype p = slMem.size() - 1; p >= 0; --p) {
                    LogRecord B = SplitLogLine(slMem[p]);
                    B[LogRecord::Stamp] = BuildStamp(B);
                    const bool same = A[LogRecord::ServerName] == B[LogRecord::ServerName] &&
                                      A[LogRecord::Device] == B[LogRecord::Device];
                    const bool presentB = IsStampPresent(B[LogRecord::Stamp]);
                    bool replaced = false;
                    if (presentA && presentB && same && tA >= ParseStamp(B[LogRecord::Stamp]) + R / 1440.0) {
                        report();
                        Replace(slMem, p, X);
                        replaced = true;
                    }
                    if (!replaced && Licznik > 1 && presentB &&
                        ParseStamp(B[LogRecord::Stamp]) <= clock.Now() - 1.5 * R / 1440.0)
                        slMem.removeAt(p);
                    if (same)
                        found = true;
                }
            }
            if (!found) {
                report();
                if (!slMem.contains(X))
                    slMem.prepend(X);
            }

            found = false;
            if (!slDown.isEmpty()) {
                for (qsizetype p = slDown.size() - 1; p >= 0; --p) {
                    LogRecord B = SplitLogLine(slDown[p]);
                    B[LogRecord::Stamp] = BuildStamp(B);
                    const bool same = A[LogRecord::ServerName] == B[LogRecord::ServerName] &&
                                      A[LogRecord::Device] == B[LogRecord::Device];
                    // The entry keeps the device's newest line.
                    if (presentA && IsStampPresent(B[LogRecord::Stamp]) && same && tA > lastTest &&
                        tA > ParseStamp(B[LogRecord::Stamp]))
                        Replace(slDown, p, X);
                    if (same)
                        found = true;
                }
            }
            if (!found && !slDown.contains(X))
                slDown.prepend(X);
        }
        reportedBad[i] = badNow;
        edge[i] = edgeNow;
        if (badCount > 0) {
            const QString text = badCount == 1 ? "Błąd: " + Srv[i].Nazwa + " -> pominięto wiersz dziennika " +
                                                     Quote(badNewest) + ": " + badWhy
                                               : "Błąd: " + Srv[i].Nazwa + " -> pominięto " + QString::number(badCount) +
                                                     " " + Form(badCount, "wiersz", "wiersze", "wierszy") +
                                                     " dziennika, najnowszy " + Quote(badNewest) + ": " + badWhy;
            FetchErrors << Cut(MakeErrorLine(clock.Now(), text));
        }
        if (oddCount > 0) {
            const QString range = QString("0–%1 min").arg(kMaxPeriodMinutes);
            const QString taken = QString::number(ClampPeriod(oddPeriod));
            const QString text = oddCount == 1 ? "Błąd: " + Srv[i].Nazwa + " -> okres " + QString::number(oddPeriod) +
                                                     " min w wierszu " + Quote(oddNewest) + " poza zakresem " + range +
                                                     ": przyjęto " + taken
                                               : "Błąd: " + Srv[i].Nazwa + " -> okres poza zakresem " + range + " w " +
                                                     QString::number(oddCount) + " wierszach, najnowszy " +
                                                     Quote(oddNewest) + ": przyjęto " + taken;
            FetchErrors << Cut(MakeErrorLine(clock.Now(), text));
        }
    }

    void Recovery(int R, const TClock& clock, QStringList& Recoveries)
    {
        for (qsizetype p = slDown.size() - 1; p >= 0; --p) {
            LogRecord B = SplitLogLine(slDown[p]);
            B[LogRecord::Stamp] = BuildStamp(B);
            if (!IsStampPresent(B[LogRecord::Stamp]))
                continue;
            const TDateTime tB = std::max(ParseStamp(B[LogRecord::Stamp]), noGapSince.value(B[LogRecord::ServerName], 0));
            const double W = 2.0 * (double(ClampPeriod(StrToInt(B[LogRecord::PeriodMinutes]))) + 1.0) / 1440.0;
            // As of the last walk of the entry's server (the start of its download).
            const QString server = B[LogRecord::ServerName];
            const TDateTime asOf = !walked.contains(server) ? clock.Now() : std::min(clock.Now(), walked.value(server));
            if (asOf - W > tB) {
                if (tB >= asOf - 1.2 * R / 1440.0)
                    Recoveries << Cut(MakeRecoveryLine(clock.Now(), B));
                slDown.removeAt(p);
            }
        }
    }
};

// What goes wrong in a scenario, and how often (per mille of lines).
struct Mix {
    int malformed;     // no bars, six or eight fields, empty date, text after the last bar
    int badStamp;      // a stamp that does not convert
    int poisonEntry;   // a line whose entry gets a stamp that does not convert
    int badPeriod;     // a period that is not a whole number
    int fetchError;    // per mille of downloads
    int linesPerCycle; // up to this many new lines per server and cycle
    int devices;
    int farBack = 160;   // per mille of stamps far back, which stop the walk
    int edges = 400;     // per mille of stamps at the last test and its 10 s margin
    int reset = 60;      // per mille of cycles after the options dialog's OK
    int torn = 0;        // per mille of downloads that end inside a line being written
    int stuck = 0;       // per mille of such lines whose writer stops there
    int inject = 0;      // per mille of cycles that find entries in the lists that do not convert
    int page = 0;        // per mille of downloads that give a large page instead of the log
    int longLines = 0;   // per mille of lines of about the line limit
};

class Scenario {
public:
    Scenario(unsigned seed, Mix mix) : rng_(seed), mix_(mix) {}

    // Runs the monitor and the oracle side by side and compares them after every cycle.
    void Run(int cycles)
    {
        QTemporaryDir dir;
        TIni ini(dir.path());
        FakeClock clock(At(2026, 12, 15, 1, 30, 0));
        FakeView view;
        FakeFetcher fetcher;
        TMonitor mon(ini, clock, view, fetcher, [](const QString& s) { return s; });
        Oracle oracle;

        const QStringList names = {"S1", "S2", "S3"};
        for (int i = 1; i <= 3; ++i) {
            ini.WriteKey(QString::number(i), "Nazwa", names[i - 1]);
            ini.WriteKey(QString::number(i), "IP", "10.0.0." + QString::number(i) + "0");
        }
        ini.WriteKey("0", "RepeatTime", "5");
        mon.WczytajDaneSerwerow();
        oracle.Srv = mon.Srv;
        std::vector<QStringList> logs(4);
        // The line each agent is writing, and how much of it a download shows.
        std::vector<QString> writing(4);
        std::vector<qsizetype> written(4, 0);
        std::vector<bool> stuck(4, false);

        for (int c = 0; c < cycles; ++c) {
            SCOPED_TRACE("cycle " + std::to_string(c));
            const TDateTime now = clock.Now() + Pick(1, 12) * kMinute + Pick(0, 59) * kSecond;
            if (Chance(80))
                ini.WriteKey("0", "RepeatTime", QString::number(std::array{0, 1, 5, 10, 30}[Pick(0, 4)]));
            if (Chance(mix_.reset)) {
                mon.ResetMemory();
                oracle.Reset();
            }
            if (Chance(mix_.inject)) {
                QStringList mem = oracle.slMem, down = oracle.slDown;
                for (QStringList* list : {&mem, &down})
                    for (int k = Pick(0, 3); k > 0; --k)
                        list->insert(Pick(0, int(list->size())), Unconvertible(names, now));
                mon.UstawListy(mem, down);
                oracle.slMem = mem;
                oracle.slDown = down;
                injected_ += mem.size() + down.size();
            }
            for (int i = 1; i <= 3; ++i) {
                const QString url = "http://10.0.0." + QString::number(i) + "0/velkor-monit-log/monit_log.txt";
                if (Chance(120))  // the log was rotated
                    logs[i] = logs[i].mid(std::max<qsizetype>(0, logs[i].size() - Pick(0, 3)));
                if (!writing[i].isEmpty()) {
                    if (stuck[i] ? Chance(200) : Chance(600)) {
                        logs[i] << writing[i];
                        writing[i].clear();
                        stuck[i] = false;
                    } else if (!stuck[i] && Chance(500)) {
                        written[i] = Pick(int(written[i]), int(writing[i].size()) - 1);
                    }
                }
                if (writing[i].isEmpty()) {
                    const int n = Pick(0, mix_.linesPerCycle);
                    for (int k = 0; k < n; ++k)
                        logs[i] << MakeLine(mon.Srv[i].OstatniTest, now, names);
                    if (Chance(mix_.torn)) {
                        writing[i] = MakeLine(mon.Srv[i].OstatniTest, now, names);
                        if (writing[i].size() < 2)
                            writing[i].clear();
                        else
                            written[i] = Pick(1, int(writing[i].size()) - 1);
                        stuck[i] = Chance(mix_.stuck);
                        torn_ += !writing[i].isEmpty();
                    }
                }
                if (Chance(mix_.fetchError)) {
                    fetcher.SetError(url, "Błąd: " + url + " -> Connection refused");
                } else if (Chance(mix_.page)) {
                    // A server's error page instead of the log: a large one or a small one.
                    QStringList page;
                    const bool large = Chance(700);
                    for (int k = 0; k < (large ? 30 : 4); ++k)
                        page << "<p>" + QString::number(k) + QString(large ? 2500 : 40, u'x') + "</p>";
                    fetcher.SetAnswer(url, page, QString(), Chance(500) ? 0 : qint64(Pick(1, 900)) * 1000000);
                } else {
                    const QString tornText = writing[i].isEmpty() ? QString() : writing[i].left(written[i]);
                    qint64 size = tornText.size();
                    for (const QString& l : logs[i])
                        size += l.size() + 2;
                    fetcher.SetAnswer(url, logs[i], tornText, size);
                }
            }
            clock.set(now);

            view.pane.clear();
            QString monError;
            try {
                mon.Monitoruj();
            } catch (const TError& e) {
                monError = e.message();
            }
            QString oracleError;
            const QStringList expectedPane = oracle.Monitoruj(ini, clock, fetcher, oracleError);

            ASSERT_EQ(monError, oracleError);
            ASSERT_EQ(view.pane.join("\r\n"), expectedPane.join("\r\n"));
            ASSERT_EQ(mon.slMem(), oracle.slMem);
            ASSERT_EQ(mon.slDown(), oracle.slDown);
            for (int i = 1; i <= MaxSerwerow; ++i)
                ASSERT_EQ(mon.Srv[i].OstatniTest, oracle.Srv[i].OstatniTest) << i;
            ASSERT_EQ(mon.Licznik, oracle.Licznik);
            const QString joined = expectedPane.join("\n");
            events_ += expectedPane.size();
            errors_ += !oracleError.isEmpty();
            badLines_ += joined.count(" dziennika");
            dropped_ += joined.count(" z pamięci");
            recoveries_ += expectedPane.filter(" : Down -> Up").size();
            cutAnswers_ += joined.count(" bajtów odpowiedzi]");
            longShown_ += std::count_if(expectedPane.begin(), expectedPane.end(),
                                        [](const QString& l) { return l.size() == kMaxLineChars; });
            maxDown_ = std::max(maxDown_, oracle.slDown.size());
        }
    }

    qsizetype events_ = 0;
    qsizetype errors_ = 0;
    qsizetype badLines_ = 0;
    qsizetype dropped_ = 0;
    qsizetype injected_ = 0;
    qsizetype torn_ = 0;
    qsizetype recoveries_ = 0;
    qsizetype cutAnswers_ = 0;
    qsizetype longShown_ = 0;
    qsizetype maxDown_ = 0;

private:
    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool Chance(int perMille) { return Pick(0, 999) < perMille; }

    static QString Date(TDateTime t) { return FromDayCount(t).toString("dd.MM.yyyy"); }
    static QString Time(TDateTime t) { return FromDayCount(t).toString("HH:mm:ss"); }

    // A stamp near something that matters: the last test and its 10 s margin, or the moment
    // of the cycle, or a little while before it.
    TDateTime Moment(TDateTime lastTest, TDateTime now)
    {
        if (Chance(mix_.farBack))
            return now - Pick(0, 24 * 60) * kMinute;
        if (!Chance(mix_.edges))
            return lastTest + (now - lastTest) * Pick(0, 1000) / 1000.0;
        switch (Pick(0, 4)) {
        case 0:
            return lastTest - 10 * kSecond + Pick(-2, 2) * kSecond;
        case 1:
            return lastTest + Pick(-3, 3) * kSecond;
        case 2:
            return now - Pick(0, 40) * kMinute;
        case 3:
            return lastTest + Pick(0, 600) * kSecond;
        default:
            return now - Pick(0, 3) * kSecond;
        }
    }

    // An entry that does not convert, of one of the servers or of none.
    QString Unconvertible(const QStringList& names, TDateTime now)
    {
        const QString dev = "dev" + QString::number(Pick(1, mix_.devices));
        const QString server = Chance(200) ? QString() : names[Pick(0, 2)];
        switch (Pick(0, 2)) {
        case 0:
            return dev + "|d|ev|31.02.2026|" + Time(now) + "|m|1|" + server + "|";
        case 1:
            return dev + "|d|ev|" + Date(now) + "|" + Time(now) + "|m|x|" + server + "|";
        default:
            return dev + "|d|ev|" + Date(now) + "|" + Time(now) + "|m||" + server + "|";
        }
    }

    QString MakeLine(TDateTime lastTest, TDateTime now, const QStringList& names)
    {
        const TDateTime t = Moment(lastTest, now);
        const QString dev = "dev" + QString::number(Pick(1, mix_.devices));
        QString detail = Chance(300) ? QString() : "det" + QString::number(Pick(0, 2));
        if (Chance(mix_.longLines))
            detail += QString(Pick(4040, 4070), u'l');  // lines of about the limit, some over it
        const QString msg = "m" + QString::number(Pick(0, 3));
        QString period = QString::number(Pick(0, 6));
        if (Chance(mix_.badPeriod))
            period = Chance(500) ? QString() : "x";
        // A longer line is cut at the limit by the fetcher.
        const QString well = Cut(dev + "|" + detail + "|ev|" + Date(t) + "|" + Time(t) + "|" + msg + "|" + period + "|");
        if (Chance(mix_.badStamp))
            return dev + "|d|ev|31.02.2026|" + Time(t) + "|m|1|";
        if (Chance(mix_.poisonEntry)) {
            if (Chance(500))
                return dev + "|d|ev|" + Date(now + 1) + "|" + Time(t);  // four bars: no period
            return dev + "|d|ev|31.02.2026";  // three bars: no date of its own, its entry's does not convert
        }
        if (Chance(mix_.malformed)) {
            switch (Pick(0, 6)) {
            case 0:
                return "no bars " + dev;
            case 1:
                return well.left(well.size() - 1);  // no final bar
            case 2:
                return well + names[Pick(0, 2)] + "|";  // an eighth field naming a server
            case 3:
                return well + "tail";
            case 4:
                return dev + "|" + detail + "|ev||" + Time(t) + "|" + msg + "|" + period + "|";  // no date
            case 5:
                return QString();
            default:
                return dev + "|" + detail + "|ev|" + Date(t) + "||" + msg + "|" + period + "|";  // date only
            }
        }
        return well;
    }

    std::mt19937 rng_;
    Mix mix_;
};

}  // namespace cycle_oracle
