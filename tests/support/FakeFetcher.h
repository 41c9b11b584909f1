#pragma once

#include "Fetch.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <vector>

// Canned answers by URL. An unknown URL answers with an empty log.
class FakeFetcher : public TLogFetcher {
public:
    QHash<QString, TFetchResult> answers;
    std::vector<std::vector<TFetchRequest>> batches;  // every FetchAll call, as asked
    std::function<void()> onFetch;                     // runs inside FetchAll, e.g. to move a clock

    void SetLines(const QString& url, const QStringList& lines) { answers[url] = TFetchResult::Lines(lines); }
    // Complete lines, then a last line without its line break (null: none), and the body's size.
    void SetAnswer(const QString& url, const QStringList& lines, const QString& torn, qint64 size = 0)
    {
        TFetchResult r = TFetchResult::Lines(lines);
        r.Torn = torn;
        r.Size = size;
        answers[url] = r;
    }
    void SetError(const QString& url, const QString& error) { answers[url] = TFetchResult::Failure(error); }

    // Held batches: Start keeps them until Release answers them (from the test, as a batch's end
    // comes from the event loop).
    bool hold = false;
    struct Held {
        std::vector<TFetchRequest> requests;
        Done done;
    };
    std::vector<Held> held;
    int cancels = 0;

    void Start(const std::vector<TFetchRequest>& requests, Done done) override
    {
        if (!hold) {
            TLogFetcher::Start(requests, std::move(done));
            return;
        }
        batches.push_back(requests);
        held.push_back({requests, std::move(done)});
    }
    // Answers the oldest held batch with the canned answers (or `failed` with this error text).
    void Release(const QString& failed = QString())
    {
        Held h = std::move(held.front());
        held.erase(held.begin());
        std::vector<TFetchResult> out;
        for (const TFetchRequest& r : h.requests)
            out.push_back(failed.isEmpty() ? answers.value(r.Url) : TFetchResult::Failure(failed));
        h.done(std::move(out), nullptr);
    }
    void Cancel() override { ++cancels; }

    std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) override
    {
        batches.push_back(requests);
        if (onFetch)
            onFetch();
        std::vector<TFetchResult> out;
        for (const TFetchRequest& r : requests)
            out.push_back(answers.value(r.Url));
        return out;
    }
};
