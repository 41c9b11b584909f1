/*
 * Runs the main window against canned downloads, a fake clock and recorded dialogs, while
 * config.ini, the log files and the Qt timers are real. A test first writes its keys and server
 * slots to config.ini, then make() builds the window and puts it in the tray; from there the test
 * calls Monitoruj() and the button handlers itself and reads back panes, tray state and files. Log
 * times follow the fake clock, which the tests advance, but the timers follow real time, so some
 * tests wait in the event loop. Answers for dialogs must be queued in boxes before the command
 * that asks.
 */
#include "Aplikacja.h"
#include "BoxRecorder.h"
#include "FakeClock.h"
#include "Fetch.h"
#include "Glowny.h"
#include "Szyfrator.h"
#include "TestFiles.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QSystemTrayIcon>
#include <QTest>
#include "QtWait.h"
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

#include <csignal>
#include <sys/resource.h>

namespace {

// Answers every download with the text configured for its URL.
class CannedFetcher final : public TLogFetcher {
public:
    std::map<QString, TFetchResult> answers;
    std::vector<TFetchRequest> asked;
    // Gives one result per request, in the order asked. A URL without an entry gets a failure
    // instead of an empty log, so a mistyped address cannot pass for a quiet server.
    std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) override
    {
        std::vector<TFetchResult> out;
        for (const TFetchRequest& r : requests) {
            asked.push_back(r);
            auto it = answers.find(r.Url);
            out.push_back(it != answers.end() ? it->second
                                              : TFetchResult::Failure(QString::fromUtf8("Błąd: ") + r.Url + " -> no answer"));
        }
        return out;
    }
};

// Builds one line of the agent's log. The time counts in days, so clock.Now() - 1.0 / 24 is an
// hour before the fixture's noon and the line ends in "|11:00:00|awaria|5|". The four texts are
// replaced in one call and the number after them, when %5 is the mark left for it.
QString AgentLine(const QString& device, TDateTime when, const QString& message = "awaria", int period = 5)
{
    const QDateTime t = FromDayCount(when);
    return QStringLiteral("%1|port 1|Brak odpowiedzi|%2|%3|%4|%5|")
        .arg(device, t.toString("dd.MM.yyyy"), t.toString("HH:mm:ss"), message)
        .arg(period);
}

// While it lives, every write of a file fails: root ignores permission bits, so the disk refuses,
// through a file size limit of zero. config.ini removed then reads as absent and cannot be written.
// (A link to nowhere would not do: a write replaces the link.)
class NoRoomForFiles {
public:
    NoRoomForFiles()
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Writing past the limit raises SIGXFSZ, which ends the process by default; with the
        // signal ignored the write fails with EFBIG instead, and the code under test can report
        // it.
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = old_;
        // Only the soft limit is lowered. The hard one stays, so the destructor can raise the soft
        // limit again without privileges.
        none.rlim_cur = 0;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    }
    ~NoRoomForFiles()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit old_{};
    void (*handler_)(int) = nullptr;
    bool ok_ = false;
};

class GlownyTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    FakeClock clock{At(2026, 12, 15, 12, 0, 0)};
    CannedFetcher fetcher;
    BoxRecorder boxes;
    // Members are destroyed in reverse order, so the window, declared last, goes before the
    // fetcher and the clock it was built with.
    std::unique_ptr<TFormGlowny> w;

    // Sound is off unless a test turns it on. This also creates config.ini, which the tests of
    // failing writes remove again.
    void SetUp() override { ini.WriteKey("0", "Sound", "0"); }

    void make()
    {
        // On a second call the new window is built before the old one is destroyed; a test that
        // needs the old one gone first has to reset w itself.
        w = std::make_unique<TFormGlowny>(dir.path(), fetcher, clock);
        // No fallback tries: the offscreen platform has no tray, and with a try left the window
        // would show itself after a while, as WithoutATrayHostTheWindowIsShownInstead expects.
        w->trayFallbackTries = 0;
        w->ApplicationEvents1Minimize();
    }

    // Writes the section of one slot in config.ini and the canned answer for the same server. The
    // URL must match the one the window asks for character for character, or CannedFetcher answers
    // with a failure; SSL 0 goes with plain http.
    void addServer(int slot, const QString& name, const QStringList& log)
    {
        const QString s = QString::number(slot);
        ini.WriteKey(s, "Nazwa", name);
        ini.WriteKey(s, "IP", "127.0.0." + s + ":8080");
        ini.WriteKey(s, "Login", "admin");
        ini.WriteKey(s, "Haslo", Szyfruj(LoadOrCreateKey(dir.path()), "haslo"));
        ini.WriteKey(s, "SSL", "0");
        fetcher.answers["http://127.0.0." + s + ":8080/velkor-monit-log/monit_log.txt"] = TFetchResult::Lines(log);
    }
};

}  // namespace

