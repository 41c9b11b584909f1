#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at path with bytes in one step (temporary file, flush, rename). On failure it
// returns false and the file on disk is as it was. A file that did not exist gets mode 0600 when
// ownerOnly is set.
bool WriteFileAtomically(const QString& path, const QByteArray& bytes, bool ownerOnly);
