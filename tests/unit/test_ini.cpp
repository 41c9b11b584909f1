/*
 * Checks the settings store against real config.ini files in a temporary folder. Most tests write
 * through the store or as raw bytes, then compare the values read back and also the bytes, mode or
 * folder contents left on disk. Tests can swap the file beneath a live store because its calls
 * read the file first. For a file that cannot be read, one shared table of calls is run, and the
 * number of the first call that misbehaves travels back as a return value, or as the exit code of
 * a child process.
 */
#include "AsOtherUser.h"
#include "Error.h"
#include "INI.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// gtest builds a new fixture for each test, so a test starts with an empty folder and no
// config.ini.
class IniTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Must stay below dir: members are initialized in the order of declaration, and the store
    // takes its folder from dir.
    TIni ini{dir.path()};
    QString path() const { return dir.filePath("config.ini"); }
};

}  // namespace

TEST_F(IniTest, MissingFileSectionAndKeyGiveTheDefault)
{
    EXPECT_EQ(ini.ReadKey("0", "TestTime", "60"), "60");
    EXPECT_FALSE(QFile::exists(path())) << "reading never creates the file";
    ini.WriteKey("0", "Sciezka", "/x/");
    EXPECT_EQ(ini.ReadKey("0", "TestTime", "60"), "60");
    EXPECT_EQ(ini.ReadKey("1", "Nazwa", "def"), "def");
    // ReadSrvKey takes no default, so a missing section or key reads as an empty text.
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "");
}

TEST_F(IniTest, PresentEmptyValueIsNotTheDefault)
{
    ini.WriteKey("0", "Historia", "");
    EXPECT_EQ(ini.ReadKey("0", "Historia", "8"), "");
    // The default 8 does not step in for a key that is present but empty, so a caller that
    // converts the value must be ready for the conversion error.
    EXPECT_THROW(StrToInt(ini.ReadKey("0", "Historia", "8")), TConvertError);
}

TEST_F(IniTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling)
{
    ini.WriteKey("0", "TestTime", "60");
    ini.WriteKey("0", "TESTTIME", "90");
    EXPECT_EQ(ini.ReadKey("0", "testtime", ""), "90");
    ini.WriteKey("Abc", "Key", "1");
    EXPECT_EQ(ini.ReadKey("aBC", "kEY", ""), "1");
    const QByteArray file = ReadAll(path());
    EXPECT_TRUE(file.contains("TestTime=90\n")) << file.toStdString();
    EXPECT_FALSE(file.contains("TESTTIME"));
}

TEST_F(IniTest, DeleteKeyAndDeleteSrv)
{
    ini.WriteKey("1", "Nazwa", "alfa");
    ini.WriteKey("1", "IP", "10.0.0.1");
    ini.WriteKey("2", "Nazwa", "beta");
    ini.DeleteKey("1", "IP");
    ini.DeleteKey("1", "Missing");  // no error
    EXPECT_EQ(ini.ReadKey("1", "IP", "gone"), "gone");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "alfa");
    ini.DeleteSrv("1");
    EXPECT_EQ(ini.ReadKey("1", "Nazwa", "gone"), "gone");
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
    ini.DeleteSrv("7");  // missing section: nothing
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
}

TEST_F(IniTest, UnknownSelectorDoesNothing)
{
    ini.WriteKey("0", "A", "1");
    const QByteArray before = ReadAll(path());
    for (const char* op : {"readkey", "WRITEKEY", "Delete", "", "ReadKey "})
        EXPECT_EQ(ini.IniAccess(op, "0", "A", "2"), "") << op;
    EXPECT_EQ(ReadAll(path()), before);
    // For ReadKey the fourth argument is the default, so the stored 1 wins over 2. The selectors
    // above differ from this one only in case, a trailing blank or wording, and are ignored.
    EXPECT_EQ(ini.IniAccess("ReadKey", "0", "A", "2"), "1");
}

