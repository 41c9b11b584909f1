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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool SetMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(AtomicFile, ModeOfTheWrittenFile)
{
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
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        if (c.before >= 0) {
            ASSERT_TRUE(WriteAll(path, "old"));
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
    ASSERT_TRUE(GiveTo(path, kOtherUid, kOtherGid, 0644));
    ASSERT_TRUE(WriteFileAtomically(path, "new", true));
    const QFileInfo info(path);
    EXPECT_EQ(info.ownerId(), kOtherUid);
    EXPECT_EQ(info.groupId(), kOtherGid);
    EXPECT_EQ(FileMode(path), 0600);
    EXPECT_EQ(ReadAll(path), "new");
}

TEST(AtomicFile, LinkIsFollowedAndKept)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("real"));
    const QString target = dir.filePath("real/config.ini");
    ASSERT_TRUE(WriteAll(target, "old"));
    const QString link = dir.filePath("config.ini");
    ASSERT_TRUE(QFile::link("real/config.ini", link));
    ASSERT_TRUE(WriteFileAtomically(link, "new", true));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(Entries(dir.filePath("real")), QStringList{"config.ini"});
}

TEST(AtomicFile, FailureChangesNothing)
{
    QTemporaryDir dir;
    EXPECT_FALSE(WriteFileAtomically(dir.filePath("missing/f.txt"), "x", true));
    ASSERT_TRUE(QDir(dir.path()).mkdir("f.txt"));
    EXPECT_FALSE(WriteFileAtomically(dir.filePath("f.txt"), "x", true)) << "a folder is not replaced";
    EXPECT_TRUE(QFileInfo(dir.filePath("f.txt")).isDir());
    EXPECT_EQ(Entries(dir.path()), QStringList{"f.txt"});
}

TEST(AtomicFile, OnlyOwnUnlockedTemporariesAreSwept)
{
    QTemporaryDir dir;
    const QString own = AtomicTemporaryPrefix("config.ini");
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
            ASSERT_TRUE(QFile::link("lastlog.txt", p));
            break;
        case Locked:
            // A writer at work holds its temporary locked.
            ASSERT_TRUE(WriteAll(p, "being written"));
            locked = ::open(QFile::encodeName(p).constData(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(locked, 0);
            ASSERT_EQ(::flock(locked, LOCK_EX), 0);
            break;
        }
    }
    auto expectPresent = [&](bool Case::*gone, const char* when) {
        for (const Case& c : cases)
            EXPECT_EQ(QFileInfo(dir.filePath(c.name)).exists() || QFileInfo(dir.filePath(c.name)).isSymLink(),
                      !(c.*gone))
                << c.name.toStdString() << " " << when;
    };

    ASSERT_TRUE(WriteFileAtomically(dir.filePath("config.ini"), "[0]\n", true));
    expectPresent(&Case::goneAfterWrite, "after a write");
    EXPECT_EQ(ReadAll(dir.filePath("config.ini")), "[0]\n");

    EXPECT_EQ(RemoveStaleTemporaries(dir.path()), 1);
    expectPresent(&Case::goneAfterSweep, "after the sweep");

    // The writer is gone once its lock is.
    ::close(locked);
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
    auto version = [&](int i) { return QByteArray(kSize, char('a' + i % 26)); };
    ASSERT_TRUE(WriteFileAtomically(path, version(0), true));

    int leftovers = 0;
    for (int kill = 0; kill < 50; ++kill) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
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
        const ssize_t got = ::read(pipeFds[0], &c, 1);
        ::usleep(QRandomGenerator::global()->bounded(3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipeFds[0]);
        ASSERT_EQ(got, 1) << "the writer failed before its first write";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);

        const QByteArray now = ReadAll(path);
        ASSERT_EQ(now.size(), kSize);
        ASSERT_EQ(now.count(now.at(0)), kSize) << "a torn file after kill " << kill;
        const QStringList entries = Entries(dir.path());
        for (const QString& e : entries)
            ASSERT_TRUE(e == "config.ini" || e.startsWith(AtomicTemporaryPrefix("config.ini"))) << e.toStdString();
        leftovers += RemoveStaleTemporaries(dir.path());
        ASSERT_EQ(Entries(dir.path()), QStringList{"config.ini"}) << "after kill " << kill;
    }
    std::printf("temporaries left by killed writers and swept: %d\n", leftovers);
}
