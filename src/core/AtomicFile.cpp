#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary is ".<name>.velkor-tmp-" followed by kRandomLength letters and digits. Its writer
// holds an exclusive flock() on it from before it has a name until after the rename, so a
// temporary whose lock can be taken belongs to a writer that is gone.
constexpr char kTag[] = ".velkor-tmp-";
constexpr qsizetype kTagLength = sizeof(kTag) - 1;
constexpr qsizetype kRandomLength = 8;

QByteArray prefixOf(const QByteArray& fileName)
{
    return '.' + fileName + kTag;
}

bool isAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The file name whose temporary entry is, or an empty name when entry is no temporary of ours.
QByteArray targetOf(const QByteArray& entry)
{
    const qsizetype n = entry.size();
    if (n < 1 + 1 + kTagLength + kRandomLength || entry[0] != '.')
        return {};
    for (qsizetype i = n - kRandomLength; i < n; ++i)
        if (!isAlnum(entry[i]))
            return {};
    if (entry.mid(n - kRandomLength - kTagLength, kTagLength) != kTag)
        return {};
    return entry.mid(1, n - 1 - kTagLength - kRandomLength);
}

QByteArray randomName(const QByteArray& fileName)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = prefixOf(fileName);
    for (qsizetype i = 0; i < kRandomLength; ++i)
        name += kAlphabet[QRandomGenerator::global()->bounded(int(sizeof(kAlphabet) - 1))];
    return name;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Removes the unlocked temporaries in the folder dirFd: of fileName only, or of every file when
// fileName is empty.
int sweep(int dirFd, const QByteArray& fileName)
{
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray entry(e->d_name);
        const QByteArray target = targetOf(entry);
        if (target.isEmpty() || (!fileName.isEmpty() && target != fileName))
            continue;
        Fd fd(::openat(dirFd, entry.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat held{};
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode))
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // a writer is at work, or the file system has no locks: leave it
        // Remove the entry only while it still names the file that was locked.
        struct stat now{};
        if (::fstatat(dirFd, entry.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino && ::unlinkat(dirFd, entry.constData(), 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

// For calls whose failure changes nothing that follows.
void bestEffort(int) {}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Gives the unnamed file fd a temporary name in dirFd.
bool linkTemporary(int fd, int dirFd, const QByteArray& fileName, QByteArray& tempName)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = randomName(fileName);
        if (::linkat(AT_FDCWD, self, dirFd, tempName.constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno == EEXIST)
            continue;
        // Without /proc, the call that needs privilege.
        if (::linkat(fd, "", dirFd, tempName.constData(), AT_EMPTY_PATH) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

enum class Outcome { Done, Failed, NoUnnamedFiles };

Outcome replace(int dirFd, const QByteArray& fileName, const QByteArray& bytes, bool ownerOnly, bool unnamed)
{
    // The name is looked at, not followed: a link there is replaced like a missing file is created,
    // and neither its owner nor its target's mode passes to the new file. The rename below never
    // follows a link either, so one planted after this look is replaced too.
    struct stat old{};
    const bool exists = ::fstatat(dirFd, fileName.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(old.st_mode);
    if (exists && !S_ISREG(old.st_mode))
        return Outcome::Failed;
    const mode_t createMode = ownerOnly || exists ? 0600 : 0666;

    QByteArray tempName;
    Fd fd;
    if (unnamed) {
        fd.reset(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode));
        if (fd.get() < 0)
            return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Outcome::NoUnnamedFiles
                                                                              : Outcome::Failed;
    } else {
        // A file system without unnamed files: the temporary has its name from the start. Another
        // writer's sweep could take its lock in the moment before this one does; the rename then
        // fails and the write reports it, with the file unchanged.
        for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
            tempName = randomName(fileName);
            fd.reset(::openat(dirFd, tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
            if (fd.get() < 0 && errno != EEXIST)
                return Outcome::Failed;
        }
        if (fd.get() < 0)
            return Outcome::Failed;
    }
    // From here on a named temporary is removed on every failure.
    struct Cleanup {
        int dirFd;
        const QByteArray& name;
        bool armed = true;
        ~Cleanup()
        {
            if (armed && !name.isEmpty())
                ::unlinkat(dirFd, name.constData(), 0);
        }
    } cleanup{dirFd, tempName};

    // Held until the rename is done: the sweep of another writer leaves a locked temporary alone.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    // Only a privileged writer can give the file back to its owner and group; for others the
    // attempt fails and the new file is theirs, as it would be anyway.
    if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        bestEffort(::fchown(fd.get(), old.st_uid, old.st_gid));
    if (ownerOnly) {
        if (::fchmod(fd.get(), 0600) != 0)
            return Outcome::Failed;
    } else if (exists) {
        bestEffort(::fchmod(fd.get(), old.st_mode & 0777));
    }

    // The size is checked after the flush: a write that stopped short (a size limit, a full disk)
    // never reaches the rename.
    struct stat written{};
    if (!writeAll(fd.get(), bytes) || ::fdatasync(fd.get()) != 0 || ::fstat(fd.get(), &written) != 0 ||
        written.st_size != bytes.size())
        return Outcome::Failed;
    if (unnamed && !linkTemporary(fd.get(), dirFd, fileName, tempName)) {
        // No way to name it here (no /proc, no privilege): a named temporary from the start.
        tempName.clear();
        return Outcome::NoUnnamedFiles;
    }
    if (::renameat(dirFd, tempName.constData(), dirFd, fileName.constData()) != 0)
        return Outcome::Failed;
    cleanup.armed = false;
    // The rename is on disk only once the folder is. Should that fail, the rename is done anyway.
    bestEffort(::fsync(dirFd));
    return Outcome::Done;
}

}  // namespace

bool WriteFileAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly)
{
    const QFileInfo target(path);
    const QByteArray fileName = QFile::encodeName(target.fileName());
    if (fileName.isEmpty() || fileName == "." || fileName == "..")
        return false;
    Fd dirFd(::open(QFile::encodeName(target.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0)
        return false;
    sweep(dirFd.get(), fileName);
    Outcome outcome = replace(dirFd.get(), fileName, bytes, ownerOnly, true);
    if (outcome == Outcome::NoUnnamedFiles)
        outcome = replace(dirFd.get(), fileName, bytes, ownerOnly, false);
    return outcome == Outcome::Done;
}

int RemoveStaleTemporaries(const QString& folder)
{
    Fd dirFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dirFd.get() < 0 ? 0 : sweep(dirFd.get(), QByteArray());
}

QString AtomicTemporaryPrefix(const QString& fileName)
{
    return QFile::decodeName(prefixOf(QFile::encodeName(fileName)));
}

LocalFileRead ReadLocalFile(const QString& path, qint64 maxBytes, bool noFollow, QByteArray& bytes)
{
    bytes.clear();
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
    const Fd fd(::open(QFile::encodeName(path).constData(), flags));
    if (fd.get() < 0)
        return errno == ENOENT ? LocalFileRead::Missing : LocalFileRead::Refused;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (maxBytes >= 0 && st.st_size > maxBytes))
        return LocalFileRead::Refused;
    QByteArray read;
    read.reserve(static_cast<qsizetype>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return LocalFileRead::Refused;
        if (n == 0)
            break;
        read.append(buf, n);
        if (maxBytes >= 0 && read.size() > maxBytes)
            return LocalFileRead::Refused;  // it grew while being read
    }
    bytes = std::move(read);
    return LocalFileRead::Read;
}
