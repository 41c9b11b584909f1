// The alerts on top of the cycle's report: a mute from the tray menu, the nightly quiet hours,
// desktop notifications with their actions, and servers switched off from the tray.
#include "BoxRecorder.h"
#include "DbusBus.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeNotifications.h"
#include "Glowny.h"
#include "Powiadomienia.h"
#include "Szyfrator.h"
#include "Zasobnik.h"

#include <QAction>
#include <QDBusConnection>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

QString AgentLine(const QString& device, TDateTime when)
{
    const QDateTime t = FromDayCount(when);
    return QStringLiteral("%1|port 1|Brak odpowiedzi|%2|%3|awaria|5|")
        .arg(device, t.toString("dd.MM.yyyy"), t.toString("HH:mm:ss"));
}

const QString kUrl = QStringLiteral("http://127.0.0.1:8080/velkor-monit-log/monit_log.txt");

class AlertyTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    FakeFetcher fetcher;
    BoxRecorder boxes;
    std::unique_ptr<TFormGlowny> w;
    QStringList log;

    void SetUp() override
    {
        ini.WriteKey("0", "Sound", "1");
        ini.WriteKey("0", "SciezkaDzwiek", dir.filePath("alert.wav"));
        ini.WriteKey("1", "Nazwa", "alfa");
        ini.WriteKey("1", "IP", "127.0.0.1:8080");
        ini.WriteKey("1", "Login", "admin");
        ini.WriteKey("1", "Haslo", SzyfrujHaslo(dir.path(), "haslo"));
    }

    void make()
    {
        w = std::make_unique<TFormGlowny>(dir.path(), fetcher, clock);
        w->trayFallbackTries = 0;
        w->ApplicationEvents1Minimize();
        w->timerMonitoruj().stop();
    }

    // One cycle a minute later, with a new event of a new device in the log.
    void cycleWithEvent(const QString& device)
    {
        clock.advanceSeconds(70);
        log << AgentLine(device, clock.Now() - 5.0 / 86400);
        fetcher.SetLines(kUrl, log);
        w->Monitoruj();
    }

    // The first cycle reads the history; the events after it alert.
    void started()
    {
        make();
        fetcher.SetLines(kUrl, log);
        w->Monitoruj();
    }
};

}  // namespace

TEST_F(AlertyTest, MuteSilencesAlertsButEventsGoOnAndItSurvivesARestart)
{
    started();
    w->Wycisz(60);
    EXPECT_TRUE(w->trayHint().endsWith(QString::fromUtf8("\nPowiadomienia wyciszone do 13:00"))) << w->trayHint().toStdString();
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), "2026-12-15 13:00:00");

    const int balloons = w->balloonsShown();
    cycleWithEvent("router");
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> router port 1")) << "events still reach the pane";
    EXPECT_EQ(w->monitor().slDown().size(), 1);
    EXPECT_EQ(w->balloonsShown(), balloons) << "no balloon";
    EXPECT_EQ(w->soundsStarted(), 0) << "no sound";
    EXPECT_EQ(w->trayIconIndex(), 1) << "the icon still shows the alert";

    // The window shown and not in use: no flashing either.
    w->TrayIcon1Click();
    w->memo2()->setFocus();
    cycleWithEvent("switch");
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> switch port 1"));
    EXPECT_EQ(w->flashesStarted(), 0);
    EXPECT_EQ(w->soundsStarted(), 0);

    // The mute is a setting: a new start keeps it.
    w.reset();
    make();
    EXPECT_TRUE(w->Wyciszone());
    EXPECT_TRUE(w->trayHint().contains(QString::fromUtf8("Powiadomienia wyciszone do 13:00")));

    w->WlaczPowiadomienia();
    EXPECT_FALSE(w->Wyciszone());
    EXPECT_FALSE(w->trayHint().contains(QString::fromUtf8("wyciszone")));
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();  // the history of the new start alerts as usual
    const int before = w->balloonsShown();
    const int sounds = w->soundsStarted();
    cycleWithEvent("ups");
    EXPECT_EQ(w->balloonsShown(), before + 1) << "alerts again";
    EXPECT_EQ(w->soundsStarted(), sounds + 1);
}

