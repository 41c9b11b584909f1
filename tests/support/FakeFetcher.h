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
