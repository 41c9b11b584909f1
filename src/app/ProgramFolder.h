#pragma once

#include <QString>

// Where config.ini, the key file, lastlog.txt and balloon.wav live: beside the executable when
// that folder is writable and outside /usr (a portable copy), else $XDG_CONFIG_HOME/VelkorMonitor (an installed
// program in /usr cannot write beside itself).
QString ProgramFolder();
