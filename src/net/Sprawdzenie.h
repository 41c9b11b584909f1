#pragma once

#include "Certyfikat.h"
#include "Fetch.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class THttpBatch;

// What the server editor's connection test found, in plain Polish.
struct TWynikSprawdzenia {
    enum class Stan {
        Ok,            // the log came
        Blad,          // it did not; tekst says why
        Nieufny,       // the certificate is one no trusted authority vouches for
        ZmianaKlucza,  // the trusted certificate's key has changed
    };
    Stan stan = Stan::Blad;
    QString tekst;
    std::optional<TCertyfikat> certyfikat;  // the server's certificate where it is the question
    bool moznaZaufac = false;  // "Ufaj temu certyfikatowi" may be offered: only the trust is missing
                               // (it names the host and is within its dates)
};

// The answer for the request as it went and the result that came. now: the moment the
// certificate's dates are held to.
TWynikSprawdzenia OpiszSprawdzenie(const TFetchRequest& request, const TFetchResult& result, const QDateTime& now);

// One download of a server's log with the values as typed, on a worker of its own, within the
// usual bounds; the answer comes on the calling thread's event loop (gotowe may start the next
// test). Cancel drops it; a new Start cancels the one before.
class TSprawdzenie {
public:
    using Gotowe = std::function<void(const TWynikSprawdzenia&)>;

    TSprawdzenie();
    ~TSprawdzenie();
    TSprawdzenie(const TSprawdzenie&) = delete;
    TSprawdzenie& operator=(const TSprawdzenie&) = delete;

    void Start(const TFetchRequest& request, Gotowe gotowe);
    void Cancel();
    bool Trwa() const { return trwa_; }

private:
    std::unique_ptr<THttpBatch> batch_;
    std::shared_ptr<int> zycie_;
    bool trwa_ = false;
};