TEST_F(IniTest, EveryCodeUnitSurvivesTheFile)
{
    QString all;
    // The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and the loop would
    // never end.
    for (int u = 0; u <= 0xFFFF; ++u)
        all += QChar(char16_t(u));
    // Reversed too, so that lone surrogates and valid pairs both occur.
    QString reversed;
    // In rising order 0xDBFF stands before 0xDC00 and they form a valid pair. In falling order a
    // low surrogate is never preceded by a high one, so all of them are lone.
    for (qsizetype i = all.size() - 1; i >= 0; --i)
        reversed += all[i];
    // These values would be damaged by trimming blanks, by splitting at a line end or a second
    // equals sign, or by decoding text that merely looks like an escape.
    const QString values[] = {
        all,
        reversed,
        "  blanks at both ends  ",
        " ",
        "C:\\path\\to\\file.wav",
        "\\\\server\\share\\",
        "literal \\u0041 and \\\\u0042",
        "a=b;c#d [x]",
        "\r\n\t",
        QString(QChar(0xD800)) + "x" + QChar(0xDC00),
    };
    int k = 0;
    for (const QString& v : values)
        ini.WriteKey("0", QStringLiteral("K%1").arg(k++), v);
    k = 0;
    for (const QString& v : values) {
        // A new store on the same folder has to take the value from the file, not from anything
        // the writing object might hold.
        const QString back = TIni(dir.path()).ReadKey("0", QStringLiteral("K%1").arg(k++), "default");
        ASSERT_EQ(back.size(), v.size()) << "value " << k - 1;
        // Compared inside EXPECT_TRUE so that a mismatch prints the number of the value and not
        // two texts of 65536 characters. k has already moved on, hence k - 1.
        EXPECT_TRUE(back == v) << "value " << k - 1;
    }
}

TEST_F(IniTest, HandWrittenFileReadsAsAPersonExpects)
{
    // The byte order mark, CRLF ends and blanks around names, values and the section number must
    // not reach the caller, while the backslashes of the path must. The letter d is written as
    // \x64 because a plain d after \xB3 would be taken as one more hex digit of that escape.
    ASSERT_TRUE(WriteAll(path(), "\xEF\xBB\xBF; comment\r\n"
                                 "[0]\r\n"
                                 "  TestTime =  120  \r\n"
                                 "# another comment\r\n"
                                 "SciezkaDzwiek = C:\\Dzwieki\\alarm.wav\r\n"
                                 "Sciezka=/logi/\r\n"
                                 "\r\n"
                                 "[ 1 ]\r\n"
                                 "Nazwa=Serwer \xC5\x81\xC3\xB3\x64\xC5\xBA\r\n"));
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "120");
    EXPECT_EQ(ini.ReadKey("0", "SciezkaDzwiek", ""), "C:\\Dzwieki\\alarm.wav");
    EXPECT_EQ(ini.ReadKey("0", "Sciezka", ""), "/logi/");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Serwer Łódź"));
    // A write keeps the comments and the other keys.
    ini.WriteKey("0", "RepeatTime", "15");
    // The bytes are checked as well as the values, since comments cannot be seen through the
    // store.
    const QByteArray after = ReadAll(path());
    EXPECT_TRUE(after.contains("; comment")) << after.toStdString();
    EXPECT_TRUE(after.contains("# another comment"));
    EXPECT_EQ(ini.ReadKey("0", "RepeatTime", ""), "15");
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "120");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Serwer Łódź"));
}

TEST_F(IniTest, NewFileIsPrivate)
{
    ini.WriteKey("1", "Haslo", "x");
    EXPECT_EQ(FileMode(path()), 0600);
}

TEST_F(IniTest, WriteIntoMissingFolderRaisesWithTheFullPath)
{
    TIni bad(dir.filePath("no/such/folder"));
    try {
        bad.WriteKey("0", "A", "1");
        FAIL() << "no error";
    } catch (const TError& e) {
        EXPECT_EQ(e.message(), "Unable to write to " + dir.filePath("no/such/folder/config.ini"));
    }
    EXPECT_NO_THROW(bad.DeleteSrv("1")) << "nothing to erase in a missing file is no error";
}

