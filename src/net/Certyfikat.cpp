/*
 * Takes certificates apart with OpenSSL, both to describe or check them for the user and to judge
 * a server's certificate during a handshake. For the handshake, InstallPeerCheck hangs a shared
 * TPeerCheck on the SSL_CTX, and Verify finds it again from the verification context, records what
 * it sees and may accept a certificate by its key. KeyDigest serves both sides: PinKlucza writes
 * in base64 the same digest that Verify compares raw.
 */
#include "Certyfikat.h"

#include "AtomicFile.h"


#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <arpa/inet.h>

namespace {

// These deleters let unique_ptr release OpenSSL's objects on every early return; each type has its
// own free function.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr FromDer(const QByteArray& der)
{
    // d2i_X509 moves the pointer it is given, so it gets a local one. Bytes after the certificate
    // are not looked at.
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
}

QByteArray Der(X509* x)
{
    // The first call, without a buffer, only tells the length; the second writes. It also moves p
    // to the end of the output, so p must not be used afterwards.
    const int n = i2d_X509(x, nullptr);
    if (n <= 0)
        return {};
    QByteArray out(n, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(x, &p);
    return out;
}

// SHA-256 of the certificate's SubjectPublicKeyInfo, as libcurl's pinned key compares it.
QByteArray KeyDigest(X509* x)
{
    // The key's algorithm is hashed along with the key, but nothing else of the certificate: one
    // renewed with the same key keeps its digest, and so its pin.
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), nullptr);
    if (n <= 0)
        return {};
    QByteArray spki(n, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(spki.data());
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On failure the result is empty, which cannot equal the pin in Verify, as that is compared
    // only when it is not empty.
    if (!EVP_Digest(spki.constData(), size_t(spki.size()), md, &len, EVP_sha256(), nullptr))
        return {};
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

QString Name(X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Without the ESC_MSB flag, letters beyond ASCII stay as UTF-8: "Ł" is not turned into
    // "\C5\81".
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    // data points into the BIO's own memory and has no closing zero, so the text is copied by
    // length while bio still lives.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // One line, whatever the certificate holds.
    QString text = QString::fromUtf8(data, int(n));
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    return text;
}

// An absent or unreadable time gives an invalid QDateTime, which the callers test for. struct tm
// counts years from 1900 and months from 0: 125 and 0 are January 2025.
QDateTime Time(const ASN1_TIME* t)
{
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec),
                     Qt::UTC);
}

int Index()
{
    // One slot number serves the whole process, registered at the first call. OpenSSL runs the
    // callback when a context is freed, which ends that context's share in the TPeerCheck; for a
    // context without one, ptr is null and the delete does nothing.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<TPeerCheck>*>(ptr);
        });
    return index;
}

// OpenSSL calls this for each certificate of the chain that passes and for each error, so it may
// run several times in one handshake. Returning 1 lets verification go on, 0 ends it.
int Verify(int ok, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* holder = ssl ? static_cast<std::shared_ptr<TPeerCheck>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), Index()))
                       : nullptr;
    // A context without a check keeps OpenSSL's own verdict.
    if (!holder || !*holder)
        return ok;
    TPeerCheck& check = **holder;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf && X509_STORE_CTX_get_error_depth(store) == 0 && check.PeerCert.isEmpty())
        check.PeerCert = Der(leaf);
    if (ok)
        return 1;
    const int error = X509_STORE_CTX_get_error(store);
    // The chain is walked from the issuer's end, so an error at depth 1, say, arrives before depth
    // 0 was seen; the server's certificate is kept here for that case.
    if (leaf && check.PeerCert.isEmpty())
        check.PeerCert = Der(leaf);
    // The pin stands in for a missing authority only: an expired certificate is refused even when
    // its key matches. The key compared is the server's own, at whatever depth the error arose.
    if (!check.PinDigest.isEmpty() && BrakZaufanegoWystawcy(error)) {
        if (leaf && KeyDigest(leaf) == check.PinDigest) {
            // The error would otherwise remain as the connection's verify result, and a client
            // that reads it would still refuse.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        check.PinMismatch = true;
    }
    // The first error is kept, also across handshakes that share this check.
    if (check.VerifyError == 0)
        check.VerifyError = error;
    return 0;
}

}  // namespace

