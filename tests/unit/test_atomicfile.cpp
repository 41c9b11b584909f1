/*
 * Checks, on a real file system, the atomic replacement of a file, the bounded read of a local
 * file and the sweep of temporaries left by dead writers. A test builds its scene in a
 * QTemporaryDir, makes the call, then looks at content, mode, type, owner or the folder's entries,
 * so that a leftover temporary shows up as a failure. Calls that might hang on a FIFO or socket at
 * the name itself run in a forked child with a time limit. Tests that depend on a second user need
 * root and are skipped otherwise. The last test kills real writers, then requires a whole target
 * and a sweep that clears the rest.
 */
#include "AsOtherUser.h"
#include "AtomicFile.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

QStringList Entries(const QString& folder)
{
    // Hidden is needed because the temporaries start with a dot; System brings in FIFOs, sockets
    // and dangling links, which QDir otherwise leaves out. Sorting by name lets callers compare
    // with a fixed list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Goes through chmod because the umask does not apply to it: a mode such as 0666 arrives
// unchanged, where a create call under umask 022 would give 0644. It follows links.
bool SetMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The type bits of what stands at path (a link itself, not what it leads to); 0 for nothing.
mode_t TypeOf(const QString& path)
{
    // lstat does not follow a link, so a link put in place of a file, or a file in place of a
    // FIFO, is seen as a change of type.
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// The umask belongs to the whole process, so it is put back when the scope ends, including when a
// failed ASSERT returns early from the test. Later tests then start with the umask they expect.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

// With ownerOnly the result is 0600 whatever stood there before, even 0400 or 0666. Without it an
// existing file keeps its mode, and a new one gets what the umask allows.
TEST(AtomicFile, ModeOfTheWrittenFile)
{
    // Fixed so the expected 0644 for a new ordinary file does not depend on the caller's shell:
    // 0666 with the bits of 022 removed is 0644.
    const UmaskGuard mask(022);
    struct Case {
        const char* name;
        int before;  // -1: no file
        bool ownerOnly;
        int after;
    } cases[] = {
        {"new, owner only", -1, true, 0600},
        {"new, ordinary", -1, false, 0644},
        {"0644, owner only", 0644, true, 0600},
        {"0666, owner only", 0666, true, 0600},
        {"0400, owner only", 0400, true, 0600},
        {"0640, ordinary", 0640, false, 0640},
        {"0755, ordinary", 0755, false, 0755},
        {"0600, ordinary", 0600, false, 0600},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so the entry list at the end can be exactly one name.
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        if (c.before >= 0) {
            ASSERT_TRUE(WriteAll(path, "old"));
            // Set after the content is written, since a mode such as 0400 would stop an ordinary
            // user from opening the file for writing.
            ASSERT_TRUE(SetMode(path, mode_t(c.before)));
        }
        ASSERT_TRUE(WriteFileAtomically(path, "new", c.ownerOnly)) << c.name;
        EXPECT_EQ(ReadAll(path), "new") << c.name;
        EXPECT_EQ(FileMode(path), c.after) << c.name;
        EXPECT_EQ(Entries(dir.path()), QStringList{"f.txt"}) << c.name;
    }
}

TEST(AtomicFile, RootWritingAUsersFileLeavesItTheUsers)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root";
    QTemporaryDir dir;
    const QString path = dir.filePath("config.ini");
    ASSERT_TRUE(WriteAll(path, "old"));
    // The old file starts as 0644 and owned by the other user. The replacement must take over uid
    // and gid but not the mode, because ownerOnly is asked for.
    ASSERT_TRUE(GiveTo(path, kOtherUid, kOtherGid, 0644));
    ASSERT_TRUE(WriteFileAtomically(path, "new", true));
    const QFileInfo info(path);
    EXPECT_EQ(info.ownerId(), kOtherUid);
    EXPECT_EQ(info.groupId(), kOtherGid);
    EXPECT_EQ(FileMode(path), 0600);
    EXPECT_EQ(ReadAll(path), "new");
}

TEST(AtomicFile, ALinkAtTheNameIsReplacedAndWhatItLeadsToIsLeftAlone)
{
    const UmaskGuard mask(022);
    enum Target { File, FileBeside, Chain, Nothing, Folder, Fifo };
    struct Case {
        const char* name;
        Target target;
        bool ownerOnly;
        int mode;  // of the new file: the target's mode does not pass to it
    } cases[] = {
        {"to another user's file elsewhere", File, true, 0600},
        {"to a file elsewhere, ordinary write", File, false, 0644},
        {"to a file beside it", FileBeside, true, 0600},
        {"through a chain of links", Chain, true, 0600},
        {"to nothing (the target is not created)", Nothing, true, 0600},
        {"to a folder", Folder, true, 0600},
        {"to a FIFO (no hang)", Fifo, false, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString app = dir.filePath("app");
        const QString elsewhere = dir.filePath("elsewhere");
        ASSERT_TRUE(QDir().mkpath(app));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        // Beside the link or in another folder: the first case would also show a temporary or a
        // stray change in the folder that is being written to.
        const QString victim = c.target == FileBeside ? app + "/victim.txt" : elsewhere + "/victim.txt";
        switch (c.target) {
        case File:
        case FileBeside:
        case Chain:
            ASSERT_TRUE(WriteAll(victim, "the user's own"));
            // 0755 differs from both modes expected of the new file, 0600 and 0644, so a mode
            // carried over from the target, or a chmod that went through the link, cannot pass
            // unnoticed.
            ASSERT_TRUE(SetMode(victim, 0755));
            break;
        case Nothing:
            break;
        case Folder:
            ASSERT_TRUE(QDir().mkpath(victim));
            // The folder is given content so the later check can tell that it was not emptied or
            // replaced.
            ASSERT_TRUE(WriteAll(victim + "/inside", "x"));
            break;
        case Fifo:
            // Opening a FIFO for writing blocks until somebody reads it, so a write that followed
            // the link would hang here.
            ASSERT_EQ(::mkfifo(QFile::encodeName(victim).constData(), 0644), 0);
            break;
        }
        const QString path = app + "/lastlog.txt";
        if (c.target == Chain) {
            // Two hops, path to hop to victim: neither the middle link nor the file at its end may
            // be touched.
            ASSERT_TRUE(QFile::link(victim, elsewhere + "/hop"));
            ASSERT_TRUE(QFile::link(elsewhere + "/hop", path));
        } else {
            // The relative text is resolved from the folder that holds the link, here app, so
            // "victim.txt" leads to the file beside it.
            ASSERT_TRUE(QFile::link(c.target == FileBeside ? "victim.txt" : victim, path));
        }

        ASSERT_TRUE(WriteFileAtomically(path, "\x1B]0;owned\x07", c.ownerOnly));
        const QFileInfo written(path);
        // Both checks are needed: isFile looks through a link and would also be true for an
        // untouched link to a regular file.
        EXPECT_FALSE(written.isSymLink());
        EXPECT_TRUE(written.isFile());
        EXPECT_EQ(ReadAll(path), "\x1B]0;owned\x07");
        EXPECT_EQ(FileMode(path), c.mode);
        switch (c.target) {
        case File:
        case FileBeside:
        case Chain:
            EXPECT_EQ(ReadAll(victim), "the user's own");
            EXPECT_EQ(FileMode(victim), 0755);
            break;
        case Nothing:
            // A write through the dangling link would have created this file.
            EXPECT_FALSE(QFileInfo::exists(victim));
            break;
        case Folder:
            EXPECT_EQ(Entries(victim), QStringList{"inside"});
            break;
        case Fifo:
            EXPECT_EQ(TypeOf(victim), S_IFIFO);
            break;
        }
        if (c.target == Chain) {
            EXPECT_TRUE(QFileInfo(elsewhere + "/hop").isSymLink());
        }
        // In name order, as Entries sorts: lastlog.txt comes before victim.txt.
        QStringList expected{"lastlog.txt"};
        if (c.target == FileBeside)
            expected << "victim.txt";
        EXPECT_EQ(Entries(app), expected) << "no temporary left";
    }
}

TEST(AtomicFile, RootReplacingAnotherUsersLinkKeepsTheFile)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root";
    // The link's owner made the name, not the file: what root writes there stays root's.
    QTemporaryDir dir;
    const QString target = dir.filePath("target");
    ASSERT_TRUE(WriteAll(target, "old"));
    ASSERT_TRUE(GiveTo(target, kOtherUid, kOtherGid, 0644));
    const QString path = dir.filePath("velkor.key");
    ASSERT_TRUE(QFile::link(target, path));
    // lchown changes the link itself; chown would follow it and only set the target's owner again.
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), kOtherUid, kOtherGid), 0);
    ASSERT_TRUE(WriteFileAtomically(path, "secret", true));
    const QFileInfo info(path);
    EXPECT_FALSE(info.isSymLink());
    // Root's uid, although both the link and its target belong to the other user. Compare the case
    // of a plain file, whose owner is kept.
    EXPECT_EQ(info.ownerId(), 0u);
    EXPECT_EQ(FileMode(path), 0600);
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(QFileInfo(target).ownerId(), kOtherUid);
}

