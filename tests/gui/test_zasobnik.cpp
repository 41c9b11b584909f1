// The tray icon as a StatusNotifierItem on a session bus of the test's own, with a watcher and a
// notification server played by the test.

#include "Aplikacja.h"
#include "DbusBus.h"
#include "FakeNotifications.h"
#include "Zasobnik.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSignalSpy>
#include <QTest>
#include "QtWait.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

DbusBus* gBus = nullptr;

// org.kde.StatusNotifierWatcher as far as an item needs it: the items registered are noted.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    QStringList items;
    bool hostRegistered() const { return true; }

public slots:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service) { items << service; }
};

}  // namespace

TEST(SniTray, OneBalloonAtATimeAndItsClickRestores)
{
    QDBusConnection test = QDBusConnection::connectToBus(gBus->Address(), "zasobnik-test");
    FakeWatcher watcher;
    ASSERT_TRUE(test.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportScriptableSlots |
                                                                          QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(test.registerService("org.kde.StatusNotifierWatcher"));
    auto notifications = std::make_unique<FakeNotifications>(test);
    ASSERT_TRUE(notifications->Register());

    auto tray = std::make_unique<TZasobnik>(nullptr);
    tray->Show(true);
    ASSERT_TRUE(tray->shownAsItem());
    QTRY_COMPARE_WITH_TIMEOUT(watcher.items.size(), 1, 10000);

    QSignalSpy clicked(tray.get(), &TZasobnik::balloonClicked);
    tray->ShowMessage("Velkor Monitor", "Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 1", TZasobnik::BalloonKind::Warning);
    QTRY_COMPARE_WITH_TIMEOUT(notifications->calls.size(), size_t(1), 10000);
    const FakeNotifications::Call first = notifications->calls[0];
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.body, QString::fromUtf8("Wykryto zdarzenie monitoringu \nIlość zdarzeń: 1"));
    EXPECT_EQ(first.actions, (QStringList{"default", QString::fromUtf8("Pokaż")}));
    QTest::qWait(200);  // the id answered reaches the tray

    // The next balloon takes the place of the one before, as balloons do.
    tray->ShowMessage("Velkor Monitor", "Wykryto błąd", TZasobnik::BalloonKind::Error);
    QTRY_COMPARE_WITH_TIMEOUT(notifications->calls.size(), size_t(2), 10000);
    EXPECT_EQ(notifications->calls[1].replacesId, first.id);
    EXPECT_EQ(notifications->calls[1].hints.value("urgency").toInt(), 2);
    const uint id = notifications->calls[1].id;
    QTest::qWait(200);

    // A click on another notification is none of the tray's; on the balloon it is.
    notifications->InvokeAction(id + 100, "default");
    QTest::qWait(300);
    EXPECT_EQ(clicked.size(), 0);
    notifications->InvokeAction(id, "default");
    QTRY_COMPARE_WITH_TIMEOUT(clicked.size(), 1, 10000);

    tray.reset();
    notifications.reset();
    QDBusConnection::disconnectFromBus("zasobnik-test");
}

// The balloon as a notification: a server that reads the body as markup gets the log's text escaped,
// as the notices write theirs, so that a device named <a href="...">...</a> shows as text and never
// as a live link; a server that does not read markup gets it as it stands.
TEST(SniTray, BalloonTextIsEscapedForAServerThatReadsMarkup)
{
    QDBusConnection test = QDBusConnection::connectToBus(gBus->Address(), "zasobnik-markup-test");
    FakeWatcher watcher;
    ASSERT_TRUE(test.registerObject("/StatusNotifierWatcher", &watcher, QDBusConnection::ExportScriptableSlots |
                                                                          QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(test.registerService("org.kde.StatusNotifierWatcher"));
    auto notifications = std::make_unique<FakeNotifications>(test);
    ASSERT_TRUE(notifications->Register());
    ASSERT_TRUE(notifications->capabilities.contains("body-markup"));

    auto tray = std::make_unique<TZasobnik>(nullptr);
    tray->Show(true);
    ASSERT_TRUE(tray->shownAsItem());

    const QString device = QString::fromUtf8("<a href=\"http://x/\">Potwierdź</a>");
    const QString text = "Wykryto zdarzenie monitoringu \r\nS -> " + device + " X E :M & <b>więcej</b>";
    tray->ShowMessage("Velkor Monitor", text, TZasobnik::BalloonKind::Warning);
    QTRY_COMPARE_WITH_TIMEOUT(notifications->calls.size(), size_t(1), 10000);
    EXPECT_EQ(notifications->calls[0].body,
              QString::fromUtf8("Wykryto zdarzenie monitoringu \nS -&gt; &lt;a href=\"http://x/\"&gt;Potwierdź&lt;/a&gt; X E "
                                ":M &amp; &lt;b&gt;więcej&lt;/b&gt;"));
    EXPECT_FALSE(notifications->calls[0].body.contains("<a")) << "no live link";
    EXPECT_EQ(notifications->calls[0].summary, "Velkor Monitor");

    // A server that reads no markup: as it stands (the item asks again when it shows).
    notifications->capabilities = QStringList{"actions", "body"};
    tray->Show(false);
    tray->Show(true);
    tray->ShowMessage("Velkor Monitor", text, TZasobnik::BalloonKind::Warning);
    QTRY_COMPARE_WITH_TIMEOUT(notifications->calls.size(), size_t(2), 10000);
    EXPECT_EQ(notifications->calls[1].body, QString(text).replace("\r\n", "\n"));

    // Another server comes: it is asked what it reads.
    notifications->Unregister();
    notifications->capabilities = QStringList{"actions", "body", "body-markup"};
    ASSERT_TRUE(notifications->Register());
    QTest::qWait(500);  // its name reaches the tray, which asks it
    tray->ShowMessage("Velkor Monitor", text, TZasobnik::BalloonKind::Warning);
    QTRY_COMPARE_WITH_TIMEOUT(notifications->calls.size(), size_t(3), 10000);
    EXPECT_EQ(notifications->calls[2].body, notifications->calls[0].body);

    tray.reset();
    notifications.reset();
    QDBusConnection::disconnectFromBus("zasobnik-markup-test");
}

int main(int argc, char** argv)
{
    DbusBus bus;  // before the application, so that its session bus is this one
    gBus = &bus;
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().toUtf8());
    TAplikacja app(argc, argv);
    TAplikacja::setApplicationName(QStringLiteral("VelkorMonitor"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "test_zasobnik.moc"
