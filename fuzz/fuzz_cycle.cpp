// The monitoring cycle against the literal rendering of its rules (tests/unit/CycleOracle.h), over
// logs and clock steps the fuzzer writes: well-formed lines around the window's edges, malformed
// ones, stamps and periods that do not convert, lines of any text, long lines, last lines still
// being written (or whose writer died), rotations, failed downloads, pages in a log's place,
// entries that do not convert put into the lists, the options dialog's reset, the repeat time.
//
// Property: after every cycle the monitor and the oracle agree on the event pane, slMem, slDown,
// the last tests, Licznik and the cycle's error. Bounded so that an input runs fast: three servers,
// four devices each, at most 16 cycles and 30 lines a log.

#include "CycleOracle.h"
#include "FuzzCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace cycle_oracle;

namespace {

constexpr int kServers = 3;
constexpr int kDevices = 4;
constexpr int kMaxCycles = 16;
constexpr qsizetype kMaxLogLines = 30;

// On a memory file system where there is one: every write of config.ini flushes it and its folder.
const QString& Folder()
{
    static std::unique_ptr<QTemporaryDir> dir = [] {
        const QString shm = QStringLiteral("/dev/shm");
        auto d = std::make_unique<QTemporaryDir>(QFileInfo(shm).isWritable() ? shm + "/velkor-fuzz-cycle-XXXXXX"
                                                                              : QDir::tempPath() + "/velkor-fuzz-cycle-XXXXXX");
        if (!d->isValid())
            FuzzFail("no temporary folder");
        return d;
    }();
    static const QString path = dir->path();
    return path;
}

class Script {
public:
    explicit Script(FuzzedDataProvider& in) : in_(in) {}

    int Pick(int lo, int hi) { return in_.ConsumeIntegralInRange<int>(lo, hi); }
    bool Chance(int perMille) { return Pick(0, 999) < perMille; }
    bool More() const { return in_.remaining_bytes() > 0; }

    // A clock step: mostly forward (around the repeat time, the 10 s margin, long gaps), now and
    // then back.
    double Step()
    {
        static const int kSeconds[] = {0, 1, 9, 10, 11, 59, 60, 299, 300, 301, 600, 720, 1800, 3600, 8 * 3600, 2 * 86400,
                                       -1, -10, -3600};
        const int s = kSeconds[Pick(0, int(std::size(kSeconds)) - 1)];
        return (s + (s > 0 ? Pick(0, 59) : 0)) * kSecond;
    }

    // A stamp near what matters: the last test and its 10 s margin, the moment of the cycle, far back.
    TDateTime Moment(TDateTime lastTest, TDateTime now)
    {
        switch (Pick(0, 5)) {
        case 0:
            return lastTest - 10 * kSecond + Pick(-3, 3) * kSecond;
        case 1:
            return lastTest + Pick(-5, 5) * kSecond;
        case 2:
            return now - Pick(0, 3) * kSecond;
        case 3:
            return now - Pick(0, 24 * 60) * kMinute;
        case 4:
            // A device whose clock runs ahead: a little, or more than a day.
            return Chance(700) ? now + Pick(1, 120) * kSecond : now + Pick(1, 4000) * kMinute;
        default:
            return lastTest + (now - lastTest) * Pick(0, 1000) / 1000.0;
        }
    }

