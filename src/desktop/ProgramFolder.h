#pragma once

#include <QString>

// Where config.ini, the key file, lastlog.txt and balloon.wav live: beside the executable when
// that folder is writable and outside /usr (a portable copy), else $XDG_CONFIG_HOME/VelkorMonitor
// (default ~/.config/VelkorMonitor), since an installed program cannot write beside itself.
QString ProgramFolder();

// The rule itself, for a given executable folder, writability and environment.
QString ProgramFolderFor(const QString& exeDir, bool exeDirWritable, const QString& xdgConfigHome,
                         const QString& home);