TEST_F(GlownyTest, StartsInTheTrayAndRestoresFromIt)
{
    make();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->IsMinimized());
    EXPECT_TRUE(w->trayShown());
    EXPECT_EQ(w->trayIconIndex(), 0);
    EXPECT_EQ(w->trayHint(), "Velkor Monitor");
    EXPECT_EQ(w->windowTitle(), "Velkor Monitor 1.04");
    EXPECT_EQ(w->size(), QSize(916, 596));
    EXPECT_EQ(w->memo1Height(), 435);
    EXPECT_EQ(w->framePosition(), QPoint(100, 100));
    EXPECT_TRUE(w->timerMonitoruj().isActive());
    EXPECT_EQ(w->timerMonitoruj().interval(), 1000);

    w->TrayIcon1Click();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->IsMinimized());
    EXPECT_FALSE(w->trayShown());
    EXPECT_FALSE(w->trayAnimating());
    EXPECT_EQ(w->trayIconIndex(), 0);
    // A double click restores twice; the window ends up shown.
    w->TrayIcon1Click();
    EXPECT_TRUE(w->isVisible());

    w->SpeedButton3Click();  // "Do ikonki"
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->trayShown());
    EXPECT_EQ(w->trayIconIndex(), 0);
}

TEST_F(GlownyTest, AlertInTheTrayShowsTheBalloonThenAnimates)
{
    // An hour old at the first cycle, the line counts as history, hence the wording of the balloon
    // text below.
    addServer(1, "alfa", {AgentLine("router", clock.Now() - 1.0 / 24)});
    make();
    w->Monitoruj();
    EXPECT_TRUE(w->Memo1Text().contains("alfa -> router port 1 Brak odpowiedzi :awaria"));
    EXPECT_EQ(w->trayIconIndex(), 1);
    EXPECT_EQ(w->balloonsShown(), 1);
    EXPECT_EQ(w->balloonTitle(), "Velkor Monitor");
    EXPECT_EQ(w->BalloonText(), QString::fromUtf8("Wykryto archiwalne zdarzenie monitoringu \r\nIlość zdarzeń: 1"));
    EXPECT_EQ(w->balloonKind(), CycleView::BalloonKind::Warning);
    EXPECT_TRUE(w->timerAnimacja().isActive());
    EXPECT_FALSE(w->trayAnimating());

    // A second alert within the delay keeps the first schedule.
    QTest::qWait(60);
    // The time left is read after 60 ms. Had StartAnimationDelay() started the timer afresh, the
    // rest would be larger than this again.
    const int left = w->timerAnimacja().remainingTime();
    w->StartAnimationDelay();
    EXPECT_LE(w->timerAnimacja().remainingTime(), left);

    w->TimerAnimacjaTimer();
    EXPECT_FALSE(w->timerAnimacja().isActive());
    EXPECT_TRUE(w->trayAnimating());
    EXPECT_EQ(w->trayAnimationTimer().interval(), 450);
    const int before = w->trayIconIndex();
    // 500 ms hold one step of 450 ms but not the second at 900, which would bring the first image
    // back.
    QTest::qWait(500);
    EXPECT_NE(w->trayIconIndex(), before) << "the icon steps between its two images";

    w->TrayIcon1Click();
    EXPECT_FALSE(w->trayAnimating());
    EXPECT_FALSE(w->timerAnimacja().isActive());
    EXPECT_EQ(w->trayIconIndex(), 0);
    w->SpeedButton3Click();
    EXPECT_EQ(w->trayIconIndex(), 0) << "back in the tray with the normal icon";
}

TEST_F(GlownyTest, ClearAsksOnlyWhenTheEventPaneHasLines)
{
    make();
    w->SetStatusText("status");
    w->SpeedButton4Click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(w->Memo2Text(), "status");

    w->AppendEvent("zdarzenie");
    boxes.answers = {QMessageBox::No};
    w->SpeedButton4Click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, QString::fromUtf8("Czy chcesz wyczyścić logi?"));
    EXPECT_EQ(w->EventLineCount(), 1);
    EXPECT_EQ(w->Memo2Text(), "status");

    boxes.answers = {QMessageBox::Yes};
    w->SpeedButton4Click();
    EXPECT_EQ(w->EventLineCount(), 0);
    EXPECT_EQ(w->Memo2Text(), "");
}

struct SaveCase {
    const char* name;
    QStringList events;
    QStringList status;
    QByteArray expected;  // after the date line
};

