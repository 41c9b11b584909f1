// What a hostile or broken server's answer costs the cycle: a body of more lines than are kept.

#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "LineSink.h"
#include "Monitor.h"
#include "MonitorFixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace monitor_fixture;

TEST(Wrogie, ABodyOfMoreLinesThanAreKeptIsSaidOnceWhileItLasts)
{
    QTemporaryDir dir;
    TIni ini(dir.path());
    FakeClock clock(At(2026, 12, 15, 12, 0, 0));
    FakeView view;
    FakeFetcher fetcher;
    TMonitor mon(ini, clock, view, fetcher, [](const QString& s) { return s; });
    for (int i : {1, 2}) {
        ini.WriteKey(QString::number(i), "Nazwa", i == 1 ? "bomba" : "zdrowy");
        ini.WriteKey(QString::number(i), "IP", "192.0.2." + QString::number(i));
    }
    mon.WczytajDaneSerwerow();
    const QString bomb = "http://192.0.2.1/velkor-monit-log/monit_log.txt";
    const QString healthy = "http://192.0.2.2/velkor-monit-log/monit_log.txt";
    const QByteArray breaks(1000, '\n');
    const qint64 limit = 1000;
    const qsizetype maxLines = 100;
    mon.Monitoruj();  // the first cycle, on empty logs
    const QString told = "Błąd: bomba -> odpowiedź ma za dużo wierszy: pominięto 900 najstarszych, zostało 100";
    struct Step {
        const char* what;
        bool bomb;
        int told;  // the error line in this cycle
    } steps[] = {{"the first cycle", true, 1}, {"again", true, 0}, {"and again", true, 0},
                 {"a log again", false, 0},   {"the bomb back", true, 1}};
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock.advanceMinutes(1);
        fetcher.answers[bomb] = s.bomb ? DecodeBody(breaks.constData(), breaks.size(), limit, maxLines)
                                       : TFetchResult::Lines({Line("router", clock.Now() - 5 * kMinute)});
        const QString device = "switch" + QString::number(++n);
        fetcher.SetLines(healthy, {Line(device, clock.Now())});
        view.pane.clear();
        mon.Monitoruj();
        EXPECT_EQ(view.pane.filter(told).size(), s.told) << view.pane.join('\n').toStdString();
        EXPECT_EQ(view.pane.filter(" -> " + device + " X").size(), 1) << "the healthy server is told in the same cycle";
        for (const QString& d : mon.slDown())
            EXPECT_FALSE(d.startsWith("|")) << "a bare line break is no device";
    }
}

}  // namespace
