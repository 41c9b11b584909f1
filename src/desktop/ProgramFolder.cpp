/*
 * Picks the folder the program keeps its files in, and explains in Polish why a folder others
 * could change is refused. Rules are split from system calls: ProgramFolderFor() and
 * FindUnsafeFolder() work on what they are handed, while ProgramFolder() and
 * ProgramFolderProblem() collect it from the environment, lstat() and the user database.
 * ProgramFolderProblem() lists the entries on the way up, has them judged with IsPrivateGroup() as
 * the group test, and turns the first bad one into a message.
 */
#include "ProgramFolder.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The prefix test includes the slash, so /usrlocal does not count as /usr. With exeDir /usr/bin,
// no XDG_CONFIG_HOME and home /home/u the result is /home/u/.config/VelkorMonitor, writable or
// not.
QString ProgramFolderFor(const QString& exeDir, bool exeDirWritable, const QString& xdgConfigHome,
                         const QString& home)
{
    // Root may write anywhere, so a system prefix never counts as a portable folder.
    const bool system = exeDir == QLatin1String("/usr") || exeDir.startsWith(QLatin1String("/usr/"));
    if (!system && exeDirWritable)
        return exeDir;
    // A relative XDG_CONFIG_HOME is passed over like an empty one: it would make the folder depend
    // on the current directory.
    const QString base =
        !xdgConfigHome.isEmpty() && QDir::isAbsolutePath(xdgConfigHome) ? xdgConfigHome : home + QStringLiteral("/.config");
    return base + QStringLiteral("/VelkorMonitor");
}