TEST_F(GlownyTest, SaveWritesTheExactLayout)
{
    make();
    // After the date line come an empty line, the events, two empty lines and the status, each
    // line ended by CR LF. With no events the empty lines still stand, which gives the three in
    // the first case. The letters are Windows-1250 bytes, ł as B3, ó as F3 and ź as 9F; the
    // literal is split before the d because it would otherwise be read as part of the hex number.
    const SaveCase cases[] = {
        {"empty event pane", {}, {"s1", "s2"}, "\r\n\r\n\r\ns1\r\ns2\r\n"},
        {"both panes",
         {QString::fromUtf8("e1 łódź"), "e2"},
         {"s"},
         "\r\ne1 \xB3\xF3" "d\x9F\r\ne2\r\n\r\n\r\ns\r\n"},
        {"multi-line event", {"a\r\nb"}, {}, "\r\na\r\nb\r\n\r\n\r\n"},
    };
    int n = 0;
    for (const SaveCase& c : cases) {
        boxes.answers = {QMessageBox::Yes};
        w->SpeedButton4Click();
        ASSERT_EQ(w->EventLineCount(), 0);
        w->SetStatusText(c.status.join(u'\n'));
        for (const QString& e : c.events)
            w->AppendEvent(e);
        // The name is given without an extension and the file is read with .txt, so the save has
        // to add it. Further down, a name that already ends in .txt must stay as it is.
        const QString path = dir.filePath(QString("zapis%1").arg(n++));
        boxes.fileAnswers = {path};
        boxes.files.clear();
        w->SpeedButton6Click();
        ASSERT_EQ(boxes.files.size(), 1u) << c.name;
        EXPECT_EQ(boxes.files[0].fileName, "VelkorMonitorLog");
        EXPECT_EQ(boxes.files[0].folder, dir.path());
        EXPECT_EQ(ReadAll(path + ".txt"), "2026-12-15 12:00:00\r\n" + c.expected) << c.name;
    }

    // Replaced without a question; both panes empty: no dialog at all.
    boxes.boxes.clear();
    w->AppendEvent("nowe");
    boxes.fileAnswers = {dir.filePath("zapis0.txt")};
    w->SpeedButton6Click();
    EXPECT_TRUE(ReadAll(dir.filePath("zapis0.txt")).contains("nowe"));
    EXPECT_TRUE(boxes.boxes.empty());
    boxes.answers = {QMessageBox::Yes};
    w->SpeedButton4Click();
    boxes.files.clear();
    w->SpeedButton6Click();
    EXPECT_TRUE(boxes.files.empty());
}

TEST_F(GlownyTest, ExitAnsweredNoGoesOnAndYesLeavesLastlogAndGeometry)
{
    make();
    QSignalSpy ends(w.get(), &TFormGlowny::programEnds);
    w->AppendEvent(QString::fromUtf8("zdarzenie ąę"));
    w->TrayIcon1Click();
    QTest::qWait(500);  // shown and placed
    w->move(-40, -12);  // the user drags the window, frame included
    w->timerMonitoruj().stop();  // No starts the timer afresh, also one that was off
    boxes.answers = {QMessageBox::No};
    w->Zakocz1Click();
    EXPECT_EQ(boxes.boxes.back().text, QString::fromUtf8("Czy chcesz zamknąć program?"));
    EXPECT_TRUE(w->timerMonitoruj().isActive());
    EXPECT_FALSE(w->Zamykanie);
    EXPECT_EQ(ends.count(), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath("lastlog.txt")));

    boxes.answers = {QMessageBox::Yes};
    w->Zakocz1Click();
    EXPECT_TRUE(w->Zamykanie);
    EXPECT_EQ(ends.count(), 1);
    EXPECT_EQ(ReadAll(dir.filePath("lastlog.txt")), QByteArray("zdarzenie \xB9\xEA\r\n"));
    EXPECT_EQ(ini.ReadKey("0", "_OknoLeft", ""), "-40");
    EXPECT_EQ(ini.ReadKey("0", "_OknoTop", ""), "-12");
    EXPECT_EQ(ini.ReadKey("0", "_Memo1", ""), "435");
}

TEST_F(GlownyTest, ExitWithAnEmptyPaneWritesAnEmptyLastlog)
{
    make();
    boxes.answers = {QMessageBox::Yes};
    w->Zakocz1Click();
    EXPECT_TRUE(QFile::exists(dir.filePath("lastlog.txt")));
    EXPECT_EQ(ReadAll(dir.filePath("lastlog.txt")), QByteArray());
}

// A control code is written as a caret and the character 64 places on: ESC is 27, so 27 + 64 = 91
// gives "[", and 31 + 64 = 95 gives "_". DEL becomes "^?". A C1 code gets "M-" and then the
// notation for its value less 128: 0x9B is 155, and 155 - 128 = 27, so "M-^[". TAB is left alone.
TEST_F(GlownyTest, LastlogShowsControlCharactersAsCatVDoesAndThePaneKeepsThem)
{
    // The character › is the byte 9B in Windows-1250 and stays, while the control code U+009B is
    // rewritten. The choice therefore has to be made on the characters, before they are encoded.
    struct Case {
        const char* name;
        QString pane;
        QByteArray file;
    } cases[] = {
        {"a colour sequence", QString::fromLatin1("a\x1B[31mb"), "a^[[31mb"},
        {"a title sequence ended by BEL", QString::fromLatin1("\x1B]0;x\x07y"), "^[]0;x^Gy"},
        {"NUL", QString(QChar(0)) + "z", "^@z"},
        {"backspace", QString::fromLatin1("ab\x08\x08XY"), "ab^H^HXY"},
        {"unit separator, the last C0 code", QString::fromLatin1("\x1F"), "^_"},
        {"DEL", QString::fromLatin1("a\x7F"), "a^?"},
        {"a C1 code (CSI)", QString(QChar(0x9B)) + "2J", "M-^[2J"},
        {"a C1 code the code page passes as a raw byte", QString(QChar(0x90)), "M-^P"},
        {"TAB stays", "a\tb", "a\tb"},
        {"Polish letters stay", QString::fromUtf8("ąę›"), "\xB9\xEA\x9B"},
        {"a caret stays", "^[", "^["},
    };
    make();
    QString pane;
    QByteArray file;
    for (const Case& c : cases) {
        w->AppendEvent(c.pane);
        pane += c.pane + "\r\n";
        file += c.file + "\r\n";
    }
    ASSERT_EQ(w->Memo1Text(), pane) << "the pane holds what it was given";
    boxes.answers = {QMessageBox::Yes};
    w->Zakocz1Click();
    const QList<QByteArray> lines = ReadAll(dir.filePath("lastlog.txt")).split('\n');
    const QList<QByteArray> expected = file.split('\n');
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(lines[qsizetype(k)], expected[qsizetype(k)]) << cases[k].name;
    EXPECT_EQ(w->Memo1Text(), pane) << "only the file changes";
}

