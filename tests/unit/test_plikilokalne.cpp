// The program's local files against other users: a program folder that others could change is
// refused (the rule, its message and the start that says it), and potwierdzenia.json is read only
// when it is a regular file of a sane size standing at its own name.

#include "AsOtherUser.h"
#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"
#include "MonitorFixture.h"
#include "ProgramFolder.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Hidden and system entries are listed too, and sorted by name, so a comparison with an exact list
// also fails on a stray dot file.
QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// lstat does not follow links, so a link left at the name shows as S_IFLNK and not as the type of
// its target. When nothing stands there the result is 0, which equals none of the types the tests
// expect.
mode_t TypeOf(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Sets an environment variable for a scope.
class EnvGuard {
public:
    // had_ is settled before qputenv runs; read afterwards, it would be true for any variable. It
    // is needed because qgetenv gives an empty array both for an unset variable and for one set to
    // an empty value.
    EnvGuard(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name))
    {
        old_ = qgetenv(name);
        qputenv(name, value);
    }
    // A variable that was not set before is removed again, not left as an empty one.
    ~EnvGuard()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace

// ---- the rule

TEST(ProgramFolderSafety, TheFirstEntryOthersCouldChangeIsFound)
{
    // The private group has the same number as its user, as is usual with one group per user.
    // kShared is a group that the lambda below never accepts as private.
    constexpr unsigned kUser = 1000, kOther = 1001, kPrivate = 1000, kShared = 100;
    // Takes the place of a lookup in the system's groups, so the table gives the same results
    // whatever accounts the machine has. Both numbers must match: group 1000 on a folder owned by
    // root does not count as private.
    const auto privateGroup = [](unsigned group, unsigned owner) { return group == kPrivate && owner == kUser; };
    using Why = TUnsafeFolder::Why;
    // The entries carry a whole st_mode, type bits included, because the rule treats links and
    // folders differently: 0777 on a link is no fault, while on a folder it is.
    const unsigned dir = S_IFDIR, lnk = S_IFLNK;
    struct Case {
        const char* name;
        // Runs from the program folder upwards; the last field of an entry is true for the program
        // folder itself and false for what it lies in. That flag matters for the sticky bit: 01777
        // is accepted on the parent /tmp but refused on the program folder.
        std::vector<TFolderEntry> chain;
        // Example: 0775 has the group write bit, so with kShared the result is Writable, and with
        // kPrivate it is None. 0757 has the write bit for others, so no group can excuse it.
        Why why;
        const char* at;  // the entry at fault
    } cases[] = {
        {"all the user's, not writable by others",
         {{"/home/ala/velkor", kUser, kPrivate, dir | 0755, true}, {"/home/ala", kUser, kPrivate, dir | 0750, false}},
         Why::None, ""},
        {"a private 0700 folder", {{"/home/ala/velkor", kUser, kPrivate, dir | 0700, true}}, Why::None, ""},
        {"writable by the user's private group", {{"/home/ala/velkor", kUser, kPrivate, dir | 0775, true}}, Why::None, ""},
        {"writable by a shared group", {{"/home/ala/velkor", kUser, kShared, dir | 0775, true}}, Why::Writable,
         "/home/ala/velkor"},
        {"writable by others", {{"/home/ala/velkor", kUser, kPrivate, dir | 0757, true}}, Why::Writable,
         "/home/ala/velkor"},
        {"writable by all, private group or not", {{"/home/ala/velkor", kUser, kPrivate, dir | 0777, true}},
         Why::Writable, "/home/ala/velkor"},
        {"the program folder itself sticky", {{"/srv/velkor", kUser, kShared, dir | 01777, true}}, Why::Writable,
         "/srv/velkor"},
        {"owned by root, not writable", {{"/opt/velkor", 0, 0, dir | 0755, true}}, Why::None, ""},
        {"owned by another user", {{"/opt/velkor", kOther, kOther, dir | 0700, true}}, Why::Owner, "/opt/velkor"},
        {"a parent writable by all", {{"/srv/x/velkor", kUser, kPrivate, dir | 0700, true}, {"/srv/x", 0, 0, dir | 0777, false}},
         Why::Writable, "/srv/x"},
        {"a sticky parent (as /tmp)", {{"/tmp/velkor", kUser, kPrivate, dir | 0700, true}, {"/tmp", 0, 0, dir | 01777, false}},
         Why::None, ""},
        {"a parent writable by the user's private group",
         {{"/home/ala/velkor", kUser, kPrivate, dir | 0700, true}, {"/home/ala", kUser, kPrivate, dir | 0770, false}},
         Why::None, ""},
        {"a parent writable by a shared group",
         {{"/home/ala/velkor", kUser, kPrivate, dir | 0700, true}, {"/home/ala", kUser, kShared, dir | 0770, false}},
         Why::Writable, "/home/ala"},
        {"a parent owned by another user",
         {{"/home/ola/velkor", kUser, kPrivate, dir | 0700, true}, {"/home/ola", kOther, kOther, dir | 0755, false}},
         Why::Owner, "/home/ola"},
        {"a link of the user's (its bits mean nothing)",
         {{"/home/ala/velkor", kUser, kPrivate, lnk | 0777, true}, {"/home/ala", kUser, kPrivate, dir | 0700, false}},
         Why::None, ""},
        {"a link of another user on the way",
         {{"/home/ala/apps/velkor", kUser, kPrivate, dir | 0700, true}, {"/home/ala/apps", kOther, kOther, lnk | 0777, false}},
         Why::Owner, "/home/ala/apps"},
        {"the first fault is told",
         {{"/srv/x/velkor", kOther, kOther, dir | 0700, true}, {"/srv/x", 0, 0, dir | 0777, false}}, Why::Owner,
         "/srv/x/velkor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TUnsafeFolder found = FindUnsafeFolder(c.chain, kUser, privateGroup);
        // Compared as int so that a failure prints plain numbers.
        EXPECT_EQ(int(found.why), int(c.why));
        // Without a fault the path is not checked, so the empty at in those rows is just a filler.
        if (c.why != Why::None) {
            EXPECT_EQ(found.path.toStdString(), c.at);
        }
    }
    // Root is the user: its own folders are fine, and a folder of root's is fine for anyone.
    EXPECT_EQ(int(FindUnsafeFolder({{"/root/v", 0, 0, dir | 0700, true}}, 0, privateGroup).why), int(Why::None));
}

TEST(ProgramFolderSafety, TheMessageNamesTheFolderAndWhatToDo)
{
    using Why = TUnsafeFolder::Why;
    struct Case {
        const char* name;
        // In the rows the values after the path are the owner's uid, whether the entry is a link,
        // and whether it is the program folder itself. The last two choose the wording: "Folder
        // programu", "w którym leży" or "Dowiązanie".
        TUnsafeFolder unsafe;
        // Fragments that must all appear, not the whole message. Those ending in a newline also
        // prove that the command closes its line. In the quoted one the shell quote is closed, an
        // escaped quote is added and the quote is opened again, so folder's becomes 'folder'\''s'.
        QStringList says;
    } cases[] = {
        {"the program folder, writable",
         {Why::Writable, "/home/ala/velkor", 1000, false, true},
         {"Folder programu /home/ala/velkor mogą zmieniać inni użytkownicy", "chmod go-w /home/ala/velkor\n",
          "program się nie uruchomi", "config.ini"}},
        {"a folder it lies in, writable, a name with a blank and a quote",
         {Why::Writable, "/srv/wspólny folder's", 0, false, false},
         {"Folder /srv/wspólny folder's, w którym leży folder programu /home/ala/velkor, mogą zmieniać",
          "chmod go-w '/srv/wspólny folder'\\''s'\n", "przenieś program do folderu, do którego tylko Ty możesz pisać"}},
        {"the program folder, another user's",
         {Why::Owner, "/home/ala/velkor", 1001, false, true},
         {"Folder programu /home/ala/velkor należy do innego użytkownika: ola.", "ten folder na własność (chown)"}},
        {"a link on the way, another user's",
         {Why::Owner, "/home/ala/apps", 1001, true, false},
         {"Dowiązanie /home/ala/apps na drodze do folderu programu /home/ala/velkor należy do innego użytkownika: ola.",
          "to dowiązanie na własność"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The owner's name is passed in as text, so the test needs no account called ola.
        const QString text = UnsafeFolderMessage("/home/ala/velkor", c.unsafe, "ola");
        for (const QString& s : c.says)
            EXPECT_TRUE(text.contains(s)) << text.toStdString() << "\n  lacks: " << s.toStdString();
    }
    // A default TUnsafeFolder means no fault and gives an empty text; an empty text is also how
    // ProgramFolderProblem reports a good folder in the test below.
    EXPECT_TRUE(UnsafeFolderMessage("/home/ala/velkor", {}, "ola").isEmpty());
}

TEST(ProgramFolderSafety, FoldersOnDiskAreJudgedUpToTheHomeFolder)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root to give folders to another user";
    // top/base/app in /tmp (sticky): top is the test's own folder, app the program folder.
    enum Fault { Safe, App, Base, Top, Link };
    // Direct passes the path of app itself; the other two pass a link in top that leads to app,
    // owned by root or by another user.
    enum Reach { Direct, LinkToIt, LinkOfAnother };
    struct Case {
        const char* name;
        mode_t appMode;
        uid_t appOwner;
        mode_t baseMode;
        uid_t baseOwner;
        mode_t topMode;
        bool homeIsBase;  // HOME is base: nothing above it is looked at
        Reach reach;      // the program folder's path as given: app itself or a link in top
        // Picks which path the message must blame; for Safe the message must be empty and says is
        // not used.
        Fault fault;
        const char* says;
    } cases[] = {
        {"private", 0700, 0, 0755, 0, 0700, false, Direct, Safe, ""},
        {"readable by all", 0755, 0, 0755, 0, 0700, false, Direct, Safe, ""},
        {"writable by all", 0777, 0, 0755, 0, 0700, false, Direct, App, "mogą zmieniać inni użytkownicy"},
        {"writable by others only", 0703, 0, 0755, 0, 0700, false, Direct, App, "mogą zmieniać"},
        {"writable by a group not the owner's alone", 0770, 0, 0755, 0, 0700, false, Direct, App, "mogą zmieniać"},
        {"another user's", 0700, kOtherUid, 0755, 0, 0700, false, Direct, App, "należy do innego użytkownika: nobody."},
        {"in a folder writable by all", 0700, 0, 0777, 0, 0700, false, Direct, Base, "mogą zmieniać"},
        {"in a sticky folder", 0700, 0, 01777, 0, 0700, false, Direct, Safe, ""},
        {"in another user's folder", 0700, 0, 0755, kOtherUid, 0700, false, Direct, Base,
         "należy do innego użytkownika: nobody."},
        {"two levels below a folder writable by all", 0700, 0, 0755, 0, 0777, false, Direct, Top, "mogą zmieniać"},
        {"the same, with HOME between them", 0700, 0, 0755, 0, 0777, true, Direct, Safe, ""},
        {"the home folder itself writable by all", 0700, 0, 0777, 0, 0700, true, Direct, Base, "mogą zmieniać"},
        {"through a link to a folder writable by all", 0777, 0, 0755, 0, 0700, false, LinkToIt, App, "mogą zmieniać"},
        {"through a link to a safe folder", 0700, 0, 0755, 0, 0700, false, LinkToIt, Safe, ""},
        {"through another user's link", 0700, 0, 0755, 0, 0700, false, LinkOfAnother, Link,
         "należy do innego użytkownika: nobody."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so owners and modes set for one do not reach the next.
        QTemporaryDir top;
        const QString base = top.filePath("base");
        const QString app = base + "/app";
        // Creates base on the way as well. Owners and modes are then set one by one, so the umask
        // has no say in the result.
        ASSERT_TRUE(QDir().mkpath(app));
        // A group other than the owner's own: another user's.
        ASSERT_TRUE(GiveTo(app, c.appOwner, kOtherGid, c.appMode));
        // base and top get group 0, so only app has a group that is foreign to its owner.
        ASSERT_TRUE(GiveTo(base, c.baseOwner, 0, c.baseMode));
        ASSERT_TRUE(GiveTo(top.path(), 0, 0, c.topMode));
        QString folder = app;
        const QString link = top.filePath("velkor");
        if (c.reach != Direct) {
            // From here on the program folder is known by the link's path, and the messages for a
            // fault higher up quote it as it was given.
            folder = link;
            ASSERT_TRUE(QFile::link(app, link));
            if (c.reach == LinkOfAnother) {
                // lchown changes the link itself. chown would follow it and hand app to the other
                // user, and the case would then test the owner of the folder instead of the
                // link's.
                ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), kOtherUid, kOtherGid), 0);
            }
        }
        // With HOME at base the walk ends there: a top of 0777 is no longer reported, but base
        // itself still is. Otherwise HOME keeps the present home folder, which is not on the way.
        // The guard restores it at the end of each round, also after the continue below.
        const EnvGuard home("HOME", QFile::encodeName(c.homeIsBase ? base : QDir::homePath()));
        const QString text = ProgramFolderProblem(folder);
        QString starts;
        switch (c.fault) {
        case Safe:
            EXPECT_TRUE(text.isEmpty()) << text.toStdString();
            // Goes on to the next case of the loop, past the checks on the text after the switch.
            continue;
        case App:
            // Names app even when the folder was given as a link, so the fault is looked for where
            // the link leads. The closing blank keeps a longer path that begins the same from
            // matching.
            starts = "Folder programu " + app + " ";
            break;
        case Base:
            starts = "Folder " + base + ", w którym leży folder programu " + folder + ", ";
            break;
        case Top:
            starts = "Folder " + top.path() + ", w którym leży folder programu " + folder + ", ";
            break;
        case Link:
            // Here the link is at fault and not its target, so the message names the link's own
            // path and marks it as a link.
            starts = "Folder programu " + link + " (dowiązanie) ";
            break;
        }
        // The start proves which entry is blamed, the fragment below proves why; a right reason
        // given for the wrong folder would fail here.
        EXPECT_TRUE(text.startsWith(starts)) << text.toStdString() << "\n  should start: " << starts.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << text.toStdString();
    }
}

TEST(ProgramFolderSafety, APrivateGroupHoldsItsOwnerAlone)
{
    // nogroup: the primary group of nobody alone on Debian and its kin; root shares nothing with it.
    EXPECT_FALSE(IsPrivateGroup(kOtherGid, 0));
    // An unknown group or user gives false, so it is not taken for a private group, and under the
    // rule above a group write bit then counts as writable by others.
    EXPECT_FALSE(IsPrivateGroup(4242424, 0)) << "no such group";
    EXPECT_FALSE(IsPrivateGroup(0, 4242424)) << "no such user";
}

// ---- the start that refuses

TEST(ProgramFolderSafety, TheProgramRefusesToStartInAFolderOthersCanWrite)
{
    const QString program = qEnvironmentVariable("VELKOR_PROGRAM");
    if (program.isEmpty())
        GTEST_SKIP() << "VELKOR_PROGRAM names the program (set by CTest)";
    // A variable that is set but names no executable fails the test; only an unset or empty one
    // skips it.
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
    struct Case {
        const char* name;
        mode_t mode;
        // The second row is the control: with the same environment and a mode of 0755 the program
        // has to start, so the refusal in the first row comes from the mode.
        bool refused;
    } cases[] = {
        {"a portable copy in a folder all may write", 0777, true},
        {"a portable copy in the user's own folder", 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir top;
        const QString app = top.filePath("app");
        ASSERT_TRUE(QDir().mkpath(app));
        ASSERT_TRUE(QFile::copy(program, app + "/velkor-monitor"));
        // Set explicitly, since the umask would take the write bits for group and others away from
        // a folder made by mkpath.
        ASSERT_EQ(::chmod(QFile::encodeName(app).constData(), c.mode), 0);

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME and the configuration folder lie in the temporary folder, which keeps the real
        // user's settings out of the test.
        env.insert("HOME", top.path());
        env.insert("XDG_CONFIG_HOME", top.filePath("config"));
        // Lets the program run without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.remove("VELKOR_TEST_STATE");
        p.setProcessEnvironment(env);
        p.start(app + "/velkor-monitor", {});
        ASSERT_TRUE(p.waitForStarted(10000));
        QByteArray err;
        const QString lock = app + "/velkor-monitor.lock";
        // At most 600 rounds of 100 ms, about a minute. The wait is on standard output, the
        // default channel; what arrives on standard error meanwhile is buffered and collected in
        // each round.
        for (int waited = 0; waited < 600; ++waited) {
            p.waitForReadyRead(100);
            err += p.readAllStandardError();
            // Three ways out: the refusal has been printed, the lock shows that the start went
            // through, or the program has ended by itself.
            if (err.contains("chmod go-w") || QFileInfo::exists(lock) || p.state() == QProcess::NotRunning)
                break;
        }
        const QString said = QString::fromUtf8(err);
        // The box waits for its OK under the offscreen platform: the test ends the program.
        p.kill();
        // Waits until the process is gone, so that it no longer uses the temporary folder when
        // that is removed.
        p.waitForFinished(10000);
        if (c.refused) {
            EXPECT_TRUE(said.contains("Folder programu " + app + " mogą zmieniać inni użytkownicy")) << err.toStdString();
            // The path stands without quotes and the line ends right after it: a plain temporary
            // path needs no quoting, unlike the one with a blank in the message test.
            EXPECT_TRUE(said.contains("chmod go-w " + app + "\n")) << err.toStdString();
            EXPECT_EQ(Entries(app), QStringList{"velkor-monitor"}) << "nothing read or written there, not even the lock";
        } else {
            EXPECT_FALSE(said.contains("chmod go-w")) << err.toStdString();
            EXPECT_TRUE(QFileInfo::exists(lock)) << "the program started: " << err.toStdString();
        }
    }
}

// ---- potwierdzenia.json

namespace {

using namespace monitor_fixture;

// A list with one entry, in the format of potwierdzenia.json. The same arguments give the same
// bytes, so it serves both to write a file and to check later that it is unchanged.
QByteArray Acknowledged(const QString& server, const QString& device)
{
    return QJsonDocument(QJsonArray{QJsonObject{{"serwer", server}, {"urzadzenie", device}, {"tekst", "E"}}}).toJson();
}

}  // namespace

TEST(Acknowledgements, OnlyARegularFileOfItsOwnIsReadAndNothingElseIsWrittenOver)
{
    enum Kind { None, Regular, Fifo, Folder, LinkToFile, LinkToNothing, Huge, Unreadable };
    struct Case {
        const char* name;
        Kind kind;
        bool readAtStart;  // S/D acknowledged after the start
        mode_t after;      // what stands at the name after an acknowledgement
    } cases[] = {
        {"none yet", None, false, S_IFREG},
        {"a regular file (control)", Regular, true, S_IFREG},
        {"a FIFO: no hang, left alone", Fifo, false, S_IFIFO},
        {"a folder: left alone", Folder, false, S_IFDIR},
        {"a link to a list elsewhere: not read, replaced", LinkToFile, false, S_IFREG},
        {"a link to nothing: replaced", LinkToNothing, false, S_IFREG},
        {"larger than 16 MiB: not read, replaced", Huge, false, S_IFREG},
        {"not readable by the user: not read, replaced", Unreadable, false, S_IFREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves on to the next case instead of skipping the test, so the other kinds are still
        // checked without root.
        if (c.kind == Unreadable && !IsRoot())
            continue;
        QTemporaryDir dir;
        const QString file = dir.filePath("potwierdzenia.json");
        // A separate folder for the link's target, so that something read or written through the
        // link shows up outside the program's folder.
        QTemporaryDir elsewhere;
        const QString outside = elsewhere.filePath("list.json");
        const QByteArray p = QFile::encodeName(file);
        switch (c.kind) {
        case None:
            break;
        case Regular:
            ASSERT_TRUE(WriteAll(file, Acknowledged("S", "D")));
            break;
        case Fifo:
            // Opening a FIFO for reading normally blocks until a writer comes, and none does here;
            // this is the hang the time limit below is for.
            ASSERT_EQ(::mkfifo(p.constData(), 0600), 0);
            break;
        case Folder:
            ASSERT_TRUE(QDir(dir.path()).mkdir("potwierdzenia.json"));
            break;
        case LinkToFile:
            // The target holds S/D, so if the link were followed, Potwierdzone would be true after
            // the start and the child would exit with 1.
            ASSERT_TRUE(WriteAll(outside, Acknowledged("S", "D")));
            ASSERT_TRUE(QFile::link(outside, file));
            break;
        case LinkToNothing:
            // outside has not been created, so a write that followed the link would make it appear
            // there.
            ASSERT_TRUE(QFile::link(outside, file));
            break;
        case Huge: {
            // A valid list that would be read but for its size.
            QByteArray big = Acknowledged("S", "D");
            // 16777216 blanks after the list put the file over 16 MiB by the length of the list
            // itself. Blanks after the value are legal JSON, so the parser would have no reason to
            // refuse it.
            big += QByteArray(16 * 1024 * 1024, ' ');
            ASSERT_TRUE(WriteAll(file, big));
            break;
        }
        case Unreadable:
            ASSERT_TRUE(WriteAll(file, Acknowledged("S", "D")));
            // The file belongs to root with 0600 while its folder belongs to the other user. The
            // child therefore cannot open the file but can replace it, because replacing a name
            // needs write access to the folder, not to the file.
            ASSERT_TRUE(GiveTo(file, 0, 0, 0600));
            ASSERT_TRUE(GiveTo(dir.path(), kOtherUid, kOtherGid, 0700));
            break;
        }

        // The start and one acknowledgement, in a child (as another user for the unreadable file):
        // a read that hangs fails the case.
        const pid_t pid = ::fork();
        // The child leaves only through _exit, so it does not run the parent's cleanup: the
        // temporary folders are not removed twice and the test framework does not report from two
        // processes.
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The order matters: groups first, then the gid, and the uid last, because once root
            // is given up the other calls would be refused. Real, effective and saved ids are all
            // changed, so nothing of root is left to the child.
            if (c.kind == Unreadable &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
                 ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0))
                ::_exit(kCannotSwitchUser);
            TIni ini(dir.path());
            FakeClock clock(At(2026, 12, 15, 12, 0, 0));
            FakeView view;
            view.minimized = true;
            FakeFetcher fetcher;
            TMonitor mon(ini, clock, view, fetcher, [](const QString& s) { return s; });
            ini.WriteKey("1", "Nazwa", "S");
            ini.WriteKey("1", "IP", "192.0.2.1");
            mon.WczytajDaneSerwerow();
            mon.UstawPlikPotwierdzen(file);
            // Asked before anything is acknowledged in this run, so a true answer can come only
            // from the file.
            if (mon.Potwierdzone("S", "D") != c.readAtStart)
                ::_exit(1);
            // D goes Down and is acknowledged: the list is saved.
            const TDateTime t0 = clock.Now() - 30 * kMinute;
            // The line for D is from 11:30 while the clock stands at 12:00.
            fetcher.SetLines("http://192.0.2.1/velkor-monit-log/monit_log.txt", {Line("D", t0, "60")});
            mon.Monitoruj();
            // The fake clock is moved by hand, so the second pass runs at 12:01 without waiting.
            clock.set(clock.Now() + kMinute);
            mon.Monitoruj();
            // A separate exit code tells a failed acknowledgement from a wrong read at the start.
            if (!mon.Potwierdz("S", "D"))
                ::_exit(2);
            ::_exit(0);
        }
        int status = 0;
        pid_t done = 0;
        // WNOHANG makes waitpid return 0 while the child still runs. 3000 rounds of 10 ms give it
        // about 30 seconds.
        for (int waited = 0; waited < 3000 && done == 0; ++waited) {
            done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0)
                ::usleep(10000);
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // The hung child has been killed and reaped by now; the case counts as failed and the
            // remaining ones still run.
            ADD_FAILURE() << "the start hung";
            continue;
        }
        // A child ended by a signal, such as a crash, has no exit code to judge and stops the test
        // here.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), kCannotSwitchUser);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read or not read wrongly; 2: no acknowledgement";

        // Checked without following links, so S_IFREG means that the link itself was replaced and
        // not that its target is a regular file.
        EXPECT_EQ(TypeOf(file), c.after);
        if (c.after == S_IFREG) {
            const QJsonArray saved = QJsonDocument::fromJson(ReadAll(file)).array();
            // Also holds for the regular file that already listed S/D: acknowledging D again must
            // not leave two entries.
            EXPECT_EQ(saved.size(), 1);
            EXPECT_EQ(saved.at(0).toObject().value("urzadzenie").toString(), "D");
        }
        if (c.kind == LinkToFile) {
            EXPECT_EQ(ReadAll(outside), Acknowledged("S", "D")) << "what the link led to is left as it was";
        }
        if (c.kind == LinkToNothing) {
            EXPECT_FALSE(QFileInfo::exists(outside)) << "nothing is created where the link led";
        }
        // The folder must also stay empty: its type alone would not show a file written inside it.
        if (c.kind == Folder) {
            EXPECT_TRUE(Entries(file).isEmpty());
        }
    }
}
