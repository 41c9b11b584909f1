#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

// A private session bus for tests: a dbus-daemon of its own on a socket in a fresh temporary
// folder, with a configuration that starts no services on demand (a test never meets a real
// notification server or keyring). Stopped by its process id when the fixture goes, and killed
// with the test process should that end first. Failures throw std::runtime_error.
class DbusBus {
public:
    DbusBus();
    ~DbusBus();
    DbusBus(const DbusBus&) = delete;
    DbusBus& operator=(const DbusBus&) = delete;

    // The address clients connect to, as the daemon printed it ("unix:path=...,guid=...").
    QString Address() const { return address_; }
    pid_t Pid() const { return pid_; }

    // Stops the daemon now (also done by the destructor). Connections to it break.
    void Stop();

private:
    QTemporaryDir dir_;
    QString address_;
    pid_t pid_ = -1;
};