TEST_F(AlertyTest, MuteEndsByItselfOrLastsUntilRevoked)
{
    started();
    w->Wycisz(15);
    EXPECT_TRUE(w->Wyciszone());
    clock.advanceMinutes(16);
    EXPECT_FALSE(w->Wyciszone()) << "a quarter of an hour has passed";
    cycleWithEvent("router");
    EXPECT_EQ(w->soundsStarted(), 1);

    w->Wycisz(-1);
    clock.advanceMinutes(60 * 24 * 30);
    EXPECT_TRUE(w->Wyciszone());
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), QString::fromUtf8("do odwołania"));
    cycleWithEvent("switch");
    EXPECT_EQ(w->soundsStarted(), 1);
}

TEST_F(AlertyTest, TrayMenuOffersMuteAndUnmute)
{
    started();
    QMenu* menu = w->zasobnik().menu();
    emit menu->aboutToShow();
    EXPECT_FALSE(w->zasobnik().unmuteAction()->isVisible());
    QStringList mutes;
    for (QAction* a : w->zasobnik().muteMenu()->actions())
        mutes << a->text();
    EXPECT_EQ(mutes, (QStringList{"15 min", "1 h", "4 h", QString::fromUtf8("do odwołania")}));
    w->zasobnik().muteMenu()->actions()[2]->trigger();
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), "2026-12-15 16:00:00");
    emit menu->aboutToShow();
    EXPECT_TRUE(w->zasobnik().unmuteAction()->isVisible());
    w->zasobnik().unmuteAction()->trigger();
    EXPECT_FALSE(w->Wyciszone());
    EXPECT_EQ(menu->actions().last()->text(), QString::fromUtf8("Zakończ")) << "the exit stays last";
}

TEST_F(AlertyTest, QuietHoursShowButDoNotSoundOrFlash)
{
    struct Case {
        const char* od;
        const char* do_;
        bool quiet;
    };
    // The clock stands at 12:00 and moves a few minutes.
    for (const Case& c : {Case{"11:00", "13:00", true}, Case{"22:00", "12:30", true}, Case{"12:30", "11:00", false},
                          Case{"12:00", "12:00", false}, Case{"", "", false}}) {
        SCOPED_TRACE(std::string(c.od) + "-" + c.do_);
        ini.WriteKey("0", "CiszaOd", c.od);
        ini.WriteKey("0", "CiszaDo", c.do_);
        clock.set(At(2026, 12, 15, 12, 0, 0));
        log.clear();
        started();
        EXPECT_EQ(w->CiszaNocna(), c.quiet);
        EXPECT_EQ(w->trayHint().contains(QString::fromUtf8("Cisza nocna do ")), c.quiet);
        cycleWithEvent("router");
        EXPECT_EQ(w->balloonsShown(), 1) << "the balloon shows in the quiet hours too";
        EXPECT_EQ(w->soundsStarted(), c.quiet ? 0 : 1);
        w->TrayIcon1Click();
        w->memo2()->setFocus();
        cycleWithEvent("switch");
        EXPECT_EQ(w->flashesStarted(), c.quiet ? 0 : 1);
        w.reset();
    }
}

TEST_F(AlertyTest, ServersMenuSwitchesAServerOffAndOn)
{
    ini.WriteKey("3", "Nazwa", "gamma");
    ini.WriteKey("3", "IP", "127.0.0.3:8080");
    ini.WriteKey("3", "Aktywny", "0");
    started();
    QMenu* servers = w->zasobnik().serversMenu();
    emit w->zasobnik().menu()->aboutToShow();
    ASSERT_EQ(servers->actions().size(), 2);
    EXPECT_EQ(servers->actions()[0]->text(), "alfa");
    EXPECT_TRUE(servers->actions()[0]->isChecked());
    EXPECT_EQ(servers->actions()[1]->text(), "gamma");
    EXPECT_FALSE(servers->actions()[1]->isChecked());

    servers->actions()[0]->setChecked(false);
    EXPECT_EQ(ini.ReadSrvKey("1", "Aktywny"), "0");
    servers->actions()[1]->setChecked(true);
    EXPECT_EQ(ini.ReadSrvKey("3", "Aktywny"), "1");
}

