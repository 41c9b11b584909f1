/*
 * Turns the outcome of one test download into a Polish message, and runs that download. Start
 * hands the request to the batch, and the batch's callback passes the result to OpiszSprawdzenie,
 * which looks first at the error text and then, for a failure, at the kind of fault. Start and
 * Cancel share a lifetime token: an answer whose token has expired is dropped before it touches
 * the object.
 */
#include "Sprawdzenie.h"

#include "HttpGet.h"
#include "UrlText.h"
#include "logformat/LogFormat.h"

#include <QLocale>
#include <QUrl>

namespace {

// The message of an error text ("Błąd: <url> -> <message>").
QString Detail(const QString& error)
{
    const qsizetype at = error.indexOf(QLatin1String(" -> "));
    return at < 0 ? error : error.mid(at + 4);
}

QString Size(qint64 bytes)
{
    // The Polish locale writes a decimal comma: 1536 bytes become "1,5 KB".
    const QLocale pl(QLocale::Polish, QLocale::Poland);
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return pl.toString(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return pl.toString(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

bool LogForm(const QString& line)
{
    // Seven separators mean at least eight fields; what the fields hold is not looked at.
    return line.count(u'|') >= 7;
}

}  // namespace

TWynikSprawdzenia OpiszSprawdzenie(const TFetchRequest& request, const TFetchResult& result, const QDateTime& now)
{
    // The state starts as Blad, so a branch that sets only the text reports a failure.
    TWynikSprawdzenia w;
    const QUrl url(request.Url);
    const QString host = url.host();
    if (result.Error.isEmpty()) {
        QStringList lines = result.Plik;
        // Null means there is no torn line; an empty one that is not null still counts as a line.
        if (!result.Torn.isNull())
            lines << result.Torn;
        if (lines.isEmpty()) {
            w.stan = TWynikSprawdzenia::Stan::Ok;
            w.tekst = QStringLiteral("Połączenie działa. Dziennik jest pusty.");
            return w;
        }
        // Searched from the end, so a torn last line with too few separators is passed over and
        // the date comes from the line before it. The line count in the message still includes it.
        const auto newest = std::find_if(lines.crbegin(), lines.crend(), LogForm);
        if (newest == lines.crend()) {
            w.tekst = QStringLiteral("Serwer odpowiedział, ale to nie jest dziennik monitoringu. Pierwszy wiersz: „%1”")
                          .arg(Printable(lines.first().left(200)));
            return w;
        }
        const LogRecord rec = SplitLogLine(*newest);
        w.stan = TWynikSprawdzenia::Stan::Ok;
        // The date and time go into one arg call, so a "%4" inside the date field is not taken for
        // a placeholder.
        w.tekst = QStringLiteral("Połączenie działa. Dziennik: %1, wierszy: %2, najnowszy z %3 %4.")
                      .arg(Size(result.Size))
                      .arg(QLocale(QLocale::Polish, QLocale::Poland).toString(qlonglong(lines.size())))
                      .arg(Printable(rec[LogRecord::EventDate]), Printable(rec[LogRecord::EventTime]));
        return w;
    }

    const QString detail = Detail(result.Error);
    auto cert = [&] {
        // The certificate may be absent even for a certificate fault, so the cases below test
        // w.certyfikat before using it.
        if (!result.PeerCert.isEmpty())
            w.certyfikat = OpiszCertyfikat(result.PeerCert, host, now);
    };
    switch (result.Fault) {
    case TFetchFault::NameLookup:
        w.tekst = QStringLiteral("Nie znaleziono serwera o nazwie %1 (sprawdź adres).").arg(host);
        break;
    case TFetchFault::Refused:
        w.tekst = QStringLiteral("Serwer %1 nie przyjmuje połączeń na porcie %2 (%3).")
                      .arg(host)
                      .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80))
                      .arg(detail);
        break;
    case TFetchFault::Timeout:
        w.tekst = QStringLiteral("Serwer nie odpowiedział w czasie (%1).").arg(detail);
        break;
    case TFetchFault::Http:
        switch (result.HttpStatus) {
        case 401:
            w.tekst = QStringLiteral("Serwer nie przyjął loginu lub hasła (401).");
            break;
        case 403:
            w.tekst = QStringLiteral("Serwer nie pozwala pobrać dziennika (403).");
            break;
        case 404:
            w.tekst = QStringLiteral("Pod ścieżką %1 nie ma pliku dziennika (404).").arg(url.path());
            break;
        case 400:
            // The hint to choose a client certificate is given only for https with none chosen,
            // since plain http cannot carry one.
            w.tekst = !request.ClientCert.isEmpty()
                          ? QStringLiteral("Serwer nie przyjął certyfikatu klienta (400).")
                          : url.scheme() == QLatin1String("https")
                                ? QStringLiteral("Serwer odrzucił żądanie (400); jeśli wymaga certyfikatu klienta, "
                                                 "wybierz go w polu „Certyfikat klienta”.")
                                : QStringLiteral("Serwer odrzucił żądanie (400).");
            break;
        default:
            w.tekst = QStringLiteral("Serwer odpowiedział kodem %1 zamiast dziennika.").arg(result.HttpStatus);
        }
        break;
    case TFetchFault::Untrusted:
        cert();
        w.stan = TWynikSprawdzenia::Stan::Nieufny;
        w.tekst = QStringLiteral("Certyfikatu serwera nie wystawił zaufany urząd (na przykład jest samopodpisany).");
        if (w.certyfikat) {
            w.moznaZaufac = w.certyfikat->NazwaPasuje && w.certyfikat->Aktualny;
            // The name is tested before the dates: a certificate that fails both gets the text
            // about the name.
            if (!w.certyfikat->NazwaPasuje)
                w.tekst += QStringLiteral(" Nie można mu zaufać: nie jest wystawiony dla %1.").arg(host);
            else if (!w.certyfikat->Aktualny)
                w.tekst += QStringLiteral(" Nie można mu zaufać: jest poza okresem ważności.");
            else
                w.tekst += QStringLiteral(" Jeśli odcisk zgadza się z certyfikatem serwera, możesz mu zaufać.");
        }
        break;
    case TFetchFault::PinMismatch:
        cert();
        w.stan = TWynikSprawdzenia::Stan::ZmianaKlucza;
        w.tekst = QStringLiteral("Certyfikat serwera się zmienił: jego klucz nie jest tym, któremu zaufano. "
                                 "Nie wysłano loginu ani hasła.");
        if (w.certyfikat) {
            w.moznaZaufac = w.certyfikat->NazwaPasuje && w.certyfikat->Aktualny;
            w.tekst += w.moznaZaufac ? QStringLiteral(" Zaufaj nowemu tylko, jeśli wiesz, że go wymieniono.")
                                     : QStringLiteral(" Nowy certyfikat nie pasuje do adresu lub jest nieważny.");
        }
        break;
    case TFetchFault::Certificate:
        cert();
        w.tekst = QStringLiteral("Certyfikat serwera odrzucono: %1").arg(detail);
        // A wrong name or date replaces the client's own text; with neither, that text stays.
        // Trust is not offered here.
        if (w.certyfikat && !w.certyfikat->NazwaPasuje)
            w.tekst = QStringLiteral("Certyfikat serwera nie jest wystawiony dla %1.").arg(host);
        else if (w.certyfikat && !w.certyfikat->Aktualny)
            w.tekst = QStringLiteral("Certyfikat serwera jest poza okresem ważności.");
        break;
    // The braces keep `why` local: without them the later case labels would jump past its
    // initialisation, which C++ forbids.
    case TFetchFault::ClientCert: {
        const QString why = ProblemCertyfikatuKlienta(request.ClientCert, request.ClientCertPass, now);
        w.tekst = QStringLiteral("Nie można użyć certyfikatu klienta: %1.").arg(why.isEmpty() ? detail : why);
        break;
    }
    case TFetchFault::Proxy:
        w.tekst = QStringLiteral("Błąd serwera proxy, nie serwera: %1").arg(detail);
        break;
    // There is no default label: a new fault kind needs its own case, or tekst stays empty.
    case TFetchFault::None:
    case TFetchFault::Other:
        w.tekst = QStringLiteral("Błąd: %1").arg(detail);
        break;
    }
    return w;
}

TSprawdzenie::TSprawdzenie() : batch_(std::make_unique<THttpBatch>()) {}

TSprawdzenie::~TSprawdzenie()
{
    // Expires the token before the members go, since the callback holds a bare `this`.
    Cancel();
}

void TSprawdzenie::Start(const TFetchRequest& request, Gotowe gotowe)
{
    Cancel();
    // The number is never read; only the token's lifetime matters.
    zycie_ = std::make_shared<int>(0);
    trwa_ = true;
    // The callback must hold the token weakly: a shared copy would keep it alive, and expired()
    // could not become true after Cancel.
    const std::weak_ptr<int> zycie = zycie_;
    // Copied because the callback runs later, when the caller's request may be gone.
    const TFetchRequest rq = request;
    batch_->Start({request}, [this, zycie, rq, gotowe = std::move(gotowe)](std::vector<TFetchResult> results,
                                                                           std::exception_ptr failure) {
        if (zycie.expired())
            return;
        // Cleared before gotowe runs: if gotowe starts another test, the true set there must not
        // be overwritten.
        trwa_ = false;
        TFetchResult r;
        if (failure || results.empty()) {
            // Keeps the arrow form that Detail splits, so the user reads "Błąd: nie udało się
            // wykonać pobrania".
            r = TFetchResult::Failure(QStringLiteral("Błąd: -> nie udało się wykonać pobrania"));
            r.Fault = TFetchFault::Other;
        } else {
            r = std::move(results.front());
        }
        gotowe(OpiszSprawdzenie(rq, r, QDateTime::currentDateTimeUtc()));
    });
}

void TSprawdzenie::Cancel()
{
    // What the cancelled download still delivers is dropped; the batch stays for the next one.
    zycie_.reset();
    // The dropped callback returns before it clears this flag, so it is cleared here.
    trwa_ = false;
    batch_->Cancel();
}