    QString Line(TDateTime lastTest, TDateTime now, const QStringList& names)
    {
        const TDateTime t = Moment(lastTest, now);
        const QDateTime dt = FromDayCount(t);
        const QString date = dt.toString("dd.MM.yyyy"), time = dt.toString("HH:mm:ss");
        const QString dev = "dev" + QString::number(Pick(1, kDevices));
        const QString detail = Chance(300) ? QString() : "det" + QString::number(Pick(0, 2));
        const QString msg = "m" + QString::number(Pick(0, 3));
        static const char* const kOddPeriods[] = {"", "x", "-1", "10080", "10081", "99999999999", " 5", "+5"};
        const QString period = Chance(60) ? QString::fromLatin1(kOddPeriods[Pick(0, int(std::size(kOddPeriods)) - 1)])
                                          : QString::number(Pick(0, 6));
        const QString well = Cut(dev + "|" + detail + "|ev|" + date + "|" + time + "|" + msg + "|" + period + "|");
        switch (Pick(0, 19)) {
        default:
            return well;
        case 12:
            return dev + "|d|ev|31.02.2026|" + time + "|m|1|";  // a stamp that does not convert
        case 13:
            return dev + "|d|ev|" + FromDayCount(now + 1).toString("dd.MM.yyyy") + "|" + time;  // no period
        case 14:
            return dev + "|d|ev|31.02.2026";  // its entry's stamp does not convert
        case 15:
            switch (Pick(0, 6)) {
            case 0:
                return "no bars " + dev;
            case 1:
                return well.left(well.size() - 1);
            case 2:
                return well + names[Pick(0, kServers - 1)] + "|";
            case 3:
                return well + "tail";
            case 4:
                return dev + "|" + detail + "|ev||" + time + "|" + msg + "|" + period + "|";  // no date: the whole answer
            case 5:
                return QString();
            default:
                return dev + "|" + detail + "|ev|" + date + "||" + msg + "|" + period + "|";
            }
        case 16:
            return Cut(dev + "|" + detail + QString(Pick(4030, 4080), u'l') + "|ev|" + date + "|" + time + "|" + msg + "|"
                       + period + "|");
        case 17: {
            // Any text, as the fetcher hands it over: no line breaks in it.
            QString text = QString::fromLatin1(QByteArray::fromStdString(in_.ConsumeRandomLengthString(90)));
            text.remove(u'\r');
            text.remove(u'\n');
            return text;
        }
        }
    }