// Desktop notifications through a notification service on a private session bus.
class NotificationsTest : public AlertyTest {
protected:
    DbusBus bus;
    QDBusConnection program = QDBusConnection::connectToBus(bus.Address(), "alerty-program");
    QDBusConnection server = QDBusConnection::connectToBus(bus.Address(), "alerty-server");
    std::unique_ptr<FakeNotifications> service;
    std::unique_ptr<TPowiadomienia> powiadomienia;

    void TearDown() override
    {
        w.reset();
        powiadomienia.reset();
        service.reset();
        QDBusConnection::disconnectFromBus("alerty-program");
        QDBusConnection::disconnectFromBus("alerty-server");
    }

    void withService()
    {
        service = std::make_unique<FakeNotifications>(server);
        ASSERT_TRUE(service->Register());
        powiadomienia = std::make_unique<TPowiadomienia>(program);
        QTRY_VERIFY_WITH_TIMEOUT(powiadomienia->available(), 10000);
        make();
        w->SetPowiadomienia(powiadomienia.get());
        fetcher.SetLines(kUrl, log);
        w->Monitoruj();
    }
};

TEST_F(NotificationsTest, AlertsGoToTheServiceAndItsActionsAreHeard)
{
    withService();
    cycleWithEvent("router");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);
    const FakeNotifications::Call& c = service->calls[0];
    EXPECT_EQ(c.summary, "Velkor Monitor");
    EXPECT_EQ(c.body, QString::fromUtf8("Wykryto zdarzenie monitoringu \nIlość zdarzeń: 1"));
    EXPECT_EQ(c.hints.value("urgency").toInt(), 1);
    EXPECT_EQ(c.hints.value("desktop-entry").toString(), "velkor-monitor");
    EXPECT_FALSE(c.hints.contains("suppress-sound"));
    EXPECT_EQ(w->balloonsShown(), 0) << "no balloon beside the notification";
    EXPECT_EQ(w->soundsStarted(), 1) << "the program's own sound as before";

    // A second alert replaces the first.
    cycleWithEvent("switch");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 2, 10000);
    EXPECT_EQ(service->calls[1].replacesId, service->calls[0].id);

    // "Pokaż" restores the window; another program's notification is none of ours.
    service->InvokeAction(service->calls[1].id + 100, "pokaz");
    QTest::qWait(300);
    EXPECT_FALSE(w->isVisible());
    service->InvokeAction(service->calls[1].id, "pokaz");
    QTRY_VERIFY_WITH_TIMEOUT(w->isVisible(), 10000);

    // "Wycisz na 1 h" mutes the alerts for an hour.
    service->InvokeAction(service->calls[1].id, "wycisz1h");
    QTRY_VERIFY_WITH_TIMEOUT(w->Wyciszone(), 10000);
    EXPECT_EQ(ini.ReadKey("0", "Wyciszenie", ""), FromDayCount(clock.Now() + 1.0 / 24).toString("yyyy-MM-dd HH:mm:ss"));
}

TEST_F(NotificationsTest, QuietHoursAskForSilenceAndTheSettingChoosesTheBalloon)
{
    ini.WriteKey("0", "CiszaOd", "11:00");
    ini.WriteKey("0", "CiszaDo", "13:00");
    withService();
    cycleWithEvent("router");
    QTRY_COMPARE_WITH_TIMEOUT(int(service->calls.size()), 1, 10000);
    EXPECT_EQ(service->calls[0].hints.value("suppress-sound").toBool(), true);
    EXPECT_EQ(w->soundsStarted(), 0);

    ini.WriteKey("0", "Powiadomienia", "0");
    cycleWithEvent("switch");
    QTest::qWait(300);
    EXPECT_EQ(service->calls.size(), 1u) << "the balloon always, when notifications are off";
    EXPECT_EQ(w->balloonsShown(), 1);
}