struct CloseCase {
    const char* minimalizuj;  // nullptr: key absent
    bool closes;
};

TEST_F(GlownyTest, CloseRequestHidesUnlessMinimalizujIsExactlyZero)
{
    const CloseCase cases[] = {{nullptr, false}, {"1", false}, {"no", false}, {"", false}, {"0", true}};
    for (const CloseCase& c : cases) {
        if (c.minimalizuj)
            ini.WriteKey("0", "Minimalizuj", c.minimalizuj);
        else
            ini.DeleteKey("0", "Minimalizuj");
        // Removed before each round, so that finding the key afterwards proves that this round
        // stored it.
        ini.DeleteKey("0", "_OknoLeft");
        make();
        w->TrayIcon1Click();
        QSignalSpy ends(w.get(), &TFormGlowny::programEnds);
        // close() returns false when the window refuses the close event, which is how it lives on
        // in the tray.
        const bool closed = w->close();
        EXPECT_EQ(closed, c.closes) << (c.minimalizuj ? c.minimalizuj : "(absent)");
        EXPECT_EQ(ends.count(), c.closes ? 1 : 0);
        EXPECT_EQ(w->inTray(), !c.closes);
        EXPECT_EQ(ini.ReadKey("0", "_OknoLeft", "none") != "none", c.closes) << "stored only when it closes";
        EXPECT_FALSE(QFile::exists(dir.filePath("lastlog.txt")));
    }
}

TEST_F(GlownyTest, FailedGeometryStoreKeepsTheProgramRunning)
{
    make();
    w->Zamykanie = true;  // the exit is under way: the close goes ahead and stores the geometry
    // config.ini reads as absent, and every write fails.
    QFile::remove(ini.path());
    QSignalSpy ends(w.get(), &TFormGlowny::programEnds);
    {
        const NoRoomForFiles full;
        ASSERT_TRUE(full.ok());
        // The geometry has to be stored before the close is accepted: when the write fails, the
        // close is refused, the user gets one box and programEnds is not sent.
        EXPECT_FALSE(w->close());
    }
    EXPECT_EQ(ends.count(), 0);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Unable to write to " + ini.path() + ".");
}

TEST_F(GlownyTest, BadWindowLeftStopsTheCreationThere)
{
    ini.WriteKey("0", "_OknoLeft", "abc");
    ini.WriteKey("0", "_OknoTop", "300");
    // The sound file is there, so an empty DomyslnyDzwiek() below means that the creation stopped
    // before that step.
    ASSERT_TRUE(WriteAll(dir.filePath("balloon.wav"), "RIFF"));
    make();
    // Top, pane height and default sound come after the bad value and keep their initial state,
    // while the title and the timer are already set. The height shows it by 436 against the 435 of
    // a full start.
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, Dialogs::Kind::Critical);
    EXPECT_EQ(boxes.boxes[0].title, "VelkorMonitor");
    EXPECT_EQ(boxes.boxes[0].text, "'abc' is not a valid integer value.");
    EXPECT_EQ(boxes.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_NE(w->framePosition().y(), 300) << "top unchanged";
    EXPECT_EQ(w->memo1Height(), 436) << "design height";
    EXPECT_TRUE(w->DomyslnyDzwiek().isEmpty());
    EXPECT_TRUE(w->timerMonitoruj().isActive()) << "what came before stays done";
    EXPECT_EQ(w->windowTitle(), "Velkor Monitor 1.04");
}

TEST_F(GlownyTest, DefaultSoundIsBalloonWavBesideTheProgram)
{
    ASSERT_TRUE(WriteAll(dir.filePath("balloon.wav"), "RIFF"));
    make();
    EXPECT_EQ(w->DomyslnyDzwiek(), dir.filePath("balloon.wav"));
}

TEST_F(GlownyTest, RecurringErrorOpensOneBoxAtATime)
{
    ini.WriteKey("0", "TestTime", "abc");
    make();
    w->timerMonitoruj().setInterval(20);
    bool open = false;
    int nested = 0;
    // onBox runs while its box counts as open. Waiting inside it keeps the event loop going, about
    // ten ticks of 20 ms in 200 ms, and a box that arrives meanwhile comes back into this function
    // with open set and is counted.
    boxes.onBox = [&](const Dialogs::Box&) {
        if (open) {
            ++nested;
            return;
        }
        // The first box stays open a while; the timer keeps failing the same way meanwhile.
        if (boxes.boxes.size() == 1) {
            open = true;
            QTest::qWait(200);
            open = false;
        }
    };
    QTest::qWait(400);
    w->timerMonitoruj().stop();
    ASSERT_GE(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "'abc' is not a valid integer value.");
    EXPECT_EQ(boxes.boxes[0].title, "VelkorMonitor");
    EXPECT_EQ(nested, 0) << "no second box while the first is open";
    EXPECT_GE(boxes.boxes.size(), 2u) << "once closed, the same error opens a box again";
}

