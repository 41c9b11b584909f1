#include "Powiadomienia.h"

#include "DbusBus.h"
#include "FakeNotifications.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

using Kind = CycleView::BalloonKind;

namespace {

const QString kTitle = QStringLiteral("Velkor Monitor");
const QString kEventText = QStringLiteral("Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: 2");

// Runs the event loop for a while: what was going to happen by itself has had its time.
void Idle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the event loop until `done` holds or 20 s pass.
template <class F>
bool WaitFor(F done)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A round trip through the bus on `bus`: what was sent on it before has been answered, and the
// answers have been handled.
bool Sync(const QDBusConnection& bus)
{
    QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("GetId"));
    QDBusPendingCallWatcher w(bus.asyncCall(ping, 10000));
    bool finished = false;
    QObject::connect(&w, &QDBusPendingCallWatcher::finished, [&] { finished = true; });
    const bool ok = WaitFor([&] { return finished; });
    QCoreApplication::processEvents();
    return ok;
}

// A call from `bus` to the notification server and its answer: what `bus` sent the server before
// has been handled there, and what the server sent before answering (answers, signals) has been
// handled here.
bool RoundTrip(const QDBusConnection& bus)
{
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                      QStringLiteral("/org/freedesktop/Notifications"),
                                                      QStringLiteral("org.freedesktop.Notifications"),
                                                      QStringLiteral("GetServerInformation"));
    QDBusPendingCallWatcher w(bus.asyncCall(ask, 10000));
    bool finished = false;
    QObject::connect(&w, &QDBusPendingCallWatcher::finished, [&] { finished = true; });
    const bool ok = WaitFor([&] { return finished; }) && !w.isError();
    QCoreApplication::processEvents();
    return ok;
}

int counter = 0;

// A private bus with two connections: the program's and the notification server's.
class PowiadomieniaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int n = ++counter;
        programName_ = QStringLiteral("program-%1").arg(n);
        serverName_ = QStringLiteral("server-%1").arg(n);
        program_ = QDBusConnection::connectToBus(bus_.Address(), programName_);
        server_ = QDBusConnection::connectToBus(bus_.Address(), serverName_);
        ASSERT_TRUE(program_.isConnected()) << program_.lastError().message().toStdString();
        ASSERT_TRUE(server_.isConnected()) << server_.lastError().message().toStdString();
        fake_ = std::make_unique<FakeNotifications>(server_);
    }
    void TearDown() override
    {
        notifier_.reset();
        fake_.reset();
        QDBusConnection::disconnectFromBus(programName_);
        QDBusConnection::disconnectFromBus(serverName_);
    }

    // The program's side with the server already there, as at a normal start.
    TPowiadomienia& Ready()
    {
        EXPECT_TRUE(fake_->Register());
        notifier_ = std::make_unique<TPowiadomienia>(program_);
        EXPECT_TRUE(WaitFor([&] { return notifier_->available(); }));
        EXPECT_TRUE(Settle());  // the capabilities are in
        EXPECT_TRUE(WaitFor([&] { return notifier_->doNotDisturbSettled(); }));
        return *notifier_;
    }

    bool Settle() { return RoundTrip(program_); }

    // Shows one notification and waits until the server has it and its id is known.
    uint ShowAndWait(Kind kind = Kind::Warning, bool silent = false)
    {
        const size_t before = fake_->calls.size();
        EXPECT_TRUE(notifier_->Show(kTitle, kEventText, kind, silent));
        EXPECT_TRUE(WaitFor([&] { return fake_->calls.size() > before; }));
        EXPECT_TRUE(Settle());
        return fake_->calls.empty() ? 0 : fake_->calls.back().id;
    }

    FakeGsettings gsettings_;  // a desktop without GNOME's schema unless a test sets a value
    DbusBus bus_;
    QString programName_, serverName_;
    QDBusConnection program_{QString()};
    QDBusConnection server_{QString()};
    std::unique_ptr<FakeNotifications> fake_;
    std::unique_ptr<TPowiadomienia> notifier_;
};

