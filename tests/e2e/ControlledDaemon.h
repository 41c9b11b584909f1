#pragma once

// The life of a test daemon driven by a script: it sets up its bus names, then creates its log
// (empty) and prints "ready"; on SIGUSR1 it acts on the first line of a control file ("verb arg");
// SIGTERM and SIGINT end it with exit code 0.

#include <QString>

#include <functional>

class QCoreApplication;

// Turns SIGUSR1, SIGTERM and SIGINT into events of the daemon's loop. Call before anything can
// send them; false (said on stderr, prefixed with `name`) when it cannot.
bool CatchControlSignals(const char* name);

// Creates `logPath` empty, prints "ready" and runs the loop until SIGTERM or SIGINT (`onQuit` runs
// first). On SIGUSR1 `onControl` gets the control file's first line as its verb and the rest;
// false means it did not understand the line, which is said on stderr. Returns the loop's exit
// code, or 2 when the log cannot be created.
int RunControlled(QCoreApplication& app, const char* name, const QString& logPath, const QString& controlPath,
                  const std::function<bool(const QString& verb, const QString& arg)>& onControl,
                  const std::function<void()>& onQuit = {});