TEST_F(GlownyTest, OptionsCommandResetsOnOkAndRunsAHistoryCycle)
{
    addServer(2, "beta", {AgentLine("switch", clock.Now() - 60.0 / 86400)});
    make();
    w->Monitoruj();
    clock.advanceSeconds(70);
    w->Monitoruj();
    ASSERT_EQ(w->monitor().Licznik, 2);
    ASSERT_EQ(w->monitor().slDown().size(), 1);

    // Cancelled: nothing reset, a cycle still runs, the timer is on again.
    w->SetOptionsDialog([] { return false; });
    clock.advanceSeconds(70);
    w->SpeedButton1Click();
    // Two cycles before, one more now: Cancel skips the reset but still runs a cycle at once.
    EXPECT_EQ(w->monitor().Licznik, 3);
    EXPECT_EQ(w->monitor().slDown().size(), 1);
    EXPECT_TRUE(w->timerMonitoruj().isActive());
    // 64050 is 61 times 1050 ms. The same step fits the 1.05 s cycle for a TestTime of 0 and the
    // interval of 0 for -1 in the tests below, so the interval follows TestTime plus one.
    EXPECT_EQ(w->timerMonitoruj().interval(), 64050);

    // OK: memory reset, the next cycle is a first cycle with its history header.
    fetcher.answers.begin()->second.Plik << AgentLine("router", clock.Now());
    clock.advanceSeconds(5);
    bool timerOnInDialog = false;
    w->SetOptionsDialog([&] {
        timerOnInDialog = w->timerMonitoruj().isActive();
        return true;
    });
    w->SpeedButton1Click();
    EXPECT_TRUE(timerOnInDialog) << "monitoring goes on while the dialog is open";
    EXPECT_EQ(w->monitor().Licznik, 1);
    EXPECT_TRUE(w->monitor().slMem().isEmpty()) << "emptied at the end of a first cycle";
    EXPECT_TRUE(w->Memo1Text().contains("---- historia - 8 h "));
    EXPECT_TRUE(w->timerMonitoruj().isActive());
}

TEST_F(GlownyTest, TheOptionsCommandIsNotRunTwiceAtOnce)
{
    addServer(1, "alfa", {});
    make();
    int dialogs = 0;
    bool timerOnInside = false;
    // The second SpeedButton1Click() comes while the first is still inside its dialog and must
    // return without opening another. Otherwise each dialog would call the command again and the
    // recursion would not end.
    w->SetOptionsDialog([&] {
        ++dialogs;
        // From the tray while the dialog is open: the options again, the exit answered No.
        w->SpeedButton1Click();
        boxes.answers = {QMessageBox::No};
        w->Zakocz1Click();
        timerOnInside = w->timerMonitoruj().isActive();
        return true;
    });
    w->SpeedButton1Click();
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(timerOnInside) << "monitoring goes on while the dialog is open";
    EXPECT_EQ(w->monitor().Licznik, 1) << "one cycle after the dialog";
    EXPECT_TRUE(w->timerMonitoruj().isActive());
}

TEST_F(GlownyTest, ConfirmedExitThatCannotStoreKeepsMonitoring)
{
    make();
    QFile::remove(ini.path());  // reads as absent, every write fails
    QSignalSpy ends(w.get(), &TFormGlowny::programEnds);
    boxes.answers = {QMessageBox::Yes};
    {
        const NoRoomForFiles full;
        ASSERT_TRUE(full.ok());
        // The question is answered Yes, but the geometry cannot be stored. Zamykanie has to be
        // false again afterwards, or the next close would go ahead instead of hiding the window.
        w->Zakocz1Click();
    }
    EXPECT_EQ(ends.count(), 0);
    EXPECT_FALSE(w->Zamykanie) << "later closes hide the window again";
    EXPECT_TRUE(w->timerMonitoruj().isActive());
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, "Unable to write to " + ini.path() + ".");
}

