#pragma once

#include <QString>

#include <functional>
#include <vector>

// Where config.ini, the key file, lastlog.txt and balloon.wav live: beside the executable when
// that folder is writable and outside /usr (a portable copy), else $XDG_CONFIG_HOME/VelkorMonitor
// (default ~/.config/VelkorMonitor), since an installed program cannot write beside itself.
QString ProgramFolder();

// The rule itself, for a given executable folder, writability and environment.
QString ProgramFolderFor(const QString& exeDir, bool exeDirWritable, const QString& xdgConfigHome,
                         const QString& home);

// ---- a program folder that other users could change
//
// Another user who may write in the program folder, or in a folder it lies in, could swap the files
// the program reads and writes (config.ini, velkor.key) for their own, or the whole folder. The
// program does not start in such a folder, as ssh refuses its keys (StrictModes).

// One entry on the way from the program folder up, as lstat saw it.
struct TFolderEntry {
    QString path;
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;            // st_mode: the type and the permission bits
    bool programFolder = false;   // the program folder itself, not one it lies in
};

struct TUnsafeFolder {
    enum class Why { None, Writable, Owner };
    Why why = Why::None;
    QString path;         // the entry at fault
    unsigned owner = 0;
    bool link = false;    // the entry is a symbolic link
    bool programFolder = false;
};

// The first entry of chain that another user could change, judged as ssh's StrictModes judges: one
// owned by neither user nor root, or a folder that its group or others may write. Two exceptions: a
// folder whose group holds its owner alone (privateGroup(group, owner): the user private groups of
// Debian and its kin, which Debian's ssh accepts too), and a folder the program folder lies in with
// the sticky bit (as /tmp: there nobody renames or removes what is not theirs). A link counts by
// its owner only. Why::None when every entry is safe.
TUnsafeFolder FindUnsafeFolder(const std::vector<TFolderEntry>& chain, unsigned user,
                               const std::function<bool(unsigned group, unsigned owner)>& privateGroup);

// What the user is told, in Polish: which folder, what is wrong with it and what to do. ownerName
// names the owner of an entry owned by another user.
QString UnsafeFolderMessage(const QString& programFolder, const TUnsafeFolder& unsafe, const QString& ownerName);

// The program folder on disk: the folder, then each folder it lies in up to the home folder (included)
// or to "/", along the path as given and along its real path (links resolved), judged for the
// effective user. Empty when it is safe, else the message. Entries that cannot be looked at count
// as safe: what cannot be reached fails later on its own.
QString ProgramFolderProblem(const QString& folder);

// Whether group holds no one but owner (as primary group or as a listed member), from the system's
// user and group databases.
bool IsPrivateGroup(unsigned group, unsigned owner);