    QString Unconvertible(const QStringList& names, TDateTime now)
    {
        const QString dev = "dev" + QString::number(Pick(1, kDevices));
        const QString server = Chance(200) ? QString() : names[Pick(0, kServers - 1)];
        const QString time = FromDayCount(now).toString("HH:mm:ss");
        switch (Pick(0, 2)) {
        case 0:
            return dev + "|d|ev|31.02.2026|" + time + "|m|1|" + server + "|";
        case 1:
            return dev + "|d|ev|" + FromDayCount(now).toString("dd.MM.yyyy") + "|" + time + "|m|x|" + server + "|";
        default:
            return dev + "|d|ev|" + FromDayCount(now).toString("dd.MM.yyyy") + "|" + time + "|m||" + server + "|";
        }
    }

private:
    FuzzedDataProvider& in_;
};

QString Lines(const QStringList& lines)
{
    return "\n    " + lines.join("\n    ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Script s(in);
    const TIni ini(Folder());
    QFile::remove(ini.path());
    FakeClock clock(At(2026, 12, 15, 1, 30, 0) + s.Pick(0, 86399) * kSecond);
    FakeView view;
    FakeFetcher fetcher;
    TMonitor mon(ini, clock, view, fetcher, [](const QString& p) { return p; });
    Oracle oracle;

    const QStringList names = {"S1", "S2", "S3"};
    for (int i = 1; i <= kServers; ++i) {
        ini.WriteKey(QString::number(i), "Nazwa", names[i - 1]);
        ini.WriteKey(QString::number(i), "IP", "10.0.0." + QString::number(i) + "0");
    }
    ini.WriteKey("0", "RepeatTime", "5");
    mon.WczytajDaneSerwerow();
    oracle.Srv = mon.Srv;

    std::vector<QStringList> logs(kServers + 1);
    std::vector<QString> writing(kServers + 1);  // the line each agent is writing
    std::vector<qsizetype> written(kServers + 1, 0);
    std::vector<bool> stuck(kServers + 1, false);
    QStringList story;

    for (int c = 0; c < kMaxCycles && s.More(); ++c) {
        const TDateTime now = clock.Now() + s.Step();
        story << QStringLiteral("cycle %1 at %2").arg(c).arg(FormatDateTime(now));
        if (s.Chance(100)) {
            const QString repeat = QString::number(std::array{0, 1, 5, 10, 30}[s.Pick(0, 4)]);
            ini.WriteKey("0", "RepeatTime", repeat);
            story << "  RepeatTime " + repeat;
        }
        if (s.Chance(50)) {
            mon.ResetMemory();
            oracle.Reset();
            story << "  reset";
        }
        if (s.Chance(40)) {
            QStringList mem = oracle.slMem, down = oracle.slDown;
            for (QStringList* list : {&mem, &down})
                for (int k = s.Pick(0, 2); k > 0; --k)
                    list->insert(s.Pick(0, int(list->size())), s.Unconvertible(names, now));
            mon.UstawListy(mem, down);
            oracle.slMem = mem;
            oracle.slDown = down;
            story << "  lists set" + Lines(mem) + "\n  /" + Lines(down);
        }
        for (int i = 1; i <= kServers; ++i) {
            const QString url = "http://10.0.0." + QString::number(i) + "0/velkor-monit-log/monit_log.txt";
            if (s.Chance(60))  // rotated
                logs[i] = logs[i].mid(std::max<qsizetype>(0, logs[i].size() - s.Pick(0, 3)));
            if (!writing[i].isEmpty()) {
                if (stuck[i] ? s.Chance(200) : s.Chance(500)) {
                    logs[i] << writing[i];
                    writing[i].clear();
                    stuck[i] = false;
                } else if (!stuck[i] && s.Chance(500)) {
                    written[i] = s.Pick(int(written[i]), int(writing[i].size()) - 1);
                }
            }
            if (writing[i].isEmpty()) {
                for (int k = s.Pick(0, 5); k > 0; --k)
                    logs[i] << s.Line(mon.Srv[i].OstatniTest, now, names);
                if (s.Chance(150)) {
                    writing[i] = s.Line(mon.Srv[i].OstatniTest, now, names);
                    if (writing[i].size() < 2)
                        writing[i].clear();
                    else
                        written[i] = s.Pick(1, int(writing[i].size()) - 1);
                    stuck[i] = s.Chance(300);
                }
            }
            if (logs[i].size() > kMaxLogLines)
                logs[i] = logs[i].mid(logs[i].size() - kMaxLogLines);
            if (s.Chance(80)) {
                fetcher.SetError(url, "Błąd: " + url + " -> Connection refused");
                story << QStringLiteral("  S%1 fails").arg(i);
            } else if (s.Chance(20)) {
                QStringList page;
                const bool large = s.Chance(500);
                for (int k = 0; k < (large ? 30 : 4); ++k)
                    page << "<p>" + QString::number(k) + QString(large ? 2500 : 40, u'x') + "</p>";
                fetcher.SetAnswer(url, page, QString(), s.Chance(500) ? 0 : qint64(s.Pick(1, 900)) * 1000000);
                story << QStringLiteral("  S%1 answers a page").arg(i);
            } else {
                const QString torn = writing[i].isEmpty() ? QString() : writing[i].left(written[i]);
                qint64 bytes = torn.size();
                for (const QString& l : logs[i])
                    bytes += l.size() + 2;
                fetcher.SetAnswer(url, logs[i], torn, bytes);
                story << QStringLiteral("  S%1 log").arg(i) + Lines(logs[i])
                             + (torn.isNull() ? QString() : "\n    torn: " + Shown(torn));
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
        const QStringList expected = oracle.Monitoruj(ini, clock, fetcher, oracleError);

        auto require = [&](bool same, const QString& what, const QString& got, const QString& want) {
            FUZZ_REQUIRE(same, what + " differs in cycle " + QString::number(c) + ":\n  monitor:" + got + "\n  oracle:" + want
                                   + "\n" + story.join("\n"));
        };
        require(monError == oracleError, "the error", monError, oracleError);
        require(view.pane.join("\r\n") == expected.join("\r\n"), "the event pane", Lines(view.pane), Lines(expected));
        require(mon.slMem() == oracle.slMem, "slMem", Lines(mon.slMem()), Lines(oracle.slMem));
        require(mon.slDown() == oracle.slDown, "slDown", Lines(mon.slDown()), Lines(oracle.slDown));
        for (int i = 1; i <= MaxSerwerow; ++i)
            require(mon.Srv[i].OstatniTest == oracle.Srv[i].OstatniTest, "the last test of " + QString::number(i),
                    FormatDateTime(mon.Srv[i].OstatniTest), FormatDateTime(oracle.Srv[i].OstatniTest));
        require(mon.Licznik == oracle.Licznik, "Licznik", QString::number(mon.Licznik), QString::number(oracle.Licznik));
    }
    return 0;
}
