#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at path with bytes in one step: the bytes go to an unnamed temporary file in
// the same folder, which is flushed to disk, named and renamed over the file; the folder is flushed
// after the rename. On failure it returns false and the file on disk is as it was.
//
// With ownerOnly the file ends up with mode 0600, also when it existed with another mode;
// otherwise an existing file keeps its mode and a new one gets 0666 less the umask. An existing
// file keeps its owner and group where the writer is allowed to keep them (a root writer).
//
// A symbolic link at the final name is never followed: the link itself is replaced by the new file
// and whatever it pointed at stays as it was. The folders on the way may be links. The new file is
// then a new one (mode as above, the writer's owner): a link's owner is not given the file, as the
// link may be another user's. Anything else that is not a regular file (a folder, a FIFO, a device)
// is left alone and the write fails. The name is only looked at, never opened: a FIFO cannot hang
// the write.
//
// A writer killed between naming its temporary and the rename leaves the temporary behind; every
// write first removes such leftovers of the same file.
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly);

// Removes from folder the temporaries that killed writers left behind, for every file name: only
// this unit's own temporaries, and only those no running writer holds. Returns how many it removed.
int RemoveStaleTemporaries(const QString& folder);

// The name a temporary of fileName starts with (a hidden file), exposed for tests.
QString AtomicTemporaryPrefix(const QString& fileName);

// How ReadLocalFile went.
enum class LocalFileRead {
    Read,     // bytes hold the whole file
    Missing,  // nothing stands at the name (without noFollow, also a link that leads nowhere)
    Refused,  // something stands there that was not read: see ReadLocalFile
};

// Reads the regular file at path whole. The open never waits (a FIFO does not hang it) and what is
// not a regular file is Refused, as is a file larger than maxBytes (when maxBytes >= 0, judged
// before anything is read and again while reading), one that cannot be opened or read, and, with
// noFollow, a symbolic link at the final name (wherever it leads). bytes is empty unless Read.
LocalFileRead ReadLocalFile(const QString& path, qint64 maxBytes, bool noFollow, QByteArray& bytes);