TEST_F(GlownyTest, WithoutATrayHostTheWindowIsShownInstead)
{
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    // Built without make(), which would set the tries to 0. Just after minimizing, the window is
    // still hidden; the fallback comes later from the event loop.
    w = std::make_unique<TFormGlowny>(dir.path(), fetcher, clock);
    w->trayFallbackTries = 1;
    w->ApplicationEvents1Minimize();
    EXPECT_FALSE(w->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(w->isVisible(), 5000);
    EXPECT_FALSE(w->inTray());
}

namespace {

// The texts of a menu's actions, separators left out.
QStringList Texts(const QMenu& menu)
{
    QStringList out;
    for (const QAction* a : menu.actions())
        if (!a->isSeparator())
            out << a->text();
    return out;
}

// Finds an entry by its exact text among the top-level actions and returns nullptr when there is
// none, which the test below uses to prove that an entry is not offered. Entries of a submenu need
// a second step through menu().
QAction* Action(const QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

}  // namespace

// The status pane's menu mutes the device of a Down line for a while or until revoked: its repeats
// still reach the event pane and the Down list, but raise no balloon, sound or flashing, while
// another device alerts as before; "Odwołaj wyciszenie" ends the mute.
TEST_F(GlownyTest, StatusMenuMutesADeviceUntilItsTimeOrUntilRevoked)
{
    // Overrides the 0 from SetUp(). The sound file named below is not created here, so
    // soundsStarted() counts attempts, not sounds heard.
    ini.WriteKey("0", "Sound", "1");
    ini.WriteKey("0", "SciezkaDzwiek", dir.filePath("alert.wav"));
    // Each repeat of router comes six minutes after its last line, as 6, then 1 + 5, then 6. That
    // is past the RepeatTime of 5, so only the mute can hold the alert back.
    ini.WriteKey("0", "RepeatTime", "5");
    const QString url = "http://127.0.0.1:8080/velkor-monit-log/monit_log.txt";
    QStringList log;
    // The first cycle runs on an empty log, so the lines that follow are new events, not history.
    addServer(1, "alfa", log);
    make();
    w->Monitoruj();
    // Every later cycle: a new line of a device, a few minutes on.
    auto cycleWith = [&](const QString& device, double minutes) {
        // The log grows as the agent's file would, and the whole of it is served again; the window
        // has to pick out what is new.
        clock.advanceMinutes(minutes);
        log << AgentLine(device, clock.Now());
        fetcher.answers[url] = TFetchResult::Lines(log);
        w->Monitoruj();
    };
    cycleWith("router", 1);
    const QString line = w->monitor().slDown().value(0);
    ASSERT_TRUE(line.startsWith("router|")) << line.toStdString();
    ASSERT_EQ(w->Memo2Text(), line) << "the status pane shows the Down device";
    ASSERT_EQ(w->balloonsShown(), 1);
    ASSERT_EQ(w->soundsStarted(), 1);

    const QString kWycisz = QString::fromUtf8("Wycisz urządzenie");
    const QString kOdwolaj = QString::fromUtf8("Odwołaj wyciszenie");
    const QString kLiczba = QString::fromUtf8("Wyciszone urządzenia: 1");
    {
        // A line that is no Down device: nothing to mute.
        const std::unique_ptr<QMenu> menu = w->MenuStatusu("2026-12-15 12:00:00  inna linia");
        QAction* wycisz = Action(*menu, kWycisz);
        ASSERT_NE(wycisz, nullptr);
        EXPECT_FALSE(wycisz->isEnabled());
        EXPECT_EQ(Action(*menu, kOdwolaj), nullptr);
    }

    // Each length: the mute's end as chosen, the hint counts it, and the menu revokes it.
    struct Length {
        const char* text;
        double days;  // 0: until revoked
    };
    // The order is that of the submenu: the loop below triggers its entries by position with the
    // same index.
    const Length lengths[] = {{"na 1 godzinę", 1.0 / 24}, {"na 4 godziny", 4.0 / 24}, {"na 1 dzień", 1.0}, {"do odwołania", 0}};
    {
        const std::unique_ptr<QMenu> menu = w->MenuStatusu(line);
        EXPECT_EQ(Texts(*menu), (QStringList{QString::fromUtf8("Potwierdź (bez alarmów do powrotu)"), kWycisz, "Kopiuj"}));
        QAction* wycisz = Action(*menu, kWycisz);
        ASSERT_NE(wycisz, nullptr);
        ASSERT_NE(wycisz->menu(), nullptr);
        EXPECT_TRUE(wycisz->isEnabled());
        QStringList texts;
        for (const Length& l : lengths)
            texts << QString::fromUtf8(l.text);
        EXPECT_EQ(Texts(*wycisz->menu()), texts);
    }
    for (size_t k = 0; k < std::size(lengths); ++k) {
        SCOPED_TRACE(lengths[k].text);
        const std::unique_ptr<QMenu> menu = w->MenuStatusu(line);
        Action(*menu, kWycisz)->menu()->actions().at(qsizetype(k))->trigger();
        EXPECT_TRUE(w->monitor().Wyciszone("alfa", "router"));
        ASSERT_EQ(w->monitor().Wyciszenia().size(), 1u);
        // An end of 0 stands for no end, as chosen by the last entry; the others are compared with
        // a tolerance of one second.
        const TDateTime until = w->monitor().Wyciszenia()[0].Do;
        if (lengths[k].days == 0)
            EXPECT_EQ(until, 0);
        else
            EXPECT_NEAR(until, clock.Now() + lengths[k].days, 1.0 / 86400);
        EXPECT_TRUE(w->trayHint().split(u'\n').contains(kLiczba)) << w->trayHint().toStdString();

        // A menu shows the state at the time it is built, so a new one is needed after each
        // change.
        const std::unique_ptr<QMenu> again = w->MenuStatusu(line);
        QAction* odwolaj = Action(*again, kOdwolaj);
        ASSERT_NE(odwolaj, nullptr) << "offered for a muted device";
        odwolaj->trigger();
        EXPECT_FALSE(w->monitor().Wyciszone("alfa", "router"));
        EXPECT_FALSE(w->trayHint().contains(QString::fromUtf8("Wyciszone urządzenia")));
        EXPECT_EQ(Action(*w->MenuStatusu(line), kOdwolaj), nullptr);
    }

    // Muted for an hour, and kept beside config.ini.
    Action(*w->MenuStatusu(line), kWycisz)->menu()->actions().at(0)->trigger();
    ASSERT_TRUE(QFile::exists(dir.filePath("wyciszenia.json")));

    // Its repeat, in the tray: shown, still Down, no balloon and no sound.
    cycleWith("router", 6);
    EXPECT_EQ(w->Memo1Text().count("alfa -> router port 1"), 2);
    EXPECT_EQ(w->monitor().slDown().size(), 1);
    EXPECT_EQ(w->balloonsShown(), 1);
    EXPECT_EQ(w->soundsStarted(), 1);
    // Another device alerts as before.
    cycleWith("switch", 1);
    EXPECT_EQ(w->balloonsShown(), 2);
    EXPECT_EQ(w->soundsStarted(), 2);

    // The window shown and not in use: the muted device's repeat does not flash.
    w->TrayIcon1Click();
    w->memo2()->setFocus();
    cycleWith("router", 5);
    EXPECT_EQ(w->Memo1Text().count("alfa -> router port 1"), 3);
    EXPECT_EQ(w->flashesStarted(), 0);
    EXPECT_EQ(w->soundsStarted(), 2);

    // Revoked: its next repeat alerts again.
    QString shown;
    // The Down list now holds switch as well, and the entry for router need not match the text
    // kept in line, so it is looked up again by its device.
    for (const QString& e : w->monitor().slDown())
        if (e.startsWith("router|"))
            shown = e;
    ASSERT_FALSE(shown.isEmpty());
    Action(*w->MenuStatusu(shown), kOdwolaj)->trigger();
    EXPECT_FALSE(w->monitor().Wyciszone("alfa", "router"));
    cycleWith("router", 6);
    EXPECT_EQ(w->Memo1Text().count("alfa -> router port 1"), 4);
    EXPECT_EQ(w->flashesStarted(), 1);
    EXPECT_EQ(w->soundsStarted(), 3);
}

// A device muted until revoked stays muted in the next run of the program.
TEST_F(GlownyTest, AMutedDeviceStaysMutedAfterARestart)
{
    addServer(1, "alfa", {});
    make();
    w->Monitoruj();
    clock.advanceMinutes(1);
    fetcher.answers.begin()->second = TFetchResult::Lines({AgentLine("switch", clock.Now())});
    w->Monitoruj();
    const QString line = w->monitor().slDown().value(0);
    // -1 asks for a mute without end, which is kept as an end of 0. A line that names no Down
    // device is refused with false.
    EXPECT_FALSE(w->WyciszLinie("inna linia", -1)) << "no device in it";
    ASSERT_TRUE(w->WyciszLinie(line, -1));
    // The old window has to go first: make() alone would build the new one while the old one still
    // exists. The mute then reaches the new window only through the folder both share.
    w.reset();
    make();
    EXPECT_TRUE(w->monitor().Wyciszone("alfa", "switch"));
    ASSERT_EQ(w->monitor().Wyciszenia().size(), 1u);
    EXPECT_EQ(w->monitor().Wyciszenia()[0].Do, 0) << "until revoked";
}

// An interval of 0 stops the timer at once, and SetEnabled(true) has no effect until a longer one
// is set. A QTimer left running at 0 would fire on every pass of the event loop.
TEST(MonitorTimer, NoIntervalMeansNoTicks)
{
    QTimer timer;
    TQtMonitorTimer t(timer);
    t.SetInterval(2100);
    t.SetEnabled(true);
    EXPECT_TRUE(timer.isActive());
    t.SetInterval(0);  // a hand-written TestTime of -1
    EXPECT_FALSE(timer.isActive());
    t.SetEnabled(true);
    EXPECT_FALSE(timer.isActive()) << "a 0 ms timer would run cycles back to back";
    t.SetInterval(64050);
    t.SetEnabled(true);
    EXPECT_TRUE(timer.isActive());
}

TEST_F(GlownyTest, MonitoringGoesOnWhileAnErrorBoxIsOpen)
{
    ini.WriteKey("0", "TestTime", "0");  // a cycle every 1.05 s
    make();
    // Once the interval has settled, every cycle ends with the same error.
    QTRY_VERIFY_WITH_TIMEOUT(w->monitor().Licznik >= 1, 20000);
    ini.WriteKey("0", "RepeatTime", "abc");
    int atOpen = -1;
    int atClose = -1;
    boxes.onBox = [&](const Dialogs::Box&) {
        if (atOpen >= 0)
            return;
        atOpen = w->monitor().Licznik;
        // 3.5 s hold three cycles of 1.05 s, 3.15 s in all; two are asked for, which leaves room
        // for a late timer.
        QTest::qWait(3500);  // the user leaves the box open
        atClose = w->monitor().Licznik;
    };
    QTRY_VERIFY_WITH_TIMEOUT(atClose >= 0, 20000);
    w->timerMonitoruj().stop();
    EXPECT_EQ(boxes.boxes[0].text, "'abc' is not a valid integer value.");
    EXPECT_GE(atClose - atOpen, 2) << "the timer kept running cycles behind the box";
    EXPECT_EQ(boxes.boxes.size(), 1u) << "the same error opens no second box while the first is open";
}

TEST_F(GlownyTest, EventPaneKeepsItsNewestLinesAndWrapsLongOnes)
{
    make();
    QStringList many;
    for (int k = 1; k <= TFormGlowny::kMaxEventLines + 5; ++k)
        many << QString::number(k);
    // The limit plus 5 lines and "last" make 6 too many, so 1 to 6 are dropped and the pane starts
    // with 7.
    w->AppendEvent(many.join("\r\n"));
    w->AppendEvent("last");
    EXPECT_EQ(w->EventLineCount(), TFormGlowny::kMaxEventLines);
    const QString text = w->Memo1Text();
    EXPECT_TRUE(text.startsWith("7\r\n8\r\n")) << text.left(20).toStdString();
    EXPECT_TRUE(text.endsWith(QString::number(TFormGlowny::kMaxEventLines + 5) + "\r\nlast\r\n"));

    // lastlog.txt holds what the pane holds.
    boxes.answers = {QMessageBox::Yes};
    w->Zakocz1Click();
    QFile lastlog(dir.filePath("lastlog.txt"));
    ASSERT_TRUE(lastlog.open(QIODevice::ReadOnly));
    // The pane holds only digits, plain letters and line ends here, so Latin-1 gives the same
    // bytes as the code page of the file.
    EXPECT_EQ(lastlog.readAll(), text.toLatin1());
    EXPECT_EQ(lastlog.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions()) << "owner-only";
}

TEST_F(GlownyTest, LongLinesWrapInsteadOfScrollingSideways)
{
    make();
    w->TrayIcon1Click();
    // 3000 letters without a blank offer no word boundary, so the line must be broken within the
    // word.
    w->AppendEvent("2026-12-15 12:00:00  " + QString(3000, 'x'));
    QCoreApplication::processEvents();
    for (QPlainTextEdit* pane : {w->memo1(), w->memo2()}) {
        EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
    EXPECT_EQ(w->memo1()->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(w->memo1()->document()->firstBlock().layout()->lineCount(), 1) << "the line wraps";
}

// Run also with QT_SCALE_FACTOR=2 (gui_glowny_scale2): the logo must then be drawn at twice the pixels,
// whole, where a pixmap made for one scale is either blurred or shows only its corner.
TEST_F(GlownyTest, ToolbarLogoIsDrawnWholeAtTheWindowsPixelRatio)
{
    const qreal expected = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1.0;
    make();
    w->TrayIcon1Click();
    QCoreApplication::processEvents();
    auto* logo = w->findChild<QWidget*>("logo");
    ASSERT_NE(logo, nullptr);
    ASSERT_EQ(logo->devicePixelRatio(), expected);
    const QSize size(130, 19);
    ASSERT_GE(logo->width(), size.width());
    ASSERT_GE(logo->height(), size.height());

    // 130 by 19 logical pixels are 260 by 38 real ones at a factor of 2. With the ratio set on the
    // image, the painter works in logical units, and the SVG fills the whole image at either
    // scale.
    QImage want(size * expected, QImage::Format_ARGB32_Premultiplied);
    want.setDevicePixelRatio(expected);
    want.fill(Qt::transparent);
    {
        QSvgRenderer svg(QStringLiteral(":/icons/logo.svg"));
        QPainter p(&want);
        svg.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    const QImage shown = logo->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The logo is expected in the centre of its widget. The halving is done in whole logical
    // pixels before scaling: a widget 133 wide leaves 3 / 2 = 1, which is pixel 2 at a factor of
    // 2.
    const QPoint corner(qRound((logo->width() - size.width()) / 2 * expected),
                        qRound((logo->height() - size.height()) / 2 * expected));
    int opaque = 0, differ = 0, rightmost = 0;
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
            const QRgb px = want.pixel(x, y);
            // Translucent edge pixels mix with the background behind the logo, so only opaque ones
            // can be compared.
            if (qAlpha(px) != 255)
                continue;
            ++opaque;
            rightmost = std::max(rightmost, x);
            const QRgb got = shown.pixel(corner + QPoint(x, y));
            if (std::abs(qRed(got) - qRed(px)) > 2 || std::abs(qGreen(got) - qGreen(px)) > 2 ||
                std::abs(qBlue(got) - qBlue(px)) > 2)
                ++differ;
        }
    // Without a minimum, a reference image that failed to render would have no pixel to compare,
    // and the test would pass. At a factor of 2, more than 400 opaque pixels are needed.
    EXPECT_GT(opaque, 100 * expected * expected);
    EXPECT_GT(rightmost, want.width() * 3 / 4) << "the logo reaches across its box";
    EXPECT_EQ(differ, 0) << "of " << opaque << " opaque pixels of the logo";
}
