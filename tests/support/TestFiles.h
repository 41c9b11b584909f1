/*
 * Reads and writes whole files for tests and reports their permission bits; a failed read gives
 * the same empty array as an empty file.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

inline bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

#include <sys/stat.h>

// Permission bits of a file, -1 when it cannot be read.
inline int FileMode(const QString& path)
{
    struct stat st{};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type: 0100644 becomes 0644.
    return static_cast<int>(st.st_mode & 07777);
}
