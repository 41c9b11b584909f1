// The cycle against a literal rendering of its rules: every line walks the whole of slMem and
// slDown, every entry is split again, exactly as the rules are written (with the two mends: an
// entry whose text is already in a list is not added again, and the whole answer of a server is
// reported at most once per cycle). Generated logs over many cycles must give the same event pane,
// the same slMem and slDown in the same order, the same last-test times and the same errors.

#include "Error.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"
#include "logformat/LogFormat.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;

struct Oracle {
    QStringList slMem, slDown;
    int Licznik = 0;
    TSrvTable Srv;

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
            for (int i = 1; i <= MaxSerwerow; ++i) {
                if (Srv[i].Nazwa.isEmpty() || Srv[i].IP.size() <= 6)
                    continue;
                const QString url = (Srv[i].SSL == "1" ? "https://" : "http://") + Srv[i].IP + sciezka + "monit_log.txt";
                const TDateTime fetchStart = clock.Now();
                const TFetchResult r = fetcher.answers.value(url);
                if (!r.Error.isEmpty())
                    FetchErrors << MakeErrorLine(clock.Now(), r.Error);
                Walk(i, r.Plik, R, clock, NewEvents);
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

    static void Replace(QStringList& list, qsizetype p, const QString& x)
    {
        list.removeAt(p);
        if (!list.contains(x))
            list.append(x);
    }

    void Walk(int i, const QStringList& plik, int R, const TClock& clock, QStringList& NewEvents)
    {
        const QString whole = WholeText(plik);
        bool wholeShown = false;
        for (qsizetype k = plik.size() - 1; k >= 0; --k) {
            const QString& L = plik[k];
            LogRecord A = SplitLogLine(L);
            A[LogRecord::ServerName] = Srv[i].Nazwa;
            A[LogRecord::Stamp] = BuildStamp(A);
            if (!A[LogRecord::DeviceDetail].isEmpty())
                A[LogRecord::DeviceDetail] += u' ';
            const bool presentA = IsStampPresent(A[LogRecord::Stamp]);
            TDateTime tA = 0;
            if (presentA) {
                tA = ParseStamp(A[LogRecord::Stamp]);
                if (Srv[i].OstatniTest - 10.0 / 86400.0 > tA)
                    break;
            }
            A[LogRecord::DisplayLine] = MakeEventLine(A, whole);
            const QString X = MakeEntry(L, Srv[i].Nazwa);
            auto report = [&] {
                if (A[LogRecord::EventDate].isEmpty()) {
                    if (!wholeShown)
                        NewEvents << A[LogRecord::DisplayLine];
                    wholeShown = true;
                } else {
                    NewEvents << A[LogRecord::DisplayLine];
                }
            };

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
                    if (presentA && IsStampPresent(B[LogRecord::Stamp]) && same && tA > Srv[i].OstatniTest)
                        Replace(slDown, p, X);
                    if (same)
                        found = true;
                }
            }
            if (!found && !slDown.contains(X))
                slDown.prepend(X);
        }
    }

    void Recovery(int R, const TClock& clock, QStringList& Recoveries)
    {
        for (qsizetype p = slDown.size() - 1; p >= 0; --p) {
            LogRecord B = SplitLogLine(slDown[p]);
            B[LogRecord::Stamp] = BuildStamp(B);
            if (!IsStampPresent(B[LogRecord::Stamp]))
                continue;
            const TDateTime tB = ParseStamp(B[LogRecord::Stamp]);
            const double W = 2.0 * (double(StrToInt(B[LogRecord::PeriodMinutes])) + 1.0) / 1440.0;
            if (clock.Now() - W > tB) {
                if (tB >= clock.Now() - 1.2 * R / 1440.0)
                    Recoveries << MakeRecoveryLine(clock.Now(), B);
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

        for (int c = 0; c < cycles; ++c) {
            SCOPED_TRACE("cycle " + std::to_string(c));
            const TDateTime now = clock.Now() + Pick(1, 12) * kMinute + Pick(0, 59) * kSecond;
            if (Chance(80))
                ini.WriteKey("0", "RepeatTime", QString::number(std::array{0, 1, 5, 10, 30}[Pick(0, 4)]));
            if (Chance(mix_.reset)) {
                mon.ResetMemory();
                oracle.slMem.clear();
                oracle.slDown.clear();
                oracle.Licznik = 0;
            }
            for (int i = 1; i <= 3; ++i) {
                const QString url = "http://10.0.0." + QString::number(i) + "0/velkor-monit-log/monit_log.txt";
                if (Chance(120))  // the log was rotated
                    logs[i] = logs[i].mid(std::max<qsizetype>(0, logs[i].size() - Pick(0, 3)));
                const int n = Pick(0, mix_.linesPerCycle);
                for (int k = 0; k < n; ++k)
                    logs[i] << MakeLine(mon.Srv[i].OstatniTest, now, names);
                if (Chance(mix_.fetchError))
                    fetcher.SetError(url, "Błąd: " + url + " -> Connection refused");
                else
                    fetcher.SetLines(url, logs[i]);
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
            events_ += expectedPane.size();
            errors_ += !oracleError.isEmpty();
            recoveries_ += expectedPane.filter(" : Down -> Up").size();
            maxDown_ = std::max(maxDown_, oracle.slDown.size());
        }
    }

    qsizetype events_ = 0;
    qsizetype errors_ = 0;
    qsizetype recoveries_ = 0;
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

    QString MakeLine(TDateTime lastTest, TDateTime now, const QStringList& names)
    {
        const TDateTime t = Moment(lastTest, now);
        const QString dev = "dev" + QString::number(Pick(1, mix_.devices));
        const QString detail = Chance(300) ? QString() : "det" + QString::number(Pick(0, 2));
        const QString msg = "m" + QString::number(Pick(0, 3));
        QString period = QString::number(Pick(0, 6));
        if (Chance(mix_.badPeriod))
            period = Chance(500) ? QString() : "x";
        const QString well = dev + "|" + detail + "|ev|" + Date(t) + "|" + Time(t) + "|" + msg + "|" + period + "|";
        if (Chance(mix_.badStamp))
            return dev + "|d|ev|31.02.2026|" + Time(t) + "|m|1|";
        if (Chance(mix_.poisonEntry))
            return dev + "|d|ev|" + Date(now + 1) + "|" + Time(t);  // four bars: the entry's stamp is garbled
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

}  // namespace

TEST(CycleOracle, WellFormedLogsAroundTheWindowEdges)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        Scenario s(seed, Mix{0, 0, 0, 0, 30, 8, 6});
        s.Run(60);
        EXPECT_GT(s.events_, 0);
        EXPECT_GT(s.recoveries_, 0) << "the scenario reaches the recovery rule";
    }
}

TEST(CycleOracle, MalformedLinesAndFailedDownloads)
{
    for (unsigned seed = 100; seed <= 111; ++seed) {
        SCOPED_TRACE(seed);
        Scenario s(seed, Mix{150, 0, 0, 0, 80, 8, 5});
        s.Run(60);
    }
}

TEST(CycleOracle, ConversionErrorsInLinesAndEntries)
{
    for (unsigned seed = 200; seed <= 215; ++seed) {
        SCOPED_TRACE(seed);
        Scenario s(seed, Mix{60, 3, 5, 5, 30, 6, 5, 160, 400, 150});
        s.Run(50);
        EXPECT_GT(s.errors_, 0) << "the scenario reaches a conversion error";
    }
}

TEST(CycleOracle, ManyDevicesAndLongLists)
{
    Scenario s(300, Mix{20, 0, 0, 0, 10, 120, 300, 2, 50, 0});
    s.Run(40);
    EXPECT_GT(s.maxDown_, 100);
}