TEST(PowiadomieniaNoBus, NeverAvailableAndSendsNothing)
{
    // A connection that never was, and the session bus where the environment disables it.
    const QDBusConnection none(QStringLiteral("no-such-connection"));
    for (const QDBusConnection& bus : {none, QDBusConnection::sessionBus()}) {
        ASSERT_FALSE(bus.isConnected());
        TPowiadomienia n(bus);
        QSignalSpy changed(&n, &TPowiadomienia::availableChanged);
        QCoreApplication::processEvents();
        EXPECT_FALSE(n.available());
        EXPECT_FALSE(n.Show(kTitle, kEventText, Kind::Error, false));
        n.Close();
        EXPECT_EQ(n.currentId(), 0u);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_FALSE(n.doNotDisturb());
        EXPECT_EQ(n.gnome(), nullptr) << "no child started without a session";
    }
}

TEST_F(PowiadomieniaTest, NotAvailableWhileNoServerIsOnTheBus)
{
    notifier_ = std::make_unique<TPowiadomienia>(program_);
    QSignalSpy changed(notifier_.get(), &TPowiadomienia::availableChanged);
    ASSERT_TRUE(Sync(program_));
    EXPECT_FALSE(notifier_->available());
    EXPECT_FALSE(notifier_->Show(kTitle, kEventText, Kind::Warning, false));
    ASSERT_TRUE(Sync(server_));
    EXPECT_TRUE(fake_->calls.empty());
    EXPECT_EQ(changed.count(), 0);
}

// The server comes after the program, or was there first; it leaves by giving up its name or by
// its process ending (the connection drops); then a server comes again.
struct Presence {
    const char* name;
    bool serverFirst;
    bool dropConnection;
    friend void PrintTo(const Presence& p, std::ostream* os) { *os << p.name; }
};

class PowiadomieniaPresence : public PowiadomieniaTest, public ::testing::WithParamInterface<Presence> {};