// Verify lets a matching pin override exactly these errors, so a code added here widens what a pin
// can excuse. UNABLE_TO_VERIFY_LEAF_SIGNATURE belongs here because it means that the issuer's key
// is not at hand, not that the signature is wrong.
bool BrakZaufanegoWystawcy(long e)
{
    return e == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || e == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
           || e == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || e == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
           || e == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || e == X509_V_ERR_CERT_UNTRUSTED;
}

bool InstallPeerCheck(void* sslContext, const std::shared_ptr<TPeerCheck>& check)
{
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    const int index = Index();
    if (index < 0)
        return false;
    // The slot holds a plain pointer, so the shared_ptr itself goes on the heap. Once set, it
    // belongs to the context; only a failed set deletes it here. Call this once per context:
    // setting the slot again would not delete the earlier holder.
    auto* holder = new std::shared_ptr<TPeerCheck>(check);
    if (!SSL_CTX_set_ex_data(ctx, index, holder)) {
        delete holder;
        return false;
    }
    // The mode the client chose (peer verification) stays; only the callback is ours.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), Verify);
    return true;
}

QString PinKlucza(const QByteArray& der)
{
    const X509Ptr x = FromDer(der);
    if (!x)
        return {};
    const QByteArray digest = KeyDigest(x.get());
    // The 32 bytes of the digest become 44 characters, so a pin is 52 long with its prefix.
    return digest.isEmpty() ? QString() : QStringLiteral("sha256//") + QString::fromLatin1(digest.toBase64());
}

bool PinPoprawny(const QString& pin)
{
    if (!pin.startsWith(QLatin1String("sha256//")))
        return false;
    // The prefix takes 8 characters.
    const QByteArray b64 = pin.mid(8).toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    // 32 bytes in base64 are 43 characters and one "=", so the length test holds the pin to the
    // padded form.
    return decoded && decoded.decoded.size() == 32 && b64.size() == 44;
}

std::optional<TCertyfikat> OpiszCertyfikat(const QByteArray& der, const QString& host, const QDateTime& now)
{
    const X509Ptr x = FromDer(der);
    if (!x)
        return std::nullopt;
    TCertyfikat c;
    c.Podmiot = Name(X509_get_subject_name(x.get()));
    c.Wystawca = Name(X509_get_issuer_name(x.get()));
    c.WaznyOd = Time(X509_get0_notBefore(x.get()));
    c.WaznyDo = Time(X509_get0_notAfter(x.get()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(x.get(), EVP_sha256(), md, &len))
        c.Odcisk = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(len)).toHex(':').toUpper());
    c.Pin = PinKlucza(der);
    const QByteArray h = host.toUtf8();
    unsigned char ip[16];
    const bool literal = inet_pton(AF_INET, h.constData(), ip) == 1 || inet_pton(AF_INET6, h.constData(), ip) == 1;
    if (!literal)
        c.NazwaPasuje = X509_check_host(x.get(), h.constData(), size_t(h.size()), 0, nullptr) == 1;
    else
        c.NazwaPasuje = X509_check_ip_asc(x.get(), h.constData(), 0) == 1;
    // Both ends of the validity count as within it; a date that could not be read makes this
    // false.
    c.Aktualny = c.WaznyOd.isValid() && c.WaznyDo.isValid() && now >= c.WaznyOd && now <= c.WaznyDo;
    // Only the names are compared; the signature is not checked against the certificate's own key.
    c.SamPodpisany = X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())) == 0;
    return c;
}

