/*
 * Checks the helper functions of the GUI by their effects: the autostart entry, the style and
 * palette, the sound effects left alive, the signals of the flasher and the data folder chosen.
 * Tests that need files work in a QTemporaryDir of their own. ApplyStyle changes the whole
 * application and its test ends on "Windows" without restoring the earlier style, so later tests
 * in the same process must not count on the one from startup. The sound, delay and flash tests run
 * the event loop and depend on real time.
 */
#include "BoxRecorder.h"
#include "Error.h"
#include "FunkcjeIM.h"
#include "ProgramFolder.h"
#include "TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

TEST(Autostart, EntryIsWrittenOverwrittenAndRemoved)
{
    QTemporaryDir home;
    const QString dir = home.filePath("autostart");
    const QString entry = dir + "/VelkorMonitor.desktop";

    AutostartOn("/opt/velkor/velkor-monitor", dir);
    QByteArray text = ReadAll(entry);
    EXPECT_TRUE(text.contains("[Desktop Entry]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nExec=\"/opt/velkor/velkor-monitor\"\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nType=Application\n"));

    // A path with blanks, quotes, dollars, percents and backslashes stays one argument.
    AutostartOn("/home/a b/$x \"q\" 100%/back\\slash/velkor", dir);
    text = ReadAll(entry);
    // Two layers of escaping apply: the quoting of the Exec argument, then that of the desktop
    // entry's string value. So $ becomes \$ and then \\$ in the file, and one backslash becomes
    // two and then four; the C++ literal doubles each again. The percent sign is doubled because a
    // single one starts a field code.
    EXPECT_TRUE(text.contains("\nExec=\"/home/a b/\\\\$x \\\\\"q\\\\\" 100%%/back\\\\\\\\slash/velkor\"\n"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("/opt/velkor")) << "overwritten";

    AutostartOff(dir);
    EXPECT_FALSE(QFile::exists(entry));
    AutostartOff(dir);  // missing: nothing, no error
    AutostartOff(home.filePath("no/such/dir"));
}

TEST(Autostart, FailuresCarryTheirTexts)
{
    QTemporaryDir home;
    // A file where the folder should be: the folder cannot be created.
    ASSERT_TRUE(WriteAll(home.filePath("blocked"), "x"));
    try {
        AutostartOn("/bin/true", home.filePath("blocked/autostart"));
        FAIL() << "no error";
    } catch (const TError& e) {
        EXPECT_EQ(e.message(), "Failed to create key " + home.filePath("blocked/autostart"));
    }
    // A folder where the entry should be: the value cannot be written.
    ASSERT_TRUE(QDir().mkpath(home.filePath("autostart/VelkorMonitor.desktop")));
    try {
        AutostartOn("/bin/true", home.filePath("autostart"));
        FAIL() << "no error";
    } catch (const TError& e) {
        EXPECT_EQ(e.message(), "Failed to set data for 'VelkorMonitor'");
    }
}

TEST(Styles, AliasesCaseAndUnknownNames)
{
    BoxRecorder boxes;
    EXPECT_EQ(StyleNames().size(), 10);

    ApplyStyle("Velkor");
    EXPECT_EQ(ActiveStyleName(), "Ruby Graphite");
    const QColor ruby = QApplication::palette().color(QPalette::Highlight);

    ApplyStyle("Ruby Graphite");  // already active: nothing
    ApplyStyle("Blue");
    EXPECT_EQ(ActiveStyleName(), "Windows10 Blue");
    EXPECT_NE(QApplication::palette().color(QPalette::Highlight), ruby);

    ApplyStyle("windows10");
    EXPECT_EQ(ActiveStyleName(), "Windows10");
    ApplyStyle("WINDOWS10");  // other case: asks for a switch, finds the active style
    EXPECT_EQ(ActiveStyleName(), "Windows10");
    EXPECT_TRUE(boxes.boxes.empty());

    // The alias is matched in its exact case: "Velkor" worked above but "velkor" is unknown,
    // although "windows10" found its style in lower case.
    for (const QString& unknown : {QString("Nope"), QString(""), QString("velkor")}) {
        boxes.boxes.clear();
        ApplyStyle(unknown);
        ASSERT_EQ(boxes.boxes.size(), 1u) << unknown.toStdString();
        EXPECT_EQ(boxes.boxes[0].text, QString("Style '%1' not found").arg(unknown));
        EXPECT_EQ(boxes.boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Close));
        EXPECT_EQ(ActiveStyleName(), "Windows10") << "the active style stays";
    }

    ApplyStyle("Windows");
    EXPECT_EQ(ActiveStyleName(), "Windows");
    EXPECT_EQ(QApplication::palette(), QApplication::style()->standardPalette());
}

TEST(Sound, SilentCasesNeitherFailNorLeaveEffectsBehind)
{
    QTemporaryDir dir;
    ASSERT_TRUE(WriteAll(dir.filePath("not-a-wave.wav"), "this is no RIFF file"));
    const QString cases[] = {"", dir.filePath("missing.wav"), dir.filePath("not-a-wave.wav"), QString(1001, u'a'),
                             dir.path()};
    for (const QString& path : cases) {
        PlaySoundFile(path);
        QTest::qWait(20);
    }
    // Whatever was started has ended (or never began): no effect stays alive.
    auto effects = [] {
        // Only direct children of the application are counted, and by class name, so no multimedia
        // header is needed.
        int n = 0;
        for (QObject* o : qApp->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly))
            n += o->inherits("QSoundEffect");
        return n;
    };
    QElapsedTimer t;
    t.start();
    while (effects() > 0 && t.elapsed() < 3000)
        QTest::qWait(50);
    EXPECT_EQ(effects(), 0);
}