TEST_F(IniTest, FailedWriteLeavesTheEarlierFileIntact)
{
    ini.WriteKey("0", "Sciezka", "/velkor-monit-log/");
    ini.WriteKey("1", "Nazwa", "alfa");
    const QByteArray before = ReadAll(path());

    // Root ignores permission bits, so make the disk refuse: a file size limit below the new size.
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the size limit sends SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the store can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The limit is the present size of the file, so a version with 4096 more characters cannot
    // fit. Only the soft limit is lowered; the hard one stays, which lets the old limit be set
    // back afterwards.
    small.rlim_cur = static_cast<rlim_t>(before.size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool raised = false;
    try {
        ini.WriteKey("1", "IP", QString(4096, u'x'));
    } catch (const TError& e) {
        // Kept in a flag and checked after the limit and the signal handler are restored, so the
        // rest of the run does not inherit them.
        raised = true;
        EXPECT_EQ(e.message(), "Unable to write to " + path());
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(raised);
    EXPECT_EQ(ReadAll(path()), before);
    EXPECT_EQ(ini.ReadKey("1", "IP", "none"), "none");
    // Hidden entries are listed too, so a leftover whose name begins with a dot would show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"config.ini"})
        << "no temporary left behind";
}

// One layout of server slots: the names to write first, and the number expected as the next free
// one.
struct SlotCase {
    const char* name;
    std::vector<std::pair<int, QString>> used;  // slot, Nazwa
    QString nextFree;
};

TEST_F(IniTest, NextFreeSrvIdFindsTheLowestFreeSlot)
{
    // A slot counts as used only when its Nazwa holds more than blanks, so " \t " in slot 1 leaves
    // 1 free. With all five used the answer is 6, one past the last slot.
    const SlotCase cases[] = {
        {"no file", {}, "1"},
        {"1, 2 and 4 used", {{1, "a"}, {2, "b"}, {4, "d"}}, "3"},
        {"1 blank-only", {{1, " \t "}, {2, "b"}}, "1"},
        {"all five", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}, "6"},
        {"only 5", {{5, "e"}}, "1"},
    };
    for (const SlotCase& c : cases) {
        // Names left by the previous row would otherwise count as used slots. Removing the file
        // also provides the first case, where no file exists.
        QFile::remove(path());
        for (const auto& [slot, name] : c.used)
            ini.WriteKey(QString::number(slot), "Nazwa", name);
        EXPECT_EQ(ini.NextFreeSrvId(), c.nextFree) << c.name;
    }
    // After erasing slot 1 of 1, 2, 4 the lowest number wins again.
    QFile::remove(path());
    for (int s : {1, 2, 4})
        ini.WriteKey(QString::number(s), "Nazwa", "x" + QString::number(s));
    ini.DeleteSrv("1");
    EXPECT_EQ(ini.NextFreeSrvId(), "1");
}

TEST_F(IniTest, IsSrvNameFreeStripsBlanksAndKeepsCase)
{
    ini.WriteKey("1", "Nazwa", "Serwer A");
    ini.WriteKey("2", "Nazwa", "  Beta\t");
    struct {
        const char* name;
        bool free;
    } cases[] = {
        {"Serwer A", false}, {"serwer a", true}, {" Serwer A ", false}, {"Beta", false},
        {"\tBeta", false},   {"Gamma", true},    {"", false},            {"   ", false},
    };
    // Blanks are stripped on both sides of the comparison: the stored "  Beta\t" blocks "Beta" and
    // "\tBeta". A blank name counts as taken here because it equals the empty name of the unused
    // slots 3 to 5.
    for (const auto& c : cases)
        EXPECT_EQ(ini.IsSrvNameFree(c.name), c.free) << '"' << c.name << '"';

    // With all five slots named, a blank name finds no free slot to match.
    for (int s = 3; s <= 5; ++s)
        ini.WriteKey(QString::number(s), "Nazwa", "s" + QString::number(s));
    EXPECT_TRUE(ini.IsSrvNameFree("  "));
}

// ---- a file that cannot be read

namespace {

// Every call of the store, each with its own arguments; all of them read the file first.
struct StoreCall {
    const char* name;
    std::function<void(const TIni&)> run;
};

const std::vector<StoreCall>& StoreCalls()
{
    // Built once, on first use, and never changed, so an index stands for the same call here and
    // in a child process.
    static const std::vector<StoreCall> calls = {
        {"ReadKey", [](const TIni& i) { i.ReadKey("0", "TestTime", "60"); }},
        {"ReadSrvKey", [](const TIni& i) { i.ReadSrvKey("1", "Nazwa"); }},
        {"WriteKey", [](const TIni& i) { i.WriteKey("0", "TestTime", "90"); }},
        {"DeleteKey", [](const TIni& i) { i.DeleteKey("1", "IP"); }},
        {"DeleteSrv", [](const TIni& i) { i.DeleteSrv("1"); }},
        {"IniAccess WriteKey", [](const TIni& i) { i.IniAccess("WriteKey", "2", "Nazwa", "beta"); }},
        {"NextFreeSrvId", [](const TIni& i) { i.NextFreeSrvId(); }},
        {"IsSrvNameFree", [](const TIni& i) { i.IsSrvNameFree("alfa"); }},
    };
    return calls;
}

// 0 when every call raises exactly "Unable to read <path>"; otherwise 1 + the first call that did not.
int EveryCallRaisesTheReadError(const TIni& ini)
{
    const QString expected = "Unable to read " + ini.path();
    for (size_t k = 0; k < StoreCalls().size(); ++k) {
        // Stays false when the call returns normally, so a read that quietly gives its default is
        // caught just like a wrong message.
        bool ok = false;
        try {
            StoreCalls()[k].run(ini);
        } catch (const TError& e) {
            ok = e.message() == expected;
        }
        // The index is shifted by one to keep 0 for success: a failing WriteKey, at index 2, gives
        // 3. The small number also fits an exit status.
        if (!ok)
            return static_cast<int>(k) + 1;
    }
    return 0;
}

// Turns a result back into a name for the failure message: 3 gives element 2, WriteKey. A number
// outside the table, such as 0 or 99, is printed as an exit code.
QString CallName(int rc)
{
    return rc >= 1 && rc <= static_cast<int>(StoreCalls().size()) ? StoreCalls()[size_t(rc - 1)].name
                                                                   : QStringLiteral("exit code %1").arg(rc);
}

const QByteArray kServers = "[0]\nTestTime=60\n\n[1]\nNazwa=alfa\nIP=10.0.0.1\n\n[2]\nNazwa=beta\n";

QStringList Entries(const QString& folder)
{
    // The System filter adds entries such as FIFOs and broken links, which QDir leaves out
    // otherwise. Sorting by name gives the lists a fixed order to compare.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

TEST_F(IniTest, ConfigThatIsNoFileRaisesFromEveryCall)
{
    // Root reads every file, but not a folder in the place of config.ini.
    ASSERT_TRUE(QDir(dir.path()).mkdir("config.ini"));
    // A file within the folder shows afterwards whether a call emptied or replaced it.
    ASSERT_TRUE(WriteAll(path() + "/inside", "x"));
    const int rc = EveryCallRaisesTheReadError(ini);
    EXPECT_EQ(rc, 0) << CallName(rc).toStdString();
    EXPECT_TRUE(QFileInfo(path()).isDir());
    EXPECT_EQ(Entries(path()), QStringList{"inside"});
    EXPECT_EQ(Entries(dir.path()), QStringList{"config.ini"});
}

TEST_F(IniTest, ConfigThatIsAFifoRaisesAtOnce)
{
    // Opened without waiting for a writer: the start does not hang on it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    // The calls run in a child because opening a FIFO can block forever, and the parent must stay
    // able to stop it. The child leaves through _exit, so its copy of the fixture never runs its
    // destructor, which would delete the folder the parent still inspects.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        ::_exit(EveryCallRaisesTheReadError(ini));
    int status = 0;
    pid_t done = 0;
    // Polls up to 1000 times with 10 ms between, about ten seconds in all. With WNOHANG, waitpid
    // returns 0 while the child is still running.
    for (int waited = 0; waited < 1000 && done == 0; ++waited) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0)
            ::usleep(10000);
    }
    // The hung child is killed and reaped before the test fails, so no process outlives it.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "a call hung on the FIFO";
    }
    // The exit status has a meaning only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << CallName(WEXITSTATUS(status)).toStdString();
    struct stat st{};
    // lstat only looks at the entry; opening the FIFO to inspect it could block.
    ASSERT_EQ(::lstat(QFile::encodeName(path()).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
}

TEST_F(IniTest, ConfigThatIsALinkIsReadThroughItAndReplacedNotWrittenThrough)
{
    // A link the user made: its settings are read; a change puts the program's own file in the
    // link's place and leaves what the link leads to as it was.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("shared.ini");
    ASSERT_TRUE(WriteAll(target, kServers));
    ASSERT_TRUE(QFile::link(target, path()));
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
    ini.WriteKey("0", "TestTime", "90");
    EXPECT_FALSE(QFileInfo(path()).isSymLink());
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "90");
    // beta stood only in the link's target, so the new file must carry over everything read
    // through the link, not just the changed key.
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
    EXPECT_EQ(FileMode(path()), 0600);
    // The target is compared in full: TestTime there is still 60, although the store now reads 90.
    EXPECT_EQ(ReadAll(target), kServers);
}

TEST_F(IniTest, ConfigTheUserCannotReadIsNeverReplaced)
{
    // Handing files to another owner and switching to another user both need root.
    if (!IsRoot())
        GTEST_SKIP() << "needs root to run the calls as another user";
    // owner, group and mode are put on config.ini before the calls; readable tells whether the
    // other user can then open it for reading.
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool readable;
    } cases[] = {
        {"write-only file of the user", kOtherUid, kOtherGid, 0200, false},
        {"file written by root, used by its owner", 0, 0, 0600, false},
        {"private file of the user (control)", kOtherUid, kOtherGid, 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        // The folder belongs to the other user, who may therefore rename or delete entries in it
        // even where config.ini itself is closed to them. File permissions alone would not stop a
        // replacement, so the store has to refuse after the failed read.
        ASSERT_TRUE(GiveTo(folder.path(), kOtherUid, kOtherGid, 0700));
        const TIni store(folder.path());
        ASSERT_TRUE(WriteAll(store.path(), kServers));
        // Done last, after the contents are written, so that the mode and owner are in place when
        // the calls start.
        ASSERT_TRUE(GiveTo(store.path(), c.owner, c.group, c.mode));

        // For an unreadable file the result is 0 or the number of a call in the table. For the
        // control row, 1 means a wrong value before the write and 2 a wrong one after it.
        const int rc = RunAsOtherUser([&]() {
            if (!c.readable)
                return EveryCallRaisesTheReadError(store);
            // The same calls go through on a file the user can read.
            if (store.ReadSrvKey("2", "Nazwa") != "beta" || store.NextFreeSrvId() != "3")
                return 1;
            store.WriteKey("0", "TestTime", "90");
            return store.ReadKey("0", "TestTime", "") == "90" ? 0 : 2;
        });
        ASSERT_NE(rc, kCannotSwitchUser) << "could not switch to uid " << kOtherUid;
        EXPECT_EQ(rc, 0) << CallName(rc).toStdString();
        if (c.readable) {
            EXPECT_EQ(store.ReadKey("0", "TestTime", ""), "90");
            continue;
        }
        // Back in the root process, which can read the file whatever its mode. Contents, mode,
        // owner and the folder listing together show that the file was neither rewritten nor
        // swapped for a new one.
        EXPECT_EQ(ReadAll(store.path()), kServers);
        EXPECT_EQ(FileMode(store.path()), int(c.mode));
        EXPECT_EQ(QFileInfo(store.path()).ownerId(), c.owner);
        EXPECT_EQ(Entries(folder.path()), QStringList{"config.ini"});
    }
}

// ---- lines nobody changed

TEST_F(IniTest, UntouchedLinesStayByteForByte)
{
    // The file mixes what an editor may leave: a byte order mark, both CRLF and LF ends, a line
    // with no equals sign, a value ending in CR and a last line with no end. Of \r\r\n only the
    // final pair ends the line; the first CR belongs to the value.
    const QByteArray handWritten = "\xEF\xBB\xBF; komentarz \xC5\x81\r\n"
                                   "[0]\r\n"
                                   "  TestTime =  120  \r\n"
                                   "Uwagi=ends in CR\r\r\n"
                                   "Tab\t=\tx\t\r\n"
                                   "a line without a sign\r\n"
                                   "\r\n"
                                   "[1]\n"
                                   "Nazwa=alfa\n"
                                   "IP=10.0.0.1";
    ASSERT_TRUE(WriteAll(path(), handWritten));
    ini.WriteKey("0", "testtime", "90");
    ini.WriteKey("1", "Login", "admin");
    ini.DeleteKey("0", "Tab");
    // The changed TestTime line loses its blanks but keeps its spelling, place and CRLF. Since IP
    // had no line end, it gains one before Login can follow, and both get CRLF although their
    // neighbours end in LF.
    const QByteArray expected = "\xEF\xBB\xBF; komentarz \xC5\x81\r\n"
                                "[0]\r\n"
                                "TestTime=90\r\n"
                                "Uwagi=ends in CR\r\r\n"
                                "a line without a sign\r\n"
                                "\r\n"
                                "[1]\n"
                                "Nazwa=alfa\n"
                                "IP=10.0.0.1\r\n"
                                "Login=admin\r\n";
    EXPECT_EQ(ReadAll(path()), expected);

    // Rewrites of other lines never wear the value down.
    for (int i = 0; i < 3; ++i)
        ini.WriteKey("2", "Nazwa", QString::number(i));
    EXPECT_EQ(ini.ReadKey("0", "Uwagi", ""), "ends in CR\r");
    EXPECT_TRUE(ReadAll(path()).contains("\r\nUwagi=ends in CR\r\r\n"));
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "90");
}