// The first problem found is returned, and the order matters: the key can be compared only once
// both parts are there, and the dates are looked at last.
QString ProblemCertyfikatuKlienta(const QString& path, const QString& passphrase, const QDateTime& now)
{
    // A regular file of at most 1 MiB, opened without waiting: a FIFO at the name must not hang the window.
    QByteArray bytes;
    if (path.isEmpty() || ReadLocalFile(path, 1024 * 1024, false, bytes) != LocalFileRead::Read)
        return QStringLiteral("nie można odczytać pliku certyfikatu klienta %1").arg(path);
    const QByteArray pass = passphrase.toUtf8();
    X509Ptr cert;
    KeyPtr key;
    // The file's name alone decides; under any other ending the content is read as PEM.
    const bool p12 = path.endsWith(QLatin1String(".p12"), Qt::CaseInsensitive)
                     || path.endsWith(QLatin1String(".pfx"), Qt::CaseInsensitive);
    // Errors left by earlier calls must not be mistaken below for the reason this file's key
    // failed to load.
    ERR_clear_error();
    if (p12) {
        BioPtr bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        std::unique_ptr<PKCS12, P12Free> p(d2i_PKCS12_bio(bio.get(), nullptr));
        if (!p)
            return QStringLiteral("plik %1 nie jest certyfikatem PKCS#12").arg(path);
        // The MAC shows a wrong passphrase before anything is unpacked. PKCS#12 tells an empty
        // passphrase from none at all, so an empty one is tried both ways.
        if (!PKCS12_verify_mac(p.get(), pass.constData(), int(pass.size()))
            && !(pass.isEmpty() && PKCS12_verify_mac(p.get(), nullptr, 0)))
            return QStringLiteral("złe hasło certyfikatu klienta");
        X509* c = nullptr;
        EVP_PKEY* k = nullptr;
        if (!PKCS12_parse(p.get(), pass.constData(), &k, &c, nullptr)) {
            ERR_clear_error();
            return QStringLiteral("złe hasło certyfikatu klienta");
        }
        // Either may still be null when the file lacks that part; the tests after both branches
        // report it.
        cert.reset(c);
        key.reset(k);
    } else {
        BioPtr bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            return QStringLiteral("w pliku %1 nie ma certyfikatu PEM").arg(path);
        // A fresh BIO starts again at the top: the first one has moved past the certificate, and a
        // key standing before it would be missed.
        BioPtr keys(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
        // With no callback given, the last argument is taken as the passphrase. It is not null
        // even when empty, which keeps OpenSSL from asking at the terminal.
        key.reset(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, const_cast<char*>(pass.constData())));
        if (!key) {
            // Taken before the queue is cleared, as the reason is needed below.
            const unsigned long e = ERR_peek_last_error();
            ERR_clear_error();
            if (!bytes.contains("PRIVATE KEY"))
                return QStringLiteral("w pliku %1 nie ma klucza prywatnego").arg(path);
            // The word stands in both forms of encrypted key, "BEGIN ENCRYPTED PRIVATE KEY" and
            // "Proc-Type: 4,ENCRYPTED". A key without it that does not load counts as unreadable,
            // unless decryption itself failed.
            if (bytes.contains("ENCRYPTED") || ERR_GET_REASON(e) == EVP_R_BAD_DECRYPT)
                return QStringLiteral("złe hasło certyfikatu klienta");
            return QStringLiteral("klucza prywatnego w pliku %1 nie można odczytać").arg(path);
        }
    }
    ERR_clear_error();
    if (!cert)
        return QStringLiteral("w pliku %1 nie ma certyfikatu").arg(path);
    if (!key)
        return QStringLiteral("w pliku %1 nie ma klucza prywatnego").arg(path);
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return QStringLiteral("klucz prywatny w pliku %1 nie należy do certyfikatu").arg(path);
    }
    const QDateTime from = Time(X509_get0_notBefore(cert.get()));
    const QDateTime to = Time(X509_get0_notAfter(cert.get()));
    // A date that could not be read is passed over here, unlike in OpiszCertyfikat. The comparison
    // is between moments; local time is only for the message.
    if (to.isValid() && now > to)
        return QStringLiteral("certyfikat klienta wygasł %1").arg(to.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    if (from.isValid() && now < from)
        return QStringLiteral("certyfikat klienta jest ważny dopiero od %1")
            .arg(from.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    return {};
}
