#pragma once

#include "Fetch.h"

#include <atomic>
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

private:
    std::mutex mutex_;
    void* multi_ = nullptr;
    std::atomic<bool> cancelled_{false};
};

// The transfer loop: every request at once, each set up as THttpGet describes, until each
// has its result (in the order of the requests). Blocks the calling thread. Errors of
// another kind than a failed download (no memory, say) are thrown.
std::vector<TFetchResult> RunTransfers(const std::vector<TFetchRequest>& requests, qsizetype maxBody,
                                       TRunControl& control);