TEST_P(PowiadomieniaPresence, AvailableExactlyWhileTheServerIsThere)
{
    const Presence p = GetParam();
    if (p.serverFirst) {
        ASSERT_TRUE(fake_->Register());
    }
    notifier_ = std::make_unique<TPowiadomienia>(program_);
    QSignalSpy changed(notifier_.get(), &TPowiadomienia::availableChanged);
    ASSERT_TRUE(Sync(program_));
    EXPECT_EQ(notifier_->available(), p.serverFirst);
    if (!p.serverFirst) {
        ASSERT_TRUE(fake_->Register());
        ASSERT_TRUE(WaitFor([&] { return notifier_->available(); }));
    }
    const uint id = ShowAndWait();
    ASSERT_NE(id, 0u);

    if (p.dropConnection) {
        fake_->Abandon();
        server_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(serverName_);
        fake_.reset();
    } else {
        fake_->Unregister();
    }
    ASSERT_TRUE(WaitFor([&] { return !notifier_->available(); }));
    EXPECT_EQ(notifier_->currentId(), 0u);
    EXPECT_FALSE(notifier_->Show(kTitle, kEventText, Kind::Warning, false));

    // A server again (a new process when the old one died): the old id means nothing to it.
    if (p.dropConnection) {
        server_ = QDBusConnection::connectToBus(bus_.Address(), serverName_);
        ASSERT_TRUE(server_.isConnected());
        fake_ = std::make_unique<FakeNotifications>(server_);
    }
    ASSERT_TRUE(fake_->Register());
    ASSERT_TRUE(WaitFor([&] { return notifier_->available(); }));
    const size_t before = fake_->calls.size();
    ASSERT_TRUE(notifier_->Show(kTitle, kEventText, Kind::Warning, false));
    ASSERT_TRUE(WaitFor([&] { return fake_->calls.size() > before; }));
    EXPECT_EQ(fake_->calls.back().replacesId, 0u);

    QList<bool> seen;
    for (const QList<QVariant>& args : changed)
        seen << args.at(0).toBool();
    EXPECT_EQ(seen, (QList<bool>{true, false, true}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PowiadomieniaPresence,
                         ::testing::Values(Presence{"ServerFirst_NameReleased", true, false},
                                           Presence{"ServerLater_NameReleased", false, false},
                                           Presence{"ServerFirst_ConnectionDropped", true, true},
                                           Presence{"ServerLater_ConnectionDropped", false, true}),
                         [](const auto& c) { return std::string(c.param.name); });

// What one notification carries, by kind, sound, the offer to acknowledge and its time on screen.
struct Content {
    const char* name;
    Kind kind;
    bool silent;
    uchar urgency;
    bool confirm = false;
    int expireMs = -1;
    friend void PrintTo(const Content& c, std::ostream* os) { *os << c.name; }
};

class PowiadomieniaContent : public PowiadomieniaTest, public ::testing::WithParamInterface<Content> {};

TEST_P(PowiadomieniaContent, CarriesTitleTextUrgencyIconEntryAndActions)
{
    const Content c = GetParam();
    Ready();
    TPowiadomienia::Tresc t{kTitle, kEventText, c.kind, c.silent, c.expireMs, c.confirm};
    ASSERT_TRUE(notifier_->Show(QStringLiteral("zdarzenia/1"), t));
    ASSERT_TRUE(WaitFor([&] { return !fake_->calls.empty(); }));
    ASSERT_EQ(fake_->calls.size(), 1u);
    const FakeNotifications::Call& call = fake_->calls[0];

    EXPECT_EQ(call.appName, QStringLiteral("VelkorMonitor"));
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.appIcon, QStringLiteral("velkor-monitor"));
    EXPECT_EQ(call.summary, QStringLiteral("Velkor Monitor"));
    EXPECT_EQ(call.body, QStringLiteral("Wykryto zdarzenie monitoringu \nIlość zdarzeń: 2"));
    // "Pokaż" once, as the click on the notification; "Potwierdź" only where it was asked for.
    QStringList actions{QStringLiteral("default"), QStringLiteral("Pokaż")};
    if (c.confirm)
        actions << QStringLiteral("potwierdz") << QStringLiteral("Potwierdź");
    actions << QStringLiteral("wycisz1h") << QStringLiteral("Wycisz na 1 h");
    EXPECT_EQ(call.actions, actions);
    EXPECT_EQ(call.timeout, c.expireMs);

    const QVariant urgency = call.hints.value(QStringLiteral("urgency"));
    EXPECT_EQ(urgency.metaType().id(), QMetaType::UChar) << "a byte on the bus";
    EXPECT_EQ(urgency.value<uchar>(), c.urgency);
    EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")), QVariant(QStringLiteral("velkor-monitor")));
    if (c.silent) {
        EXPECT_EQ(call.hints.value(QStringLiteral("suppress-sound")), QVariant(true));
    } else {
        EXPECT_FALSE(call.hints.contains(QStringLiteral("suppress-sound")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowiadomieniaContent,
                         ::testing::Values(Content{"Information", Kind::Information, false, 0},
                                           Content{"InformationShortLived", Kind::Information, false, 0, false, 10000},
                                           Content{"WarningSilent", Kind::Warning, true, 1},
                                           Content{"Warning", Kind::Warning, false, 1},
                                           Content{"ErrorSilent", Kind::Error, true, 2},
                                           Content{"ErrorWithConfirm", Kind::Error, false, 2, true}),
                         [](const auto& c) { return std::string(c.param.name); });

// A server that reads markup gets "&", "<" and ">" as entities; one that does not gets them as
// they are.
TEST_F(PowiadomieniaTest, BodyIsEscapedOnlyForAServerThatReadsMarkup)
{
    const QString text = QStringLiteral("a & b <i>c</i>\r\nd");
    struct Case {
        QStringList caps;
        QString body;
    };
    const Case cases[] = {
        {{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")},
         QStringLiteral("a &amp; b &lt;i&gt;c&lt;/i&gt;\nd")},
        {{QStringLiteral("actions"), QStringLiteral("body")}, QStringLiteral("a & b <i>c</i>\nd")},
    };
    for (const Case& c : cases) {
        fake_->capabilities = c.caps;
        fake_->calls.clear();
        Ready();
        ASSERT_TRUE(notifier_->Show(kTitle, text, Kind::Warning, false));
        ASSERT_TRUE(WaitFor([&] { return !fake_->calls.empty(); }));
        EXPECT_EQ(fake_->calls[0].body, c.body) << c.caps.join(',').toStdString();
        notifier_.reset();
        fake_->Unregister();
    }
}

TEST_F(PowiadomieniaTest, EachShowReplacesTheLastOne)
{
    Ready();
    const uint first = ShowAndWait(Kind::Warning);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(notifier_->currentId(), first);
    ASSERT_EQ(ShowAndWait(Kind::Error), first);
    ASSERT_EQ(ShowAndWait(Kind::Warning), first);
    ASSERT_EQ(fake_->calls.size(), 3u);
    EXPECT_EQ(fake_->calls[0].replacesId, 0u);
    EXPECT_EQ(fake_->calls[1].replacesId, first);
    EXPECT_EQ(fake_->calls[2].replacesId, first);
}

// Shows made while the server has not answered yet are not sent beside the first one: the newest
// of them follows the answer and replaces it.
TEST_F(PowiadomieniaTest, ShowsWhileTheServerHasNotAnsweredFollowTheAnswer)
{
    Ready();
    fake_->holdAnswers = true;
    ASSERT_TRUE(notifier_->Show(kTitle, QStringLiteral("1"), Kind::Warning, false));
    ASSERT_TRUE(WaitFor([&] { return fake_->heldAnswers() == 1; }));
    ASSERT_TRUE(notifier_->Show(kTitle, QStringLiteral("2"), Kind::Warning, false));
    ASSERT_TRUE(notifier_->Show(kTitle, QStringLiteral("3"), Kind::Error, false));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake_->calls.size(), 1u);

    fake_->holdAnswers = false;
    fake_->ReleaseAnswers();
    ASSERT_TRUE(WaitFor([&] { return fake_->calls.size() == 2; }));
    const uint first = fake_->calls[0].id;
    EXPECT_EQ(fake_->calls[1].body, QStringLiteral("3"));
    EXPECT_EQ(fake_->calls[1].replacesId, first);
    EXPECT_EQ(fake_->calls[1].hints.value(QStringLiteral("urgency")).value<uchar>(), 2);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake_->calls.size(), 2u);
    EXPECT_EQ(notifier_->currentId(), first);
}

TEST_F(PowiadomieniaTest, ARefusedNotificationIsReportedAndReplacesNothingLater)
{
    Ready();
    QSignalSpy failed(notifier_.get(), &TPowiadomienia::failed);
    fake_->refuse = true;
    EXPECT_TRUE(notifier_->Show(kTitle, kEventText, Kind::Error, true));
    ASSERT_TRUE(WaitFor([&] { return failed.count() == 1; }));
    EXPECT_EQ(failed.at(0).at(0).toString(), QString());
    EXPECT_EQ(failed.at(0).at(1).toString(), kTitle);
    EXPECT_EQ(failed.at(0).at(2).toString(), kEventText);
    EXPECT_EQ(failed.at(0).at(3).value<Kind>(), Kind::Error);
    EXPECT_EQ(notifier_->currentId(), 0u);

    fake_->refuse = false;
    ShowAndWait();
    EXPECT_EQ(fake_->calls.back().replacesId, 0u);
    EXPECT_EQ(failed.count(), 1);
}

// A server that gives up its name while our call waits may still answer it; the id it gives
// means nothing to the server that comes next.
TEST_F(PowiadomieniaTest, AnAnswerFromAServerThatHasLeftIsNotKept)
{
    Ready();
    fake_->holdAnswers = true;
    ASSERT_TRUE(notifier_->Show(kTitle, kEventText, Kind::Warning, false));
    ASSERT_TRUE(WaitFor([&] { return fake_->heldAnswers() == 1; }));
    fake_->Unregister();
    ASSERT_TRUE(WaitFor([&] { return !notifier_->available(); }));
    fake_->holdAnswers = false;
    fake_->ReleaseAnswers();
    ASSERT_TRUE(Sync(server_));
    ASSERT_TRUE(Sync(program_));
    EXPECT_EQ(notifier_->currentId(), 0u);

    ASSERT_TRUE(fake_->Register());
    ASSERT_TRUE(WaitFor([&] { return notifier_->available(); }));
    ShowAndWait();
    ASSERT_EQ(fake_->calls.size(), 2u);
    EXPECT_EQ(fake_->calls[1].replacesId, 0u);
}

// The session ends under the program: the bus goes, and with it the server.
TEST_F(PowiadomieniaTest, NotAvailableOnceTheBusIsGone)
{
    Ready();
    ShowAndWait();
    bus_.Stop();
    ASSERT_TRUE(WaitFor([&] { return !program_.isConnected(); }));
    EXPECT_FALSE(notifier_->available());
    EXPECT_FALSE(notifier_->Show(kTitle, kEventText, Kind::Warning, false));
    notifier_->Close();
}

// The server's signals, for the program's notification or another one.
struct Signal {
    const char* name;
    bool ours;
    const char* key;
    int shows;
    int mutes;
    int confirms = 0;
    friend void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }
};

class PowiadomieniaActions : public PowiadomieniaTest, public ::testing::WithParamInterface<Signal> {};

TEST_P(PowiadomieniaActions, OnlyOurNotificationsActionsCount)
{
    const Signal s = GetParam();
    Ready();
    const uint ours = ShowAndWait();
    ASSERT_NE(ours, 0u);
    QSignalSpy shows(notifier_.get(), &TPowiadomienia::showRequested);
    QSignalSpy mutes(notifier_.get(), &TPowiadomienia::muteRequested);
    QSignalSpy confirms(notifier_.get(), &TPowiadomienia::confirmRequested);

    fake_->InvokeAction(s.ours ? ours : ours + 1, QString::fromLatin1(s.key));
    // A signal that always counts, after it: once it is in, the one before it has been handled.
    fake_->InvokeAction(ours, QStringLiteral("wycisz1h"));
    ASSERT_TRUE(WaitFor([&] { return mutes.count() == s.mutes + 1; }));
    ASSERT_TRUE(Settle());

    EXPECT_EQ(shows.count(), s.shows);
    EXPECT_EQ(mutes.count(), s.mutes + 1);
    for (const QList<QVariant>& args : mutes)
        EXPECT_EQ(args.at(0).toInt(), 60);
    ASSERT_EQ(confirms.count(), s.confirms);
    for (const QList<QVariant>& args : confirms)
        EXPECT_EQ(args.at(0).toString(), QString()) << "the key it was shown under";
}

INSTANTIATE_TEST_SUITE_P(Cases, PowiadomieniaActions,
                         ::testing::Values(Signal{"OursDefault", true, "default", 1, 0},
                                           Signal{"OursPokazNoLongerOffered", true, "pokaz", 0, 0},
                                           Signal{"OursPotwierdz", true, "potwierdz", 0, 0, 1},
                                           Signal{"ForeignPotwierdz", false, "potwierdz", 0, 0},
                                           Signal{"OursWycisz", true, "wycisz1h", 0, 1},
                                           Signal{"OursUnknownKey", true, "inne", 0, 0},
                                           Signal{"ForeignDefault", false, "default", 0, 0},
                                           Signal{"ForeignPokaz", false, "pokaz", 0, 0},
                                           Signal{"ForeignWycisz", false, "wycisz1h", 0, 0}),
                         [](const auto& c) { return std::string(c.param.name); });

// Anyone on the bus can send a signal with the server's path and interface; only the server's
// own count.
TEST_F(PowiadomieniaTest, SignalsFromOthersThanTheServerAreIgnored)
{
    Ready();
    const uint ours = ShowAndWait();
    QSignalSpy shows(notifier_.get(), &TPowiadomienia::showRequested);
    QSignalSpy mutes(notifier_.get(), &TPowiadomienia::muteRequested);

    const QString otherName = QStringLiteral("other-%1").arg(counter);
    {
        QDBusConnection other = QDBusConnection::connectToBus(bus_.Address(), otherName);
        ASSERT_TRUE(other.isConnected());
        QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        forged << ours << QStringLiteral("default");
        ASSERT_TRUE(other.send(forged));
        QDBusMessage closed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("NotificationClosed"));
        closed << ours << 2u;
        ASSERT_TRUE(other.send(closed));
        ASSERT_TRUE(Sync(other));
    }
    QDBusConnection::disconnectFromBus(otherName);

    fake_->InvokeAction(ours, QStringLiteral("wycisz1h"));
    ASSERT_TRUE(WaitFor([&] { return mutes.count() == 1; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(shows.count(), 0);
    EXPECT_EQ(notifier_->currentId(), ours);
}

// Once the server says our notification is closed, the next one is a new one, and the old id's
// actions no longer count. Another notification's closing changes nothing.
TEST_F(PowiadomieniaTest, ClosedNotificationIsForgotten)
{
    struct Case {
        bool ours;
        bool replaces;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        fake_->calls.clear();
        Ready();
        const uint first = ShowAndWait();
        ASSERT_NE(first, 0u);
        QSignalSpy shows(notifier_.get(), &TPowiadomienia::showRequested);

        fake_->Closed(c.ours ? first : first + 1, 2);
        fake_->InvokeAction(first, QStringLiteral("default"));
        ASSERT_TRUE(Settle());
        EXPECT_EQ(notifier_->currentId(), c.ours ? 0u : first);
        EXPECT_EQ(shows.count(), c.ours ? 0 : 1);

        ShowAndWait();
        ASSERT_EQ(fake_->calls.size(), 2u);
        EXPECT_EQ(fake_->calls[1].replacesId, c.replaces ? first : 0u) << "ours " << c.ours;
        EXPECT_EQ(fake_->calls[1].id == first, c.replaces);
        notifier_.reset();
        fake_->Unregister();
    }
}

// Notifications under different keys stand side by side: each is replaced, withdrawn, closed by
// the server and acted on by itself.
TEST_F(PowiadomieniaTest, EachKeyIsANotificationOfItsOwn)
{
    Ready();
    QSignalSpy closed(notifier_.get(), &TPowiadomienia::closed);
    QSignalSpy confirms(notifier_.get(), &TPowiadomienia::confirmRequested);
    const QString alfa = QStringLiteral("dostepnosc/1");
    const QString beta = QStringLiteral("dostepnosc/2");
    // The second is sent while the first one's answer is still awaited: not queued behind it.
    ASSERT_TRUE(notifier_->Show(alfa, {kTitle, QStringLiteral("alfa"), Kind::Error}));
    ASSERT_TRUE(notifier_->Show(beta, {kTitle, QStringLiteral("beta"), Kind::Error}));
    ASSERT_TRUE(WaitFor([&] { return fake_->calls.size() == 2; }));
    ASSERT_TRUE(Settle());
    const uint idAlfa = notifier_->currentId(alfa);
    const uint idBeta = notifier_->currentId(beta);
    EXPECT_NE(idAlfa, 0u);
    EXPECT_NE(idBeta, 0u);
    EXPECT_NE(idAlfa, idBeta);
    EXPECT_EQ(fake_->calls[1].replacesId, 0u);

    // Beta again: its own notification is replaced, alfa's is left alone.
    ASSERT_TRUE(notifier_->Show(beta, {kTitle, QStringLiteral("beta znowu"), Kind::Information, false, 10000}));
    ASSERT_TRUE(WaitFor([&] { return fake_->calls.size() == 3; }));
    EXPECT_EQ(fake_->calls[2].replacesId, idBeta);
    EXPECT_EQ(fake_->calls[2].timeout, 10000);

    // Alfa withdrawn: one CloseNotification for its id; ours is not reported back as closed.
    notifier_->Close(alfa);
    ASSERT_TRUE(WaitFor([&] { return !fake_->closeCalls.empty(); }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake_->closeCalls, std::vector<uint>{idAlfa});
    EXPECT_EQ(notifier_->currentId(alfa), 0u);
    EXPECT_EQ(notifier_->currentId(beta), idBeta);
    EXPECT_EQ(closed.count(), 0);

    // Beta expires on the server: that key is told, and its next one is a new notification.
    fake_->Closed(idBeta, 1);
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }));
    EXPECT_EQ(closed.at(0).at(0).toString(), beta);
    EXPECT_EQ(notifier_->currentId(beta), 0u);

    // An action names the key of the notification it was invoked on.
    ASSERT_TRUE(notifier_->Show(QStringLiteral("zdarzenia/3"), {kTitle, QStringLiteral("router"), Kind::Error, false,
                                                               -1, true}));
    ASSERT_TRUE(WaitFor([&] { return fake_->calls.size() == 4; }));
    ASSERT_TRUE(Settle());
    fake_->InvokeAction(fake_->calls[3].id, QStringLiteral("potwierdz"));
    ASSERT_TRUE(WaitFor([&] { return confirms.count() == 1; }));
    EXPECT_EQ(confirms.at(0).at(0).toString(), QStringLiteral("zdarzenia/3"));
}

TEST_F(PowiadomieniaTest, CloseWithdrawsOurNotification)
{
    Ready();
    const uint id = ShowAndWait();
    notifier_->Close();
    ASSERT_TRUE(WaitFor([&] { return !fake_->closeCalls.empty(); }));
    EXPECT_EQ(fake_->closeCalls, std::vector<uint>{id});
    EXPECT_EQ(notifier_->currentId(), 0u);
    ShowAndWait();
    EXPECT_EQ(fake_->calls.back().replacesId, 0u);

    // A close while the server has not answered yet waits for the id, and drops what was waiting.
    fake_->holdAnswers = true;
    fake_->closeCalls.clear();
    ASSERT_TRUE(notifier_->Show(kTitle, QStringLiteral("1"), Kind::Warning, false));
    ASSERT_TRUE(WaitFor([&] { return fake_->heldAnswers() == 1; }));
    ASSERT_TRUE(notifier_->Show(kTitle, QStringLiteral("2"), Kind::Warning, false));
    notifier_->Close();
    fake_->holdAnswers = false;
    fake_->ReleaseAnswers();
    ASSERT_TRUE(WaitFor([&] { return !fake_->closeCalls.empty(); }));
    EXPECT_EQ(fake_->closeCalls, std::vector<uint>{fake_->lastId()});
    ASSERT_TRUE(Settle());
    EXPECT_EQ(fake_->calls.back().body, QStringLiteral("1"));
}

// The desktop's do-not-disturb as a KDE-like server has it: its Inhibited property is asked when
// the server is found and then followed by PropertiesChanged, whether that carries the new value or
// only the property's name. Another sender's signal, or another interface's, changes nothing; the
// server gone, nothing is inhibited, and the next server is asked again.
TEST_F(PowiadomieniaTest, InhibitedFollowsTheServer)
{
    fake_->SetInhibited(true);
    Ready();
    EXPECT_TRUE(notifier_->inhibited());
    EXPECT_TRUE(notifier_->doNotDisturb());
    const uint ours = ShowAndWait();
    QSignalSpy changed(notifier_.get(), &TPowiadomienia::doNotDisturbChanged);
    QSignalSpy mutes(notifier_.get(), &TPowiadomienia::muteRequested);

    fake_->SetInhibited(false);
    ASSERT_TRUE(WaitFor([&] { return !notifier_->doNotDisturb(); }));
    fake_->SetInhibited(true, /*invalidateOnly=*/true);
    ASSERT_TRUE(WaitFor([&] { return notifier_->doNotDisturb(); }));
    EXPECT_TRUE(notifier_->doNotDisturbSettled());

    auto propertiesChanged = [](const QString& iface) {
        QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("PropertiesChanged"));
        m << iface << QVariantMap{{QStringLiteral("Inhibited"), false}} << QStringList();
        return m;
    };
    const QString otherName = QStringLiteral("other-%1").arg(counter);
    {
        QDBusConnection other = QDBusConnection::connectToBus(bus_.Address(), otherName);
        ASSERT_TRUE(other.isConnected());
        ASSERT_TRUE(other.send(propertiesChanged(QStringLiteral("org.freedesktop.Notifications"))));
        ASSERT_TRUE(Sync(other));
    }
    QDBusConnection::disconnectFromBus(otherName);
    ASSERT_TRUE(server_.send(propertiesChanged(QStringLiteral("org.example.Other"))));
    // A signal of the server's that always counts, after them: once it is in, they have been handled.
    fake_->InvokeAction(ours, QStringLiteral("wycisz1h"));
    ASSERT_TRUE(WaitFor([&] { return mutes.count() == 1; }));
    EXPECT_TRUE(notifier_->doNotDisturb());

    fake_->Unregister();
    ASSERT_TRUE(WaitFor([&] { return !notifier_->available(); }));
    EXPECT_FALSE(notifier_->doNotDisturb());
    ASSERT_TRUE(fake_->Register());
    ASSERT_TRUE(WaitFor([&] { return notifier_->available() && notifier_->doNotDisturbSettled(); }));
    EXPECT_TRUE(notifier_->doNotDisturb()) << "the server found again is asked";

    QList<bool> seen;
    for (const QList<QVariant>& args : changed)
        seen << args.at(0).toBool();
    EXPECT_EQ(seen, (QList<bool>{false, true, false, true}));
}

// A server without the property is not inhibited, whatever it sends.
TEST_F(PowiadomieniaTest, AServerWithoutInhibitedIsNeverInhibited)
{
    fake_->inhibitedProperty = false;
    fake_->SetInhibited(true);
    Ready();
    EXPECT_FALSE(notifier_->inhibited());
    EXPECT_FALSE(notifier_->doNotDisturb());
}

// GNOME's banner switch: read once at the start, then followed through a monitor child; lines it
// does not understand change nothing. A monitor that dies leaves nothing known (not quiet) and is
// not started again.
TEST_F(PowiadomieniaTest, GnomeBannersAreReadThenFollowed)
{
    const QString schema = QStringLiteral("org.gnome.desktop.notifications show-banners");
    gsettings_.Set(true);
    notifier_ = std::make_unique<TPowiadomienia>(program_);
    ASSERT_NE(notifier_->gnome(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return notifier_->doNotDisturbSettled(); }));
    EXPECT_EQ(notifier_->gnome()->etap(), TBaneryGnome::Etap::Slucha);
    EXPECT_EQ(notifier_->gnome()->showBanners(), std::optional<bool>(true));
    EXPECT_FALSE(notifier_->doNotDisturb());
    ASSERT_TRUE(WaitFor([&] { return gsettings_.MonitorRunning(); }));
    EXPECT_EQ(gsettings_.Calls(), (QStringList{"get " + schema, "monitor " + schema}));
    QSignalSpy changed(notifier_.get(), &TPowiadomienia::doNotDisturbChanged);

    gsettings_.Change(false);
    ASSERT_TRUE(WaitFor([&] { return notifier_->doNotDisturb(); }));
    gsettings_.Say("show-banners: 'nie'");
    gsettings_.Say("other-key: true");
    gsettings_.Change(true);
    ASSERT_TRUE(WaitFor([&] { return !notifier_->doNotDisturb(); }));
    gsettings_.Change(false);
    ASSERT_TRUE(WaitFor([&] { return notifier_->doNotDisturb(); }));

    gsettings_.KillMonitor();
    ASSERT_TRUE(WaitFor([&] { return notifier_->gnome()->etap() == TBaneryGnome::Etap::Brak; }));
    EXPECT_EQ(notifier_->gnome()->showBanners(), std::nullopt);
    EXPECT_FALSE(notifier_->doNotDisturb());
    Idle(300);
    EXPECT_EQ(gsettings_.MonitorCalls(), 1) << "not started again";

    QList<bool> seen;
    for (const QList<QVariant>& args : changed)
        seen << args.at(0).toBool();
    EXPECT_EQ(seen, (QList<bool>{true, false, true, false}));
}