TEST_F(NotificationsTest, AServerOutOfReachIsShownApartFromEvents)
{
    withService();
    const size_t before = service->calls.size();
    const QString error = QString::fromUtf8("Błąd: ") + kUrl + " -> Connection refused";
    clock.advanceSeconds(70);
    fetcher.SetError(kUrl, error);
    const TDateTime firstFailure = clock.Now();
    w->Monitoruj();
    const QString line = "alfa: brak połączenia od " + FromDayCount(firstFailure).toString("HH:mm:ss");
    EXPECT_TRUE(w->trayHint().contains(line)) << w->trayHint().toStdString();
    EXPECT_TRUE(w->zasobnik().badge());
    EXPECT_TRUE(w->Memo1Text().contains(error)) << "the pane's error line as always";

    // Told once, at the third failed cycle in a row; the time is the first failure's.
    auto told = [&](const QString& summary) {
        int n = 0;
        for (const auto& c : service->calls)
            n += c.summary == summary;
        return n;
    };
    const QString lost = QString::fromUtf8("Serwer „alfa” nie odpowiada");
    for (int k = 0; k < 4; ++k) {
        clock.advanceSeconds(70);
        w->Monitoruj();
    }
    QTRY_COMPARE_WITH_TIMEOUT(told(lost), 1, 10000);
    QTest::qWait(200);
    EXPECT_EQ(told(lost), 1) << "not every cycle";
    EXPECT_TRUE(w->trayHint().contains(line)) << "still since the first failure";

    clock.advanceSeconds(70);
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();
    QTRY_COMPARE_WITH_TIMEOUT(told(QString::fromUtf8("Serwer „alfa” znów odpowiada")), 1, 10000);
    EXPECT_FALSE(w->zasobnik().badge());
    EXPECT_FALSE(w->trayHint().contains("brak połączenia"));
    EXPECT_GT(service->calls.size(), before);
}

TEST_F(AlertyTest, AcknowledgedDeviceStaysDownWithoutAlarmsUntilItRecovers)
{
    ini.WriteKey("0", "RepeatTime", "5");
    started();
    cycleWithEvent("router");
    const int balloons = w->balloonsShown();
    const QString down = w->monitor().slDown().value(0);
    ASSERT_FALSE(down.isEmpty());
    EXPECT_FALSE(w->PotwierdzLinie("nie ma takiej linii"));
    EXPECT_TRUE(w->PotwierdzLinie(down));
    EXPECT_EQ(w->Memo2Text(), down + " [potwierdzone]");

    // A repeat after RepeatTime: in the pane, no alarm.
    clock.advanceMinutes(6);
    log << AgentLine("router", clock.Now());
    fetcher.SetLines(kUrl, log);
    w->Monitoruj();
    EXPECT_EQ(w->Memo1Text().count("alfa -> router port 1"), 2);
    EXPECT_EQ(w->balloonsShown(), balloons);
    EXPECT_TRUE(w->Memo2Text().endsWith(" [potwierdzone]"));

    // "Potwierdź wszystkie" in the tray menu does the same for every Down device.
    cycleWithEvent("switch");
    EXPECT_EQ(w->balloonsShown(), balloons + 1) << "a new device alerts";
    emit w->zasobnik().menu()->aboutToShow();
    ASSERT_TRUE(w->zasobnik().confirmAllAction()->isEnabled());
    w->zasobnik().confirmAllAction()->trigger();
    EXPECT_EQ(w->Memo2Text().count(" [potwierdzone]"), 2);
}