namespace {

// Runs body in a child process and gives its exit code, or -2 when it took longer than seconds
// (the child is then killed): a call that hangs fails the case instead of the whole run.
int WithinSeconds(int seconds, const std::function<int()>& body)
{
    // The child gets a copy of the memory, so what body changes is lost to the parent; only its
    // exit code and its effects on the file system come back. Exit codes carry 8 bits, so body
    // should return 0 to 255, which keeps -1 and -2 free for failures here.
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(body());
    // Polls every 10 ms, 100 times a second: a limit of 10 seconds gives 1000 rounds. WNOHANG
    // returns at once while the child is still running.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Given only after the killed child has been reaped, so no zombie is left behind.
    return -2;
}

// Leaves a socket entry at path with nobody listening: bind creates the entry, and closing the
// descriptor does not remove it.
bool MakeSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    if (fd < 0 || p.size() >= qsizetype(sizeof addr.sun_path))
        return false;
    // The structure was zeroed and the path is shorter than sun_path, so the copied name stays
    // null-terminated.
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// For these kinds the write must report failure, end in time, and leave the entry with the type it
// had and no temporary beside it.
TEST(AtomicFile, WhatIsNoFileAtTheNameIsLeftAlone)
{
    enum Kind { Folder, Fifo, FifoWithReader, Socket };
    struct Case {
        const char* name;
        Kind kind;
    } cases[] = {
        {"a folder", Folder},
        {"a FIFO nobody reads", Fifo},
        {"a FIFO somebody reads", FifoWithReader},
        {"a socket", Socket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("potwierdzenia.json");
        int reader = -1;
        switch (c.kind) {
        case Folder:
            ASSERT_TRUE(QDir(dir.path()).mkdir("potwierdzenia.json"));
            break;
        case Fifo:
        case FifoWithReader:
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            if (c.kind == FifoWithReader) {
                // O_NONBLOCK lets a read-only open of a FIFO return without waiting for a writer.
                // With a reader present, an open for writing would succeed too, so this case
                // catches a write into the FIFO that the case without a reader would not.
                reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
            }
            break;
        case Socket:
            ASSERT_TRUE(MakeSocket(path));
            break;
        }
        const mode_t before = TypeOf(path);
        // The child exits with 1 if the write claimed success, so 0 means it was refused; a hang
        // gives -2 and fails as well.
        EXPECT_EQ(WithinSeconds(10, [&]() { return WriteFileAtomically(path, "[]", true) ? 1 : 0; }), 0);
        EXPECT_EQ(TypeOf(path), before);
        EXPECT_EQ(Entries(dir.path()), QStringList{"potwierdzenia.json"}) << "no temporary left";
        if (reader >= 0) {
            char buf[8];
            // Zero is end of file: the pipe is empty and no writer has it open. Bytes written by
            // the child would still be waiting, since this reader has kept the FIFO alive.
            EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "nothing was written into the FIFO";
            ::close(reader);
        }
    }
}

// Three outcomes are told apart: Read with the whole content, Missing when nothing is there,
// Refused for the rest. A dangling link is Refused when links are not followed, because the link
// itself exists, and Missing when they are.
TEST(AtomicFile, ReadLocalFileReadsOnlyARegularFileWithinItsBound)
{
    enum Kind { Regular, None, Folder, Fifo, LinkToRegular, LinkToNothing, LinkToFifo, Sparse };
    struct Case {
        const char* name;
        Kind kind;
        QByteArray content;  // of the regular file (or the link's target)
        // The bound is inclusive: with 10, a file of 10 bytes is read and one of 11 is refused. -1
        // means no bound.
        qint64 maxBytes;
        bool noFollow;
        LocalFileRead expected;
    } cases[] = {
        {"a regular file", Regular, "abc", 10, true, LocalFileRead::Read},
        {"an empty file", Regular, "", 10, true, LocalFileRead::Read},
        {"exactly the bound", Regular, QByteArray(10, 'x'), 10, true, LocalFileRead::Read},
        {"one byte over the bound", Regular, QByteArray(11, 'x'), 10, true, LocalFileRead::Refused},
        {"no bound", Regular, QByteArray(100000, 'y'), -1, false, LocalFileRead::Read},
        {"nothing there", None, "", 10, true, LocalFileRead::Missing},
        {"a folder", Folder, "", 10, true, LocalFileRead::Refused},
        {"a FIFO (no hang)", Fifo, "", 10, true, LocalFileRead::Refused},
        {"a FIFO through a link, followed", LinkToFifo, "", 10, false, LocalFileRead::Refused},
        {"a link to a regular file, not followed", LinkToRegular, "abc", 10, true, LocalFileRead::Refused},
        {"a link to a regular file, followed", LinkToRegular, "abc", 10, false, LocalFileRead::Read},
        {"a link to nothing, not followed", LinkToNothing, "", 10, true, LocalFileRead::Refused},
        {"a link to nothing, followed", LinkToNothing, "", 10, false, LocalFileRead::Missing},
        {"a huge sparse file", Sparse, "", 16 * 1024 * 1024, true, LocalFileRead::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("potwierdzenia.json");
        const QString other = dir.filePath("other");
        const QByteArray p = QFile::encodeName(path);
        switch (c.kind) {
        case Regular:
            ASSERT_TRUE(WriteAll(path, c.content));
            break;
        case None:
            break;
        case Folder:
            ASSERT_TRUE(QDir(dir.path()).mkdir("potwierdzenia.json"));
            break;
        case Fifo:
            ASSERT_EQ(::mkfifo(p.constData(), 0600), 0);
            break;
        case LinkToRegular:
            ASSERT_TRUE(WriteAll(other, c.content));
            ASSERT_TRUE(QFile::link(other, path));
            break;
        case LinkToNothing:
            ASSERT_TRUE(QFile::link(other, path));
            break;
        case LinkToFifo:
            ASSERT_EQ(::mkfifo(QFile::encodeName(other).constData(), 0600), 0);
            ASSERT_TRUE(QFile::link(other, path));
            break;
        case Sparse: {
            const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            // Sets the length to 4 GiB without writing data, far above the 16 MiB bound. The cast
            // comes before the shift because 1 << 32 does not fit an int.
            ASSERT_EQ(::ftruncate(fd, off_t(1) << 32), 0);
            ::close(fd);
            break;
        }
        }
        const int rc = WithinSeconds(10, [&]() {
            // Filled beforehand to prove that a call that reads nothing empties the buffer instead
            // of leaving old bytes in it.
            QByteArray bytes = "stale";
            const LocalFileRead got = ReadLocalFile(path, c.maxBytes, c.noFollow, bytes);
            // The outcome is folded into the exit code because the child cannot report through the
            // parent's test.
            if (got != c.expected)
                return 10 + int(got);
            // For outcomes other than Read the expected bytes are empty, whatever the case put in
            // the file.
            if (bytes != (got == LocalFileRead::Read ? c.content : QByteArray()))
                return 20;
            return 0;
        });
        EXPECT_EQ(rc, 0) << "10 + the outcome: a wrong outcome; 20: wrong bytes; -2: it hung";
    }
}

TEST(AtomicFile, ReadLocalFileRefusesWhatTheUserCannotRead)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root to read as another user";
    QTemporaryDir dir;
    // QTemporaryDir makes its folder for the owner only, so without this the other user could not
    // even enter it and both reads would fail for the wrong reason.
    ASSERT_TRUE(GiveTo(dir.path(), kOtherUid, kOtherGid, 0755));
    const QString rootsOwn = dir.filePath("roots.json");
    ASSERT_TRUE(WriteAll(rootsOwn, "[]"));
    ASSERT_TRUE(GiveTo(rootsOwn, 0, 0, 0600));
    ASSERT_TRUE(QDir(dir.path()).mkdir("closed"));
    // Mode 0700 under root: the other user cannot look up names inside. No x.json is created
    // there, yet the answer must not claim to know that.
    ASSERT_TRUE(GiveTo(dir.filePath("closed"), 0, 0, 0700));
    const int rc = RunAsOtherUser([&]() {
        QByteArray bytes;
        if (ReadLocalFile(rootsOwn, 100, true, bytes) != LocalFileRead::Refused || !bytes.isEmpty())
            return 1;
        // Behind a folder the user may not enter: something may be there, so not Missing.
        if (ReadLocalFile(dir.filePath("closed/x.json"), 100, true, bytes) != LocalFileRead::Refused)
            return 2;
        return 0;
    });
    // Checked first, so a failed switch of user is not mistaken for one of the lambda's own codes,
    // 1 and 2.
    ASSERT_NE(rc, kCannotSwitchUser);
    EXPECT_EQ(rc, 0);
}

TEST(AtomicFile, FailureChangesNothing)
{
    QTemporaryDir dir;
    // The parent folder does not exist, and the entry list at the end shows that it was not
    // created either.
    EXPECT_FALSE(WriteFileAtomically(dir.filePath("missing/f.txt"), "x", true));
    ASSERT_TRUE(QDir(dir.path()).mkdir("f.txt"));
    EXPECT_FALSE(WriteFileAtomically(dir.filePath("f.txt"), "x", true)) << "a folder is not replaced";
    EXPECT_TRUE(QFileInfo(dir.filePath("f.txt")).isDir());
    EXPECT_EQ(Entries(dir.path()), QStringList{"f.txt"});
}

// A write clears stale temporaries of its own target only, while the sweep clears those of every
// target in the folder. The table shows what counts as one: an unlocked regular file named dot,
// target, ".velkor-tmp-" and exactly eight letters or digits. "short" has five, "AbCd12345" nine,
// and "AbCd-234" a hyphen.
TEST(AtomicFile, OnlyOwnUnlockedTemporariesAreSwept)
{
    QTemporaryDir dir;
    const QString own = AtomicTemporaryPrefix("config.ini");
    // Spelled out so that a change to the prefix is noticed: temporaries left under the old one
    // would no longer match.
    ASSERT_EQ(own, ".config.ini.velkor-tmp-");
    enum Kind { File, Folder, Link, Locked };
    struct Case {
        QString name;
        Kind kind;
        bool goneAfterWrite;  // after a write of config.ini
        bool goneAfterSweep;  // after RemoveStaleTemporaries of the folder
    } cases[] = {
        {own + "AbCd1234", File, true, true},
        {own + "zzzzzzzz", File, true, true},
        {AtomicTemporaryPrefix("lastlog.txt") + "Zz99Yy88", File, false, true},
        {own + "Lock1234", Locked, false, false},
        {own + "Dir12345", Folder, false, false},
        {own + "Lnk12345", Link, false, false},
        {own + "short", File, false, false},
        {own + "AbCd12345", File, false, false},
        {own + "AbCd-234", File, false, false},
        {"config.ini.AbCdEf", File, false, false},
        {"config.ini.backup", File, false, false},
        {"config.ini.velkor-tmp-AbCd1234", File, false, false},
        {".velkor-tmp-AbCd1234", File, false, false},
        {"lastlog.txt", File, false, false},
    };
    // Kept open across the write and the first sweep, since closing the descriptor gives up the
    // lock.
    int locked = -1;
    for (const Case& c : cases) {
        const QString p = dir.filePath(c.name);
        switch (c.kind) {
        case File:
            ASSERT_TRUE(WriteAll(p, "copy of a password"));
            break;
        case Folder:
            ASSERT_TRUE(QDir(dir.path()).mkdir(c.name));
            break;
        case Link:
            // The link's name fits the pattern, so only its type can be what keeps it.
            ASSERT_TRUE(QFile::link("lastlog.txt", p));
            break;
        case Locked:
            // A writer at work holds its temporary locked.
            ASSERT_TRUE(WriteAll(p, "being written"));
            locked = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(locked, 0);
            // flock belongs to the open file description, so a separate open of the same file
            // conflicts with it even inside this one process. No second process is needed to play
            // the writer.
            ASSERT_EQ(::flock(locked, LOCK_EX), 0);
            break;
        }
    }
    // Takes a pointer to member to choose which column of the table to check, so the two passes
    // share one loop. isSymLink is asked as well because exists follows a link and would call a
    // dangling one absent.
    auto expectPresent = [&](bool Case::*gone, const char* when) {
        for (const Case& c : cases)
            EXPECT_EQ(QFileInfo(dir.filePath(c.name)).exists() || QFileInfo(dir.filePath(c.name)).isSymLink(),
                      !(c.*gone))
                << c.name.toStdString() << " " << when;
    };

    ASSERT_TRUE(WriteFileAtomically(dir.filePath("config.ini"), "[0]\n", true));
    expectPresent(&Case::goneAfterWrite, "after a write");
    EXPECT_EQ(ReadAll(dir.filePath("config.ini")), "[0]\n");

    // Only the lastlog.txt temporary is left to remove: the write has already taken the two
    // unlocked ones of config.ini.
    EXPECT_EQ(RemoveStaleTemporaries(dir.path()), 1);
    expectPresent(&Case::goneAfterSweep, "after the sweep");

    // The writer is gone once its lock is.
    ::close(locked);
    // The same file that was kept a moment ago now goes, which shows that the lock, not the name
    // or the age, had protected it.
    EXPECT_EQ(RemoveStaleTemporaries(dir.path()), 1);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(own + "Lock1234")));
    EXPECT_EQ(RemoveStaleTemporaries(dir.filePath("no such folder")), 0);
}

