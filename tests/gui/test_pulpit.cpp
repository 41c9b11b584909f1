/*
 * Exercises TPulpit, which turns the desktop's network state and logind's sleep signal into siec,
 * zasypia and obudzony, and checks what the main window makes of them. The first tests feed
 * network states straight into a bare TPulpit. The Okno tests attach one to a real window with a
 * fake fetcher and clock, and count downloads and lines in the event pane. The last ones put
 * FakeLogind on a private bus and watch the sleep lock through a pipe. Much of the work is queued
 * or arrives over D-Bus, so the tests run the event loop with Settle or WaitFor before they check.
 */
#include "Pulpit.h"

#include "DbusBus.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "Glowny.h"
#include "Szyfrator.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <vector>

using R = QNetworkInformation::Reachability;

namespace {

// Compared both with the event pane and with the window's hint lines, so the two must show exactly
// the same text.
const QString kGone = QStringLiteral("Brak połączenia z siecią");

// Runs the event loop until done() holds, and gives false after ms milliseconds. A predicate that
// stays false turns it into a plain wait during which timers and D-Bus replies are still served.
template <class F>
bool WaitFor(F done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        // The 10 ms is a ceiling for one pass, not a sleep: with nothing pending the call returns
        // at once and done() is asked again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Everything posted so far has run (queued calls, the cycle's steps).
void Settle()
{
    // Work done in one pass can queue more for the next, hence several passes. Nothing here waits
    // for a running timer or for a reply still on its way.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

}  // namespace

// logind as the program sees it: Manager.Inhibit hands out the write end of a pipe (logind hands
// out a FIFO), PrepareForSleep is sent on demand.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(const QDBusConnection& bus) : bus_(bus) {}
    ~FakeLogind() override
    {
        // Only the read ends belong to this object. The write ends are closed in Inhibit or owned
        // by whoever received them.
        for (const Lock& l : locks)
            ::close(l.readEnd);
    }
    bool Register()
    {
        // The object is exported before the name is claimed, so a client that reacts to the name
        // finds Inhibit ready to be called.
        return bus_.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
               bus_.registerService(QStringLiteral("org.freedesktop.login1"));
    }

    struct Lock {
        QStringList args;  // what, who, why, mode
        // Stays open after the lock is released, because Held still has to poll it.
        int readEnd = -1;
    };
    // One entry for each successful Inhibit, in order, and none is removed on release. The size
    // therefore counts the locks ever handed out, and HeldCount those still held.
    std::vector<Lock> locks;

    // Someone still holds lock i (a copy of its write end is open).
    bool Held(size_t i) const
    {
        // Nothing is ever written to the pipe, so poll with a zero timeout returns 0 while a write
        // end is open. Once the last copy is closed it reports POLLHUP, which comes even though
        // only POLLIN was asked for, and returns 1.
        pollfd p{locks.at(i).readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    int HeldCount() const
    {
        int n = 0;
        for (size_t i = 0; i < locks.size(); ++i)
            n += Held(i) ? 1 : 0;
        return n;
    }
    // Goes out on the bus because Register exports the signals. The program hears it only when the
    // event loop runs, so callers have to wait for the effect.
    void Sleep(bool start) { emit PrepareForSleep(start); }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        int fds[2];
        // O_CLOEXEC keeps the ends out of started child processes, where a stray copy of the write
        // end would make the lock look held. On failure no lock is recorded and the caller gets an
        // invalid descriptor.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        locks.push_back({{what, who, why, mode}, fds[0]});
        // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the original must be
        // closed here. Left open, it would keep Held true after the program had let go.
        QDBusUnixFileDescriptor out(fds[1]);
        ::close(fds[1]);
        return out;
    }

signals:
    void PrepareForSleep(bool start);

private:
    // A copy of QDBusConnection refers to the same connection, which the fixture opens and closes
    // by name.
    QDBusConnection bus_;
};

TEST(PulpitSiec, OnlyDisconnectedIsNoNetworkAndUnknownTellsNothing)
{
    // An empty optional means "no answer" and is distinct from false. Local and Site count as a
    // network even though they do not promise the Internet.
    const struct {
        R r;
        std::optional<bool> jest;
    } rows[] = {
        {R::Unknown, std::nullopt}, {R::Disconnected, false}, {R::Local, true}, {R::Site, true}, {R::Online, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TPulpit::JestSiec(row.r), row.jest) << int(row.r);
}

TEST(PulpitSiec, TellsTheFirstAnswerThenOnlyChanges)
{
    // In the row Online, Disconnected, Disconnected, Unknown, Disconnected, the first state tells
    // true and the second false. The repeats and Unknown add nothing, which leaves {true, false}.
    const struct {
        std::vector<R> seq;
        std::vector<bool> told;
    } rows[] = {
        {{R::Online}, {true}},
        {{R::Disconnected}, {false}},
        {{R::Unknown}, {}},
        {{R::Unknown, R::Disconnected}, {false}},
        {{R::Online, R::Site, R::Local, R::Unknown, R::Online}, {true}},
        // NetworkManager connecting or asleep (Unknown) keeps the network gone until it is up.
        {{R::Online, R::Disconnected, R::Disconnected, R::Unknown, R::Disconnected}, {true, false}},
        {{R::Disconnected, R::Unknown, R::Unknown, R::Online}, {false, true}},
    };
    for (const auto& row : rows) {
        TPulpit p;
        // With no delay the signal has to come from within Dostepnosc itself, since told is
        // compared without running the event loop.
        p.UstawZwlokeSieci(0);
        std::vector<bool> told;
        QObject::connect(&p, &TPulpit::siec, [&](bool jest) { told.push_back(jest); });
        for (R r : row.seq)
            p.Dostepnosc(r);
        EXPECT_EQ(told, row.told);
    }
}

// A link that flaps faster than the debounce time tells nothing; a change that holds is told once.
TEST(PulpitSiec, FlappingIsDebounced)
{
    TPulpit p;
    p.UstawZwlokeSieci(1000);
    std::vector<bool> told;
    QObject::connect(&p, &TPulpit::siec, [&](bool jest) { told.push_back(jest); });
    p.Dostepnosc(R::Online);
    EXPECT_EQ(told, std::vector<bool>{true}) << "the first answer at once";
    // Even k gives Disconnected and odd k Online, so the last step, k = 19, ends on Online, the
    // state already told. No change is left to report.
    for (int k = 0; k < 20; ++k) {
        p.Dostepnosc(k % 2 ? R::Online : R::Disconnected);
        QCoreApplication::processEvents();
    }
    // Waits longer than the 1000 ms delay, so a change wrongly left pending would have been told
    // by now. The false result is expected and ignored.
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(told, std::vector<bool>{true}) << "flapping told nothing";
    p.Dostepnosc(R::Disconnected);
    // Unknown must not call off the pending change: the loss of the network is still expected to
    // be told once the delay is over.
    p.Dostepnosc(R::Unknown);
    EXPECT_EQ(told, std::vector<bool>{true}) << "not before the change has held";
    EXPECT_TRUE(WaitFor([&] { return told.size() == 2; }));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    WaitFor([] { return false; }, 1500);
    EXPECT_EQ(told.size(), 2u) << "told once";
}

// The window with one server, a fetcher that answers at once (or holds its batches when told),
// a first good cycle behind it and its timer stopped: cycles run only when the test or the
// desktop's word asks for them.
struct Okno {
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    FakeFetcher fetcher;
    std::unique_ptr<TFormGlowny> w;
    std::unique_ptr<TPulpit> pulpit;
    // Has the host and port of the IP key written below. The fetcher's prepared answer and the
    // error text in RefuseHeld both use it, so the address and the key have to change together.
    const QString url = QStringLiteral("http://127.0.0.1:8080/velkor-monit-log/monit_log.txt");

    Okno()
    {
        // The settings have to be in the file before the window is constructed on the same
        // directory.
        ini.WriteKey("0", "Sound", "0");
        ini.WriteKey("1", "Nazwa", "alfa");
        ini.WriteKey("1", "IP", "127.0.0.1:8080");
        ini.WriteKey("1", "Login", "admin");
        // Encrypted with the key kept in this directory, which is the one the window is given.
        ini.WriteKey("1", "Haslo", Szyfruj(LoadOrCreateKey(dir.path()), "haslo"));
        ini.WriteKey("1", "SSL", "0");
        fetcher.SetLines(url, {});
        w = std::make_unique<TFormGlowny>(dir.path(), fetcher, clock);
        w->trayFallbackTries = 0;
        w->ApplicationEvents1Minimize();
        w->timerMonitoruj().stop();
        pulpit = std::make_unique<TPulpit>();
        // Without the delay a network change takes effect within the call, and no test has to wait
        // in real time.
        pulpit->UstawZwlokeSieci(0);
        w->SetPulpit(pulpit.get());
        w->Monitoruj();
        // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(Idle());
        EXPECT_EQ(Batches(), 1);
    }
    ~Okno()
    {
        // The pulpit goes while the window it was handed to still exists. The fetcher, clock and
        // directory are declared earlier and outlive both.
        pulpit.reset();
        w.reset();
    }

    // Settle comes first because a cycle may be started by a queued call; asked straight away, the
    // monitor could look idle just before it begins. With a batch still held this runs into the
    // time limit and gives false.
    bool Idle()
    {
        Settle();
        return WaitFor([&] { return !w->monitor().TrwaMonitoring(); });
    }
    // Counts every batch asked for, held ones included. The constructor's cycle makes it 1, so
    // tests subtract that or start counting from it.
    int Batches() const { return int(fetcher.batches.size()); }
    int Count(const QString& text) const { return int(w->Memo1Text().count(text)); }
    // Answers the held batch with a refused connection and lets the cycle end.
    void RefuseHeld()
    {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_FALSE(fetcher.held.empty());
        fetcher.Release(QStringLiteral("Błąd: ") + url + QStringLiteral(" -> Connection refused"));
        ASSERT_TRUE(Idle());
    }
};

// Gives each test a fresh Okno. The suite name differs from PulpitOkno because googletest does not
// let TEST and TEST_F share one.
class PulpitOknoTest : public ::testing::Test, public Okno {};

TEST(PulpitOkno, TheNetworkGoneIsOneLineAndNoCyclesItsReturnACycleAtOnce)
{
    // In the last row Disconnected writes a line, Local starts a cycle, the second Disconnected
    // writes another line and Online starts another cycle: two of each.
    const struct {
        std::vector<R> seq;
        int lines;   // "Brak połączenia z siecią" in the event pane
        int cycles;  // started by the desktop's word
        bool gone;   // at the end
    } rows[] = {
        {{R::Online}, 0, 0, false},
        {{R::Disconnected}, 1, 0, true},
        {{R::Disconnected, R::Disconnected}, 1, 0, true},
        {{R::Disconnected, R::Online}, 1, 1, false},
        {{R::Disconnected, R::Unknown}, 1, 0, true},
        {{R::Disconnected, R::Unknown, R::Online}, 1, 1, false},
        {{R::Online, R::Local, R::Site, R::Unknown}, 0, 0, false},
        {{R::Disconnected, R::Local, R::Disconnected, R::Online}, 2, 2, false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(++n);
        Okno o;
        for (R r : row.seq) {
            o.pulpit->Dostepnosc(r);
            // Each state is played out before the next, so a cycle started by the network's return
            // ends normally and is not cut off by a following Disconnected.
            ASSERT_TRUE(o.Idle());
        }
        EXPECT_EQ(o.Count(kGone), row.lines);
        EXPECT_EQ(o.Batches() - 1, row.cycles);
        EXPECT_EQ(o.w->monitor().Siec(), !row.gone);
        EXPECT_EQ(o.w->PulpitHintLines(), row.gone ? QStringList{kGone} : QStringList{});
        if (row.gone) {
            // Ticks and the manual check start nothing while it is gone.
            o.w->TimerMonitorujTimer();
            ASSERT_TRUE(o.Idle());
            EXPECT_EQ(o.Batches() - 1, row.cycles);
        }
    }
}

TEST_F(PulpitOknoTest, GoingOfflineMidDownloadWritesNoErrorLine)
{
    // Holding the batch keeps the cycle in the middle of its download while the network goes.
    fetcher.hold = true;
    w->Monitoruj();
    ASSERT_EQ(fetcher.held.size(), 1u);
    pulpit->Dostepnosc(R::Disconnected);
    EXPECT_GE(fetcher.cancels, 1);
    RefuseHeld();  // the cut download's answer comes late
    Settle();
    EXPECT_EQ(Count(QStringLiteral("Błąd:")), 0);
    EXPECT_EQ(Count(kGone), 1);
}

TEST_F(PulpitOknoTest, SleepGivesWayQuietlyAndWakingRunsACycleWithFailuresForgivenAWhile)
{
    // Stays set for the whole test, so each later cycle also stops at its download until
    // RefuseHeld answers it.
    fetcher.hold = true;
    w->Monitoruj();
    ASSERT_EQ(fetcher.held.size(), 1u);
    emit pulpit->zasypia();
    EXPECT_GE(fetcher.cancels, 1);
    RefuseHeld();
    w->TimerMonitorujTimer();  // a tick while asleep
    Settle();
    // The constructor's cycle and the held one; the tick during sleep added none.
    EXPECT_EQ(Batches(), 2);
    EXPECT_EQ(Count(QStringLiteral("Błąd:")), 0);

    emit pulpit->obudzony();
    Settle();
    EXPECT_EQ(Batches(), 3) << "no cycle at once on waking";
    RefuseHeld();
    EXPECT_EQ(Count(QStringLiteral("Błąd:")), 0);
    // The refused connection right after waking neither writes an error line nor marks the server
    // as unavailable.
    EXPECT_TRUE(w->monitor().Dostepnosc(1).Dostepny());

    // The fake clock has not moved since waking, so the forgiven failure came at 0 seconds. At 31
    // the forgiveness is over and the same refusal counts in full.
    clock.advanceSeconds(31);
    w->TimerMonitorujTimer();
    Settle();
    EXPECT_EQ(Batches(), 4);
    RefuseHeld();
    EXPECT_EQ(Count(QStringLiteral("Błąd:")), 1);
    EXPECT_FALSE(w->monitor().Dostepnosc(1).Dostepny());
}

TEST_F(PulpitOknoTest, WakeAndSleepAgainBeforeTheLoopRunsStartsNoCycle)
{
    emit pulpit->zasypia();
    emit pulpit->obudzony();
    emit pulpit->zasypia();
    // If waking has queued a cycle, its turn comes here, when the program is asleep again, and it
    // must not start.
    Settle();
    EXPECT_EQ(Batches(), 1);
    w->TimerMonitorujTimer();
    Settle();
    EXPECT_EQ(Batches(), 1);
}

TEST_F(PulpitOknoTest, WakingWhileTheNetworkIsGoneWaitsForIt)
{
    pulpit->Dostepnosc(R::Disconnected);
    emit pulpit->zasypia();
    emit pulpit->obudzony();
    Settle();
    // Awake but without a network: both conditions have to hold before a cycle starts, and then
    // exactly one does.
    EXPECT_EQ(Batches(), 1);
    pulpit->Dostepnosc(R::Online);
    Settle();
    EXPECT_EQ(Batches(), 2);
}

// TPulpit and logind on a private bus: the program's connection and logind's are two.
class PulpitSenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt keeps D-Bus connections by name for the whole process, so the number gives each test
        // new ones instead of an earlier test's.
        static int n = 0;
        ++n;
        programName_ = QStringLiteral("program-%1").arg(n);
        logindName_ = QStringLiteral("logind-%1").arg(n);
        otherName_ = QStringLiteral("other-%1").arg(n);
        program_ = QDBusConnection::connectToBus(bus_.Address(), programName_);
        logindBus_ = QDBusConnection::connectToBus(bus_.Address(), logindName_);
        ASSERT_TRUE(program_.isConnected());
        ASSERT_TRUE(logindBus_.isConnected());
        // Not yet on the bus: each test calls Register at the moment logind should appear.
        logind_ = std::make_unique<FakeLogind>(logindBus_);
        pulpit_ = std::make_unique<TPulpit>();
    }
    void TearDown() override
    {
        // The objects using the connections go before the connections are closed. Only one test
        // opens otherName_; in the others there is nothing to close under it.
        pulpit_.reset();
        logind_.reset();
        QDBusConnection::disconnectFromBus(programName_);
        QDBusConnection::disconnectFromBus(logindName_);
        QDBusConnection::disconnectFromBus(otherName_);
    }

    // A bus of its own for each test, declared first so that it outlives everything connected to
    // it.
    DbusBus bus_;
    QString programName_, logindName_, otherName_;
    QDBusConnection program_{QString()};
    QDBusConnection logindBus_{QString()};
    std::unique_ptr<FakeLogind> logind_;
    std::unique_ptr<TPulpit> pulpit_;
};

TEST_F(PulpitSenTest, HoldsADelayLockAndReleasesItOnlyAfterTheHandlers)
{
    ASSERT_TRUE(logind_->Register());
    pulpit_->SluchajSnu(program_);
    ASSERT_TRUE(WaitFor([&] { return pulpit_->Blokada(); }));
    ASSERT_EQ(logind_->locks.size(), 1u);
    // A "delay" lock makes logind put the sleep off for a limited time, whereas "block" would
    // forbid it, so the mode matters as much as "sleep".
    EXPECT_EQ(logind_->locks[0].args.at(0), "sleep");
    EXPECT_EQ(logind_->locks[0].args.at(1), "VelkorMonitor");
    EXPECT_FALSE(logind_->locks[0].args.at(2).isEmpty());
    EXPECT_EQ(logind_->locks[0].args.at(3), "delay");
    EXPECT_TRUE(logind_->Held(0));

    bool heldInHandler = false;
    int asleep = 0;
    int woken = 0;
    // Runs directly inside the emission of zasypia, so it sees the lock as the window's own
    // handler would: still held.
    QObject::connect(pulpit_.get(), &TPulpit::zasypia, [&] {
        ++asleep;
        heldInHandler = logind_->Held(0) && pulpit_->Blokada();
    });
    QObject::connect(pulpit_.get(), &TPulpit::obudzony, [&] { ++woken; });

    logind_->Sleep(true);
    ASSERT_TRUE(WaitFor([&] { return asleep == 1; }));
    EXPECT_TRUE(heldInHandler);
    EXPECT_FALSE(pulpit_->Blokada());
    // The pipe counts as held until the last copy of the write end is closed, hence a wait here
    // instead of a single check.
    EXPECT_TRUE(WaitFor([&] { return !logind_->Held(0); })) << "the lock was not released";
    EXPECT_EQ(woken, 0);

    logind_->Sleep(false);
    ASSERT_TRUE(WaitFor([&] { return woken == 1; }));
    ASSERT_TRUE(WaitFor([&] { return pulpit_->Blokada(); })) << "no lock taken again on waking";
    // Two locks were handed out in all, one before the sleep and one after it; only the second is
    // still held.
    EXPECT_EQ(logind_->locks.size(), 2u);
    EXPECT_EQ(logind_->HeldCount(), 1);
    EXPECT_EQ(asleep, 1);
}

TEST_F(PulpitSenTest, ASleepSignalFromAnyoneButLogindIsIgnored)
{
    ASSERT_TRUE(logind_->Register());
    pulpit_->SluchajSnu(program_);
    ASSERT_TRUE(WaitFor([&] { return pulpit_->Blokada(); }));
    QSignalSpy asleep(pulpit_.get(), &TPulpit::zasypia);

    // A third connection, which does not own logind's bus name. The message it sends has the right
    // path, interface and member, so only the sender tells it from a genuine one.
    QDBusConnection other = QDBusConnection::connectToBus(bus_.Address(), otherName_);
    ASSERT_TRUE(other.isConnected());
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    forged << true;
    QSignalSpy woken(pulpit_.get(), &TPulpit::obudzony);
    ASSERT_TRUE(other.send(forged));
    // logind's own signal after it: once that is in, the forged one has had its chance.
    logind_->Sleep(false);
    ASSERT_TRUE(WaitFor([&] { return woken.count() == 1; }));
    EXPECT_EQ(asleep.count(), 0);
    EXPECT_TRUE(pulpit_->Blokada());
}

TEST_F(PulpitSenTest, LogindThatComesLaterIsHeardAndLockedWith)
{
    pulpit_->SluchajSnu(program_);
    Settle();
    // The first Inhibit finds nobody; its error has time to come back.
    WaitFor([&] { return false; }, 300);
    EXPECT_FALSE(pulpit_->Blokada());

    // The test does not call SluchajSnu again: TPulpit has to notice the name appearing and ask
    // for the lock itself.
    ASSERT_TRUE(logind_->Register());
    ASSERT_TRUE(WaitFor([&] { return pulpit_->Blokada(); }));
    // Exactly one, so the earlier failed request has not led to a doubled lock.
    EXPECT_EQ(logind_->HeldCount(), 1);
    QSignalSpy asleep(pulpit_.get(), &TPulpit::zasypia);
    logind_->Sleep(true);
    ASSERT_TRUE(WaitFor([&] { return asleep.count() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return logind_->HeldCount() == 0; }));
}

TEST(PulpitBezMagistrali, NoBusNothingHappens)
{
    // A name under which no connection was opened gives an unconnected object. SluchajSnu must
    // accept it and leave TPulpit without a lock and silent.
    const QDBusConnection none(QStringLiteral("no-such-connection"));
    ASSERT_FALSE(none.isConnected());
    TPulpit p;
    QSignalSpy asleep(&p, &TPulpit::zasypia);
    QSignalSpy woken(&p, &TPulpit::obudzony);
    p.SluchajSnu(none);
    Settle();
    EXPECT_FALSE(p.Blokada());
    EXPECT_EQ(asleep.count() + woken.count(), 0);
}

#include "test_pulpit.moc"