namespace {

// Windows-1250 bytes of a hand-written file.
const QByteArray kAnsiFile = "; Konfiguracja \xB3\xF3\x64\x9F\r\n"  // "łódź"
                             "[0]\r\n"
                             "SciezkaDzwiek=C:\\D\x9Fwi\xEAki\\alarm.wav\r\n"
                             "[1]\r\n"
                             "Nazwa=Serwer \xA3\xF3\x64\x9F\r\n"
                             "Uwagi=Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1\r\n";

}  // namespace

TEST_F(IniTest, CodePageFileReadsInItAndKeepsItsBytes)
{
    ASSERT_TRUE(WriteAll(path(), kAnsiFile));
    EXPECT_EQ(ini.ReadKey("0", "SciezkaDzwiek", ""), QString::fromUtf8("C:\\Dźwięki\\alarm.wav"));
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Serwer Łódź"));
    EXPECT_EQ(ini.ReadSrvKey("1", "Uwagi"), QString::fromUtf8("Zażółć gęślą jaźń"));

    // New and changed lines are in the code page too, with \uXXXX for what it cannot hold.
    const QString beyond = QString::fromUtf8("ab€") + QChar(0x4E2D) + QChar(0x0416) + QChar(0xD800);
    ini.WriteKey("1", "Login", QString::fromUtf8("Żaneta"));
    ini.WriteKey("1", "Haslo", beyond);
    ini.WriteKey("1", "Nazwa", QString::fromUtf8("Źródło"));
    // The changed Nazwa stays where it was, the new keys go to the end of their section, and the
    // bytes of the other lines are not converted.
    const QByteArray expected = "; Konfiguracja \xB3\xF3\x64\x9F\r\n"
                                "[0]\r\n"
                                "SciezkaDzwiek=C:\\D\x9Fwi\xEAki\\alarm.wav\r\n"
                                "[1]\r\n"
                                "Nazwa=\x8Fr\xF3\x64\xB3o\r\n"
                                "Uwagi=Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9 ja\x9F\xF1\r\n"
                                "Login=\xAF\x61neta\r\n"
                                "Haslo=ab\x80\\u4E2D\\u0416\\uD800\r\n";
    EXPECT_EQ(ReadAll(path()), expected);
    EXPECT_EQ(ini.ReadSrvKey("1", "Login"), QString::fromUtf8("Żaneta"));
    EXPECT_TRUE(ini.ReadSrvKey("1", "Haslo") == beyond);
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Źródło"));
    EXPECT_EQ(ini.ReadSrvKey("1", "Uwagi"), QString::fromUtf8("Zażółć gęślą jaźń"));
}