TEST(AtomicFile, KilledWriterLeavesAWholeFileAndNothingTheSweepKeeps)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("config.ini");
    // Every version is one letter repeated: a torn file shows at once.
    constexpr qsizetype kSize = 64 * 1024;
    // Letters repeat after 26 versions: 0 gives 'a', 25 gives 'z', 26 gives 'a' again.
    // Neighbouring versions always differ, so a mix of old and new bytes is visible.
    auto version = [&](int i) { return QByteArray(kSize, char('a' + i % 26)); };
    ASSERT_TRUE(WriteFileAtomically(path, version(0), true));

    // Only added up for the message at the end. How many there are depends on where each kill
    // lands, so no number is required.
    int leftovers = 0;
    for (int kill = 0; kill < 50; ++kill) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            // Has no normal end: the child writes until it is killed, and exits by itself only on
            // an error, with 1 for a failed write and 2 for a failed signal.
            for (int i = 1;; ++i) {
                if (!WriteFileAtomically(path, version(i), true))
                    ::_exit(1);
                if (::write(pipeFds[1], "w", 1) != 1)
                    ::_exit(2);
            }
        }
        ::close(pipeFds[1]);
        // Let the writer finish one write, then kill it at a random moment of the following ones.
        char c = 0;
        // Blocks until the first byte arrives. The parent has closed its own writing end, so if
        // the child dies early this returns 0 instead of waiting forever.
        const ssize_t got = ::read(pipeFds[0], &c, 1);
        ::usleep(QRandomGenerator::global()->bounded(3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipeFds[0]);
        // Judged only after the child is killed and reaped, so a failure here leaves no writer
        // running.
        ASSERT_EQ(got, 1) << "the writer failed before its first write";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);

        const QByteArray now = ReadAll(path);
        ASSERT_EQ(now.size(), kSize);
        // All bytes must equal the first one. Together with the size this proves one complete
        // version, though not which one.
        ASSERT_EQ(now.count(now.at(0)), kSize) << "a torn file after kill " << kill;
        const QStringList entries = Entries(dir.path());
        for (const QString& e : entries)
            ASSERT_TRUE(e == "config.ini" || e.startsWith(AtomicTemporaryPrefix("config.ini"))) << e.toStdString();
        // The kernel drops a dead process's locks once its descriptors are closed, so the
        // temporary of a killed writer counts as stale right after waitpid.
        leftovers += RemoveStaleTemporaries(dir.path());
        ASSERT_EQ(Entries(dir.path()), QStringList{"config.ini"}) << "after kill " << kill;
    }
    std::printf("temporaries left by killed writers and swept: %d\n", leftovers);
}
