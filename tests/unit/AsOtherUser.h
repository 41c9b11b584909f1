#pragma once

// Runs a piece of a test as an ordinary user: root ignores file permissions, so the cases about
// files a user cannot read need a process without root's rights.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The account the tests switch to.
inline constexpr uid_t kOtherUid = 65534;  // nobody
inline constexpr gid_t kOtherGid = 65534;  // nogroup

// Exit codes of the child that are about the harness, not about the code under test.
inline constexpr int kCannotSwitchUser = 120;
inline constexpr int kUncaughtException = 121;

inline bool IsRoot()
{
    return ::geteuid() == 0;
}

inline bool GiveTo(const QString& path, uid_t uid, gid_t gid, mode_t mode)
{
    const QByteArray p = QFile::encodeName(path);
    return ::chown(p.constData(), uid, gid) == 0 && ::chmod(p.constData(), mode) == 0;
}

// Runs body in a child process under kOtherUid/kOtherGid with no supplementary groups and returns
// the child's exit code (body's result), or -1 when the child did not end normally.
inline int RunAsOtherUser(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::geteuid() != kOtherUid)
            ::_exit(kCannotSwitchUser);
        int rc = kUncaughtException;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