TEST_F(IniTest, CodePageFileThatWouldReadAsUtf8BecomesOne)
{
    // "ÓŻ" in the code page happens to be valid UTF-8 (U+04EF); only the next line keeps the file
    // from reading as UTF-8. Once that line is gone, the name must still read "ÓŻ".
    ASSERT_TRUE(WriteAll(path(), "[1]\nNazwa=\xD3\xAF\nUwagi=\xB3\xF3\x64\x9F\n"));
    // 0xB3 cannot begin a UTF-8 character, so the Uwagi line rules out UTF-8 for the whole file
    // and D3 AF reads as two letters.
    ASSERT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("ÓŻ"));
    ini.DeleteKey("1", "Uwagi");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("ÓŻ"));
    // The bytes change even on a line nobody edited: Ó goes from D3 to C3 93 and Ż from AF to C5
    // BB. Left as D3 AF, the name would now read as the single character U+04EF.
    EXPECT_EQ(ReadAll(path()), "[1]\nNazwa=\xC3\x93\xC5\xBB\n");
}

TEST_F(IniTest, EveryCodeUnitSurvivesACodePageFile)
{
    QString all;
    for (int u = 0; u <= 0xFFFF; ++u)
        all += QChar(char16_t(u));
    ASSERT_TRUE(WriteAll(path(), kAnsiFile));
    ini.WriteKey("1", "Haslo", all);
    // Blanks at both ends and a backslash before the last one, together with letters from the code
    // page, have to survive in one value.
    ini.WriteKey("0", "Sciezka", QString::fromUtf8(" /logi/ąę\\ "));
    const QString back = ini.ReadSrvKey("1", "Haslo");
    ASSERT_EQ(back.size(), all.size());
    EXPECT_TRUE(back == all);
    EXPECT_EQ(ini.ReadKey("0", "Sciezka", ""), QString::fromUtf8(" /logi/ąę\\ "));
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Serwer Łódź"));
    // The new Sciezka goes to the end of section 0, behind this prefix, so the bytes up to the old
    // [1] must be the original ones.
    EXPECT_TRUE(ReadAll(path()).startsWith(kAnsiFile.left(kAnsiFile.indexOf("[1]"))));
}

// ---- files stay private

TEST_F(IniTest, EveryWriteLeavesTheFileOwnerOnly)
{
    for (const int mode : {0644, 0666, 0640, 0604, 0600}) {
        // Written anew in each round because the DeleteSrv below removes section 2, which the next
        // round needs again.
        ASSERT_TRUE(WriteAll(path(), kServers));
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), mode_t(mode)), 0);
        ini.WriteKey("1", "Haslo", "x");
        EXPECT_EQ(FileMode(path()), 0600) << std::oct << mode << " after WriteKey";
        // The mode is opened up a second time because WriteKey has already narrowed it to 0600,
        // and DeleteSrv would otherwise have nothing to prove.
        ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), mode_t(mode)), 0);
        ini.DeleteSrv("2");
        EXPECT_EQ(FileMode(path()), 0600) << std::oct << mode << " after DeleteSrv";
    }
}
