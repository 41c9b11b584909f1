#include "ProgramFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <unistd.h>

QString ProgramFolderFor(const QString& exeDir, bool exeDirWritable, const QString& xdgConfigHome,
                         const QString& home)
{
    // Root may write anywhere, so a system prefix never counts as a portable folder.
    const bool system = exeDir == QLatin1String("/usr") || exeDir.startsWith(QLatin1String("/usr/"));
    if (!system && exeDirWritable)
        return exeDir;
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
    if (folder != exeDir && !QDir(folder).exists()) {
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return folder;
}
