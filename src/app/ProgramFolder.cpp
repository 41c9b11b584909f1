/*
 * Picks the data folder: the executable's own when writable and outside /usr, otherwise one under
 * the user's configuration folder, created on demand.
 */
#include "ProgramFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

QString ProgramFolder()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    // Root may write anywhere, so a system prefix never counts as a portable folder.
    const bool system = exeDir.startsWith(QStringLiteral("/usr/")) || exeDir == QStringLiteral("/usr");
    if (!system && ::access(QFile::encodeName(exeDir).constData(), W_OK) == 0)
        return exeDir;
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is ignored, as it would depend on the working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    const QString folder = base + QStringLiteral("/VelkorMonitor");
    QDir().mkpath(folder);
    // Runs on each call that gets here, so an existing folder is narrowed to 0700 too.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return folder;
}
