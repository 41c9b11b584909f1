#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at path with bytes in one step: the bytes go to an unnamed temporary file in
// the same folder, which is flushed to disk, named and renamed over the file; the folder is flushed
// after the rename. On failure it returns false and the file on disk is as it was.
//
// With ownerOnly the file ends up with mode 0600, also when it existed with another mode;
// otherwise an existing file keeps its mode and a new one gets 0666 less the umask. An existing
// file keeps its owner and group where the writer is allowed to keep them (a root writer). A
// symbolic link is followed: its target is replaced.
//
// A writer killed between naming its temporary and the rename leaves the temporary behind; every
// write first removes such leftovers of the same file.
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly);

// Removes from folder the temporaries that killed writers left behind, for every file name: only
// this unit's own temporaries, and only those no running writer holds. Returns how many it removed.
int RemoveStaleTemporaries(const QString& folder);

// The name a temporary of fileName starts with (a hidden file), exposed for tests.
QString AtomicTemporaryPrefix(const QString& fileName);