QString ProgramFolder()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    const bool writable = ::access(QFile::encodeName(exeDir).constData(), W_OK) == 0;
    const QString folder =
        ProgramFolderFor(exeDir, writable, qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
    // Owner-only permissions are set just when the folder is first made; one that exists keeps the
    // permissions it has.
    if (folder != exeDir && !QDir(folder).exists()) {
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return folder;
}

// ---- a program folder that other users could change

TUnsafeFolder FindUnsafeFolder(const std::vector<TFolderEntry>& chain, unsigned user,
                               const std::function<bool(unsigned group, unsigned owner)>& privateGroup)
{
    for (const TFolderEntry& e : chain) {
        TUnsafeFolder found;
        found.path = e.path;
        found.owner = e.owner;
        found.link = S_ISLNK(e.mode);
        found.programFolder = e.programFolder;
        // Tested before links are set aside, so another user's link is reported too.
        if (e.owner != user && e.owner != 0) {
            found.why = TUnsafeFolder::Why::Owner;
            return found;
        }
        // A link's own permission bits mean nothing; who may replace it is its folder's matter.
        if (found.link)
            continue;
        // Mode 0755 leaves no bit here, 0775 the group's, 0777 both.
        const unsigned writers = e.mode & (S_IWGRP | S_IWOTH);
        if (writers == 0)
            continue;
        // Sticky keeps others from replacing what is there but not from adding files, so it does
        // not excuse the program folder itself.
        if (!e.programFolder && (e.mode & S_ISVTX) != 0)
            continue;
        // Equality, not a bit test: once others may write as well, a private group excuses
        // nothing.
        if (writers == S_IWGRP && privateGroup(e.group, e.owner))
            continue;
        found.why = TUnsafeFolder::Why::Writable;
        return found;
    }
    return {};
}

namespace {

// path as a shell word, quoted when it needs to be.
QString shellWord(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+:@%=,-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    // A quote cannot stand inside single quotes, so it closes the word, adds an escaped quote and
    // opens it again: /opt/it's becomes '/opt/it'\''s'.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

}  // namespace

QString UnsafeFolderMessage(const QString& programFolder, const TUnsafeFolder& unsafe, const QString& ownerName)
{
    if (unsafe.why == TUnsafeFolder::Why::None)
        return {};
    const QString folder = QDir::toNativeSeparators(programFolder);
    const QString at = QDir::toNativeSeparators(unsafe.path);
    QString what;
    if (unsafe.programFolder)
        what = unsafe.link ? QStringLiteral("Folder programu %1 (dowiązanie)").arg(at)
                           : QStringLiteral("Folder programu %1").arg(at);
    else
        what = unsafe.link ? QStringLiteral("Dowiązanie %1 na drodze do folderu programu %2").arg(at, folder)
                           : QStringLiteral("Folder %1, w którym leży folder programu %2,").arg(at, folder);
    const QString risk = QStringLiteral(
        "Ktoś inny mógłby więc podmienić pliki, które program czyta i zapisuje (config.ini z adresami i hasłami "
        "serwerów, velkor.key, lastlog.txt). Dlatego program się nie uruchomi.");
    // One arg() call fills all markers in a single pass, so a "%2" that happens to be in a path is
    // left as it is.
    if (unsafe.why == TUnsafeFolder::Why::Writable)
        return QStringLiteral("%1 mogą zmieniać inni użytkownicy: mają w nim prawo zapisu. %2\n\n"
                              "Odbierz innym prawo zapisu poleceniem\n    chmod go-w %3\n"
                              "albo przenieś program do folderu, do którego tylko Ty możesz pisać.")
            .arg(what, risk, shellWord(at));
    return QStringLiteral("%1 należy do innego użytkownika: %2. %3\n\n"
                          "Przenieś program do własnego folderu albo poproś administratora, by przekazał Ci %4 "
                          "na własność (chown).")
        .arg(what, ownerName, risk, unsafe.link ? QStringLiteral("to dowiązanie") : QStringLiteral("ten folder"));
}

bool IsPrivateGroup(unsigned group, unsigned owner)
{
    // Read at the start, before any other thread looks users up.
    const struct group* gr = ::getgrgid(gid_t(group));
    if (!gr)
        return false;
    QByteArrayList listed;
    for (char** m = gr->gr_mem; m && *m; ++m)
        listed << QByteArray(*m);
    const struct passwd* pw = ::getpwuid(uid_t(owner));
    if (!pw)
        return false;
    // Copied, because getpwent() below may overwrite the record pw points to.
    const QByteArray ownerName(pw->pw_name);
    int members = 0;
    for (const QByteArray& name : listed) {
        if (name != ownerName)
            return false;
        ++members;
    }
    // The users whose primary group it is.
    bool others = false;
    ::setpwent();
    while (const struct passwd* p = ::getpwent()) {
        if (p->pw_gid != gid_t(group))
            continue;
        if (p->pw_uid != uid_t(owner)) {
            others = true;
            break;
        }
        ++members;
    }
    ::endpwent();
    // A group that holds nobody, not even the owner, is not private. The usual private group lists
    // no members and is the owner's primary group: members is then 1.
    return !others && members > 0;
}

QString ProgramFolderProblem(const QString& folder)
{
    const QString home = QDir::cleanPath(QDir::homePath());
    // The second walk follows resolved paths, so it needs the resolved home to stop at.
    const QString realHome = QFileInfo(home).canonicalFilePath();
    std::vector<TFolderEntry> chain;
    auto walk = [&](QString path) {
        for (bool first = true; !path.isEmpty(); first = false) {
            struct stat st{};
            // lstat(), not stat(): a link must be judged itself, not its target.
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
                chain.push_back({path, unsigned(st.st_uid), unsigned(st.st_gid), unsigned(st.st_mode), first});
            // Tested after the entry is added, so home itself is judged but /home above it is not.
            if (path == home || path == realHome || path == QLatin1String("/"))
                break;
            const QString parent = QFileInfo(path).path();
            if (parent == path)
                break;
            path = parent;
        }
    };
    // The path as given, whose links are judged by their owners, and the real folders it leads to.
    walk(QDir::cleanPath(QDir(folder).absolutePath()));
    // Empty when the folder does not exist. Without links this walk repeats the first one, which
    // does not change the verdict.
    const QString real = QFileInfo(folder).canonicalFilePath();
    if (!real.isEmpty())
        walk(real);
    const TUnsafeFolder unsafe = FindUnsafeFolder(chain, unsigned(::geteuid()), IsPrivateGroup);
    if (unsafe.why == TUnsafeFolder::Why::None)
        return {};
    // The number stands in when the user database has no name for the owner.
    QString ownerName = QStringLiteral("uid %1").arg(unsafe.owner);
    if (const struct passwd* pw = ::getpwuid(uid_t(unsafe.owner)))
        ownerName = QString::fromLocal8Bit(pw->pw_name);
    return UnsafeFolderMessage(folder, unsafe, ownerName);
}
