/*
 * Two thin layers over the batch code: one turns raw bytes into a single list of lines, the other
 * runs one request as a batch of one.
 */
#include "HttpGet.h"

#include "LineSink.h"

#include <limits>

QStringList DecodeLines(const char* data, qsizetype size)
{
    TFetchResult r = DecodeBody(data, size, std::numeric_limits<qint64>::max());
    // Null means no unfinished line; an empty but non-null one is still appended.
    if (!r.Torn.isNull())
        r.Plik.append(std::move(r.Torn));
    return std::move(r.Plik);
}

void THttpGet::GetFile()
{
    BladTxt.clear();
    Response.clear();
    Ostatnia.clear();
    Rozmiar = 0;
    TFetchRequest request;
    request.Url = Url;
    request.User = User;
    request.Pass = Pass;
    request.TimeoutSrv = TimeoutSrv;
    request.CAFile = CAFile;
    request.TotalMs = TotalMs;
    THttpBatch batch;
    TFetchResult r = std::move(batch.FetchAll({request}).front());
    BladTxt = std::move(r.Error);
    Response = std::move(r.Plik);
    Ostatnia = std::move(r.Torn);
    Rozmiar = r.Size;
}
