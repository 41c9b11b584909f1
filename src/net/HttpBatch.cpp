#include "HttpGet.h"

#include "Transfer.h"
#include "UrlText.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <exception>
#include <memory>
#include <mutex>

// Why a worker thread and a local event loop: libcurl's multi loop, its threaded name
// lookups and the TLS handshakes run as they are, away from the window's thread, and the
// caller waits the way the program's other waits do (a local loop), so the re-entrancy
// rules of the cycle stay as they were. Nothing on the worker touches a Qt object of the
// application's thread: it gets copies of the requests, fills its own results, and the
// caller learns of its end from QThread::finished.

namespace {

// How long a cancelled batch may take to give its thread back.
constexpr int kCancelWaitMs = 5000;

const QString kInterrupted = QStringLiteral("Interrupted: the program is closing");

struct TJobState {
    std::vector<TFetchRequest> Requests;  // the worker's own copies
    std::shared_ptr<TRunControl> Control = std::make_shared<TRunControl>();
    std::vector<TFetchResult> Results;
    std::exception_ptr Failure;
};

std::vector<TFetchResult> Interrupted(const std::vector<TFetchRequest>& requests)
{
    std::vector<TFetchResult> results;
    results.reserve(requests.size());
    for (const TFetchRequest& r : requests)
        results.push_back(TFetchResult::Failure(ErrorText(SplitUrl(r.Url), kInterrupted)));
    return results;
}

std::vector<TFetchResult> Collect(TJobState& state)
{
    if (state.Failure)
        std::rethrow_exception(state.Failure);
    return std::move(state.Results);
}

// Waits in a local loop until the thread has finished. false: the loop was ended from
// outside first (the application is quitting).
bool WaitForEnd(QThread& thread)
{
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    if (!thread.isFinished())
        loop.exec();
    return thread.isFinished();
}

}  // namespace

// What the calls and their workers share: the runs that Cancel reaches, the lock that
// keeps batches from overlapping whatever thread they run on, and what one batch leaves
// for the next (connections, TLS sessions, the certificate store, the kept logs).
struct THttpBatch::TShared {
    TShared(qsizetype maxBody, qsizetype overlap) : MaxBody(maxBody), Overlap(overlap) {}

    const qsizetype MaxBody;
    const qsizetype Overlap;
    std::mutex Mutex;  // guards Runs
    std::vector<std::weak_ptr<TRunControl>> Runs;
    std::mutex Serial;  // guards Session
    std::unique_ptr<TTransferSession> Session;

    void Register(const std::shared_ptr<TRunControl>& control)
    {
        std::lock_guard lock(Mutex);
        std::erase_if(Runs, [](const auto& w) { return w.expired(); });
        Runs.push_back(control);
    }

    void Run(TJobState& state)
    {
        std::lock_guard serial(Serial);
        try {
            if (!Session)
                Session = std::make_unique<TTransferSession>(MaxBody, Overlap);
            state.Results = RunTransfers(*Session, state.Requests, *state.Control);
        } catch (...) {
            state.Failure = std::current_exception();
        }
    }
};

// A batch run on a worker for a call on the application's thread.
struct THttpBatch::TJob {
    std::shared_ptr<TJobState> State;
    std::unique_ptr<QThread> Thread;
};

THttpBatch::THttpBatch(qsizetype maxBody, qsizetype overlap) : Shared(std::make_shared<TShared>(maxBody, overlap)) {}

THttpBatch::~THttpBatch() = default;

void THttpBatch::Cancel()
{
    std::lock_guard lock(Shared->Mutex);
    for (const auto& w : Shared->Runs)
        if (const auto control = w.lock())
            control->Cancel();
}

std::vector<TFetchResult> THttpBatch::FetchAll(const std::vector<TFetchRequest>& requests)
{
    auto state = std::make_shared<TJobState>();
    state->Requests = requests;

    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        Shared->Register(state->Control);
        Shared->Run(*state);
        return Collect(*state);
    }

    // A batch started further down this thread's stack (this call comes from an event
    // handled while it waits) runs to its end first.
    while (Busy && Busy->Thread && !Busy->Thread->isFinished()) {
        if (!WaitForEnd(*Busy->Thread))
            return Interrupted(requests);
    }

    TJob job{state, std::unique_ptr<QThread>(QThread::create([shared = Shared, state] { shared->Run(*state); }))};
    struct Release {
        THttpBatch* Batch;
        TJob* Job;
        ~Release()
        {
            // Only when an error left the wait early: a thread object must not go while it runs.
            if (Job->Thread && Job->Thread->isRunning()) {
                Job->State->Control->Cancel();
                Job->Thread->wait();
            }
            if (Batch->Busy == Job)
                Batch->Busy = nullptr;
        }
    } release{this, &job};
    Busy = &job;
    Shared->Register(state->Control);
    job.Thread->start();

    if (!WaitForEnd(*job.Thread)) {
        state->Control->Cancel();
        if (!job.Thread->wait(QDeadlineTimer(kCancelWaitMs))) {
            // The worker holds its own state; its thread object goes once it has ended.
            QThread* thread = job.Thread.release();
            QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            if (thread->isFinished()) {
                thread->wait();
                delete thread;
            }
            return Interrupted(requests);
        }
    }
    job.Thread->wait();
    return Collect(*state);
}
