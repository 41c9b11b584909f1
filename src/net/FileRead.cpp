/*
 * Reads a small file on a detached thread, so that the caller can give up on it. The constructor
 * joins an unfinished read of the same path or starts a new one; the thread gathers its findings
 * in local variables and publishes them into the shared TJob in one locked step, and Wait sleeps
 * until that step, the deadline or a cancel. The thread and its waiters own the job jointly, so
 * the last of them frees it. Path must be set before the thread starts, because Run reads it
 * without the lock.
 */
#include "FileRead.h"

#include "Transfer.h"

#include <QFile>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Only plain C++ and system calls on the reading thread: it may run on after everything else
// of the program has gone.
struct TBoundedRead::TJob {
    std::mutex Mutex;
    std::condition_variable Ready;
    bool Done = false;
    bool Started = false;
    std::string Path;
    int Errno = 0;
    // Tells a failed stat from a failed open or read: a file deleted between the two gives ENOENT
    // with Exists true, which Wait reports as Failed, not Missing.
    bool Exists = false;
    bool TooLarge = false;
    long long Size = -1;
    long long ModifiedNs = 0;
    std::string Bytes;

    void Run()
    {
        int error = 0;
        bool exists = false;
        bool tooLarge = false;
        long long size = -1;
        long long modified = 0;
        std::string bytes;
        struct stat st {};
        if (::stat(Path.c_str(), &st) != 0) {
            error = errno;
        } else {
            exists = true;
            size = st.st_size;
            modified = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
            const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                error = errno;
            } else {
                char buf[65536];
                for (;;) {
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n < 0) {
                        if (errno == EINTR)
                            continue;
                        error = errno;
                        break;
                    }
                    if (n == 0)
                        break;
                    // Checked before appending, so bytes never grows past the limit: a file of
                    // exactly 16777216 bytes passes, one byte more sets tooLarge.
                    if ((long long)bytes.size() + n > kMaxBytes) {
                        tooLarge = true;
                        break;
                    }
                    bytes.append(buf, size_t(n));
                }
                ::close(fd);
            }
        }
        // Locked only now, so that a system call that hangs cannot keep Wait from timing out.
        std::lock_guard lock(Mutex);
        Errno = error;
        Exists = exists;
        TooLarge = tooLarge;
        Size = size;
        ModifiedNs = modified;
        Bytes = std::move(bytes);
        Done = true;
        Ready.notify_all();
    }
};

namespace {

// The reads still running, by path: a file that never answers holds one thread, not one
// for every batch that asks for it.
std::mutex gRunningMutex;
std::map<std::string, std::weak_ptr<TBoundedRead::TJob>> gRunning;

}  // namespace

TBoundedRead::TBoundedRead(const QString& path)
{
    const std::string native = QFile::encodeName(path).toStdString();
    std::lock_guard lock(gRunningMutex);
    std::erase_if(gRunning, [](const auto& entry) { return entry.second.expired(); });
    if (const auto it = gRunning.find(native); it != gRunning.end()) {
        if (std::shared_ptr<TJob> running = it->second.lock()) {
            std::lock_guard jobLock(running->Mutex);
            // A finished job is not joined, as the file may have changed since it was read.
            if (!running->Done) {
                job_ = std::move(running);  // still reading: its answer will do
                return;
            }
        }
    }
    job_ = std::make_shared<TJob>();
    job_->Path = native;
    try {
        std::thread([job = job_] { job->Run(); }).detach();
        // Set before the job enters gRunning, and under the same lock, so a joined job always has
        // Started true.
        job_->Started = true;
        gRunning[native] = job_;
    } catch (const std::system_error&) {
        // No thread to be had: Wait says so.
    }
}

TBoundedRead::~TBoundedRead() = default;

TFileRead TBoundedRead::Wait(std::chrono::steady_clock::time_point deadline, TRunControl& control)
{
    TFileRead r;
    if (!job_->Started) {
        r.Why = QStringLiteral("no thread to read it on");
        return r;
    }
    const std::shared_ptr<TJob> job = job_;
    // The waker takes the job's lock so that a cancel cannot fall between Wait's check of
    // Cancelled and its sleep, where the notification would be lost.
    control.SetWaker([job] {
        std::lock_guard lock(job->Mutex);
        job->Ready.notify_all();
    });
    std::unique_lock lock(job->Mutex);
    job->Ready.wait_until(lock, deadline, [&] { return job->Done || control.Cancelled(); });
    // While Done is false the thread may still write the other fields, so they are read only after
    // it is seen true.
    const bool done = job->Done;
    lock.unlock();
    control.SetWaker(nullptr);
    if (!done) {
        r.Result = control.Cancelled() ? TFileRead::Outcome::Cancelled : TFileRead::Outcome::TimedOut;
        return r;
    }
    // Done: the thread has finished with the job.
    if (!job->Exists && job->Errno == ENOENT) {
        r.Result = TFileRead::Outcome::Missing;
        return r;
    }
    if (job->Errno != 0) {
        r.Why = QString::fromLocal8Bit(std::strerror(job->Errno));
        return r;
    }
    if (job->TooLarge) {
        r.Why = QStringLiteral("larger than %1 MB").arg(kMaxBytes / (1024 * 1024));
        return r;
    }
    r.Result = TFileRead::Outcome::Read;
    r.Size = job->Size;
    r.ModifiedNs = job->ModifiedNs;
    r.Bytes = QByteArray(job->Bytes.data(), qsizetype(job->Bytes.size()));
    return r;
}