// Where the switch cannot be read nothing more is started and nothing is quiet: no gsettings at
// all, or one without GNOME's schema.
TEST_F(PowiadomieniaTest, WithoutGnomesSwitchNothingIsStarted)
{
    struct Case {
        const char* name;
        bool tool;
        const char* desktop;
        QStringList calls;
    };
    const Case cases[] = {
        {"NoGsettings", false, "ubuntu:GNOME", {}},
        {"NoSuchSchema", true, "ubuntu:GNOME", {QStringLiteral("get org.gnome.desktop.notifications show-banners")}},
        {"NotAGnomeSession", true, "KDE", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeGsettings> hidden;
        if (!c.tool)
            hidden.emplace(std::nullopt, false);
        const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        const qsizetype before = gsettings_.Calls().size();
        notifier_ = std::make_unique<TPowiadomienia>(program_);
        ASSERT_TRUE(WaitFor([&] { return notifier_->doNotDisturbSettled(); }));
        EXPECT_EQ(notifier_->gnome()->etap(), TBaneryGnome::Etap::Brak);
        EXPECT_EQ(notifier_->gnome()->showBanners(), std::nullopt);
        EXPECT_FALSE(notifier_->doNotDisturb());
        Idle(100);
        EXPECT_EQ(gsettings_.Calls().mid(before), c.calls);
        notifier_.reset();
        qputenv("XDG_CURRENT_DESKTOP", desktop);
    }
}

// The monitor lives as long as the program's side and no longer.
TEST_F(PowiadomieniaTest, TheMonitorEndsWithTheProgram)
{
    gsettings_.Set(false);
    notifier_ = std::make_unique<TPowiadomienia>(program_);
    ASSERT_TRUE(WaitFor([&] { return notifier_->doNotDisturbSettled(); }));
    EXPECT_TRUE(notifier_->doNotDisturb()) << "banners off from the start";
    ASSERT_TRUE(WaitFor([&] { return gsettings_.MonitorRunning(); }));
    notifier_.reset();
    EXPECT_FALSE(gsettings_.MonitorRunning());
}

}  // namespace
