#include "AtomicFile.h"

#include <QFileInfo>
#include <QSaveFile>

bool WriteFileAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly)
{
    QSaveFile f(path);
    f.setDirectWriteFallback(false);
    const bool isNew = !QFileInfo::exists(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (ownerOnly && isNew && !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        f.cancelWriting();
        return false;
    }
    // Qt 6.4 renames a temporary file whose write stopped short (EFBIG, ENOSPC) when only commit()
    // is asked, so the flushed size is checked before the rename.
    if (f.write(bytes) != bytes.size() || !f.flush() || f.error() != QFileDevice::NoError || f.size() != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}