TEST(Sound, OnlyFilesWithinTheBufferAreTried)
{
    QTemporaryDir dir;
    ASSERT_TRUE(WriteAll(dir.filePath("alarm.wav"), "RIFF"));
    // A file whose full path has exactly 1000 characters, and one with 1001.
    QString deep = dir.path();
    // Each round adds 201 characters until the path has at least 790, so it ends at 990 at the
    // most. That leaves 9 to 209 characters for the name of the first file and one more for the
    // second, within the usual limit of 255 for one name.
    while (deep.size() < 1000 - 210)
        deep += "/" + QString(200, u'd');
    ASSERT_TRUE(QDir().mkpath(deep));
    const QString at1000 = deep + "/" + QString(1000 - deep.size() - 1, u'f');
    const QString at1001 = deep + "/" + QString(1000 - deep.size(), u'f');
    ASSERT_EQ(at1000.size(), 1000);
    ASSERT_TRUE(WriteAll(at1000, "RIFF"));
    ASSERT_TRUE(WriteAll(at1001, "RIFF"));
    const struct {
        QString path;
        bool tried;
    } cases[] = {
        {dir.filePath("alarm.wav"), true}, {"", false},       {dir.filePath("missing.wav"), false},
        {dir.path(), false},               {at1000, true},    {at1001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SoundFileAccepted(c.path), c.tried) << c.path.size() << " " << c.path.left(80).toStdString();
}

TEST(Delay, KeepsTheLoopRunningAndWaits)
{
    bool ran = false;
    // A timer of 0 ms fires only when the loop handles events, so a Delay(0) that returned at once
    // would leave ran false.
    QTimer::singleShot(0, [&] { ran = true; });
    Delay(0);
    EXPECT_TRUE(ran) << "pending events are handled at least once";

    int ticks = 0;
    QTimer t;
    QObject::connect(&t, &QTimer::timeout, [&] { ++ticks; });
    t.start(10);
    QElapsedTimer clock;
    clock.start();
    Delay(120);
    EXPECT_GE(clock.elapsed(), 119);
    EXPECT_GE(ticks, 3) << "timers fire during the wait";
}

struct FlashCase {
    int setAfterPass;  // the closing flag is set in the wait after this pass (0: never)
    int lastPass;
};

TEST(Flash, TenPassesOrAnEvenPassOnceClosing)
{
    // A flag set while pass 3 is signalled ends the run at 4, but one set at pass 4 leads on to 6:
    // it comes too late for pass 4 itself, and 5 is odd. At 10 the flag changes nothing.
    const FlashCase cases[] = {{0, 10}, {3, 4}, {4, 6}, {1, 2}, {10, 10}};
    for (const FlashCase& c : cases) {
        QWidget window;
        bool closing = false;
        TFlasher* f = StartFlash(&window, [&] { return closing; });
        ASSERT_NE(f, nullptr);
        std::vector<int> passes;
        QObject::connect(f, &TFlasher::flashed, [&](int pass) {
            passes.push_back(pass);
            if (pass == c.setAfterPass)
                closing = true;
        });
        QSignalSpy finished(f, &TFlasher::finished);
        ASSERT_TRUE(finished.wait(8000));
        ASSERT_FALSE(passes.empty());
        EXPECT_EQ(passes.back(), c.lastPass) << "flag after pass " << c.setAfterPass;
        EXPECT_EQ(passes.back() % 2, 0) << "the window is left in its normal look";
        // As many signals as the number of the last pass: none was sent before the connection was
        // made, so the first pass must not run inside StartFlash.
        EXPECT_EQ(static_cast<int>(passes.size()), c.lastPass);
    }
}

TEST(Flash, DiesWithTheWindow)
{
    auto* window = new QWidget;
    TFlasher* f = StartFlash(window, [] { return false; });
    // The spy outlives the flasher; after the delete below f dangles and only the spy may be read.
    QSignalSpy destroyed(f, &QObject::destroyed);
    delete window;
    EXPECT_EQ(destroyed.count(), 1);
}

// A program under /usr or in a folder it cannot write uses the configuration folder; a relative
// xdg value is ignored in favour of .config in the home folder. "/usrlocal" shows that /usr is
// matched as a whole path component, not as a bare prefix.
TEST(ProgramFolder, PortableBesideTheProgramInstalledInTheUsersConfig)
{
    struct {
        const char* exeDir;
        bool writable;
        const char* xdg;
        const char* expected;
    } cases[] = {
        {"/home/ala/velkor", true, "", "/home/ala/velkor"},
        {"/opt/velkor", false, "", "/home/ala/.config/VelkorMonitor"},
        {"/usr/bin", true, "", "/home/ala/.config/VelkorMonitor"},  // root can write there
        {"/usr/local/bin", false, "/home/ala/cfg", "/home/ala/cfg/VelkorMonitor"},
        {"/usr/bin", false, "relative/cfg", "/home/ala/.config/VelkorMonitor"},
        {"/usrlocal/velkor", true, "", "/usrlocal/velkor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgramFolderFor(c.exeDir, c.writable, c.xdg, "/home/ala"), QString(c.expected)) << c.exeDir;
}
