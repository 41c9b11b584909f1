#include "HttpGet.h"

#include "Transfer.h"
#include "UrlText.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

// Why a worker thread: libcurl's multi loop, its threaded name lookups and the TLS handshakes
// run as they are, away from the window's thread, which never waits for them: Start returns at
// once and the batch's end comes back as a queued call on the application's thread. Nothing on
// the worker touches a Qt object of the application's thread: it gets copies of the requests and
// fills its own results.

namespace {

// How long a batch that is being cancelled may take to give its thread back when the fetcher goes.
constexpr int kCancelWaitMs = 5000;

struct TJobState {
    std::vector<TFetchRequest> Requests;  // the worker's own copies
    std::shared_ptr<TRunControl> Control = std::make_shared<TRunControl>();
    std::vector<TFetchResult> Results;
    std::exception_ptr Failure;
};

bool OnApplicationThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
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

// A batch run on a worker for Start on the application's thread.
struct THttpBatch::TJob {
    std::shared_ptr<TJobState> State;
    std::unique_ptr<QThread> Thread;
    Done OnDone;
};

THttpBatch::THttpBatch(qsizetype maxBody, qsizetype overlap)
    : Shared(std::make_shared<TShared>(maxBody, overlap)), Context(std::make_unique<QObject>())
{
}

THttpBatch::~THttpBatch()
{
    // No result is delivered any more (Context goes with this object); the workers are told to
    // end and given a moment to. One that does not end in time holds nothing of ours but its own
    // state, and its thread object goes once it has ended.
    Cancel();
    for (std::unique_ptr<TJob>& job : Jobs) {
        if (job->Thread->wait(QDeadlineTimer(kCancelWaitMs)))
            continue;
        QThread* thread = job->Thread.release();
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    }
}

void THttpBatch::Cancel()
{
    std::lock_guard lock(Shared->Mutex);
    for (const auto& w : Shared->Runs)
        if (const auto control = w.lock())
            control->Cancel();
}

std::vector<TFetchResult> THttpBatch::FetchAll(const std::vector<TFetchRequest>& requests)
{
    TJobState state;
    state.Requests = requests;
    Shared->Register(state.Control);
    Shared->Run(state);
    if (state.Failure)
        std::rethrow_exception(state.Failure);
    return std::move(state.Results);
}

void THttpBatch::Start(const std::vector<TFetchRequest>& requests, Done done)
{
    if (!OnApplicationThread()) {
        TLogFetcher::Start(requests, std::move(done));
        return;
    }
    auto job = std::make_unique<TJob>();
    job->State = std::make_shared<TJobState>();
    job->State->Requests = requests;
    job->OnDone = std::move(done);
    // Batches never overlap: a worker waits for the one before it to end (TShared::Run).
    job->Thread.reset(QThread::create([shared = Shared, state = job->State] { shared->Run(*state); }));
    TJob* raw = job.get();
    QObject::connect(job->Thread.get(), &QThread::finished, Context.get(), [this, raw] { Deliver(raw); },
                     Qt::QueuedConnection);
    Shared->Register(job->State->Control);
    Jobs.push_back(std::move(job));
    raw->Thread->start();
}

void THttpBatch::Deliver(TJob* raw)
{
    const auto it = std::find_if(Jobs.begin(), Jobs.end(), [raw](const auto& j) { return j.get() == raw; });
    if (it == Jobs.end())
        return;
    std::unique_ptr<TJob> job = std::move(*it);
    Jobs.erase(it);
    job->Thread->wait();
    Done done = std::move(job->OnDone);
    std::vector<TFetchResult> results = std::move(job->State->Results);
    const std::exception_ptr failure = job->State->Failure;
    job.reset();
    done(std::move(results), failure);
}
