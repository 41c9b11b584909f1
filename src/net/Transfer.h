#pragma once

#include "Fetch.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What another thread may do to a running transfer loop: end it. Cancelling before the
// loop starts ends it at its first turn; cancelling after it has ended does nothing.
class TRunControl {
public:
    void Cancel();
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // The loop's multi handle, woken by Cancel while attached.
    void Attach(void* multi);
    void Detach();
    // Called by Cancel while set, to end a wait of another kind (a file being read). Null:
    // none. Waits check Cancelled() after it.
    void SetWaker(std::function<void()> wake);

private:
    std::mutex mutex_;
    void* multi_ = nullptr;
    std::function<void()> wake_;
    std::atomic<bool> cancelled_{false};
};

// What the transfer loops of one fetcher share from one batch to the next: the client's
// connections (kept open where the server allows it) and TLS sessions, the certificate
// store, and the kept logs. Used by one loop at a time, on whatever thread.
class TTransferSession {
public:
    // maxBody: the newest bytes of a body that count; overlap: the kept last bytes a
    // range answer must repeat.
    TTransferSession(qsizetype maxBody, qsizetype overlap);
    ~TTransferSession();
    TTransferSession(const TTransferSession&) = delete;
    TTransferSession& operator=(const TTransferSession&) = delete;

    struct TState;
    TState& State() { return *state_; }

private:
    std::unique_ptr<TState> state_;
};

// The transfer loop: every request at once, each set up as THttpGet describes, until each
// has its result (in the order of the requests). A log kept under a request's key is asked
// for as TLogReceiver (KeptLog.h) says, with the further requests it needs in the same loop.
// The whole loop, reading the CA files included, keeps within each request's TotalMs.
// Blocks the calling thread. Errors of another kind than a failed download (no memory,
// say) are thrown.
std::vector<TFetchResult> RunTransfers(TTransferSession& session, const std::vector<TFetchRequest>& requests,
                                       TRunControl& control);
// The same in a session of its own, which ends with it.
std::vector<TFetchResult> RunTransfers(const std::vector<TFetchRequest>& requests, qsizetype maxBody,
                                       TRunControl& control);
