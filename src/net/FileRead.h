#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

class TRunControl;

// A file as one read of it found it.
struct TFileRead {
    enum class Outcome { Read, Missing, Failed, TimedOut, Cancelled };
    Outcome Result = Outcome::Failed;
    qint64 Size = -1;
    qint64 ModifiedNs = 0;  // its time stamp, in ns since the epoch
    QByteArray Bytes;       // its content (Read)
    QString Why;            // Failed: the system's reason
};

// A read of a file on a thread of its own, so that a file that does not answer (on a hung
// network mount, say) holds up no one for longer than they are willing to wait. The thread
// holds only what it shares with this object (the path and the buffer) and uses only the
// system's calls: a thread stuck in the kernel is left behind, and ends with the process.
// While a read of a path has not ended, another read of it waits for that one instead of
// starting a thread of its own.
class TBoundedRead {
public:
    explicit TBoundedRead(const QString& path);
    ~TBoundedRead();
    TBoundedRead(const TBoundedRead&) = delete;
    TBoundedRead& operator=(const TBoundedRead&) = delete;

    // Waits until the read is done, `deadline` has come or `control` is cancelled (which ends
    // the wait at once).
    TFileRead Wait(std::chrono::steady_clock::time_point deadline, TRunControl& control);

    static constexpr qint64 kMaxBytes = qint64(16) * 1024 * 1024;  // more is not a CA file

    struct TJob;

private:
    std::shared_ptr<TJob> job_;
};
