/*
 * Makes the system's trusted authorities and an optional extra PEM file usable by a TLS client, as
 * a file name, as one bundle in memory or as an OpenSSL store. The extra file comes in already
 * read, so the caller looks at CaFileError before passing its bytes on. Stores are cached by the
 * extra file's path. BeginBatch frees those whose Used mark is still clear, and Store sets the
 * mark again, so BeginBatch must precede a batch's Store calls. Install gives a context its own
 * reference, so a store the cache drops lives on while a context uses it.
 */
#include "CaStore.h"

#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

QString CaFileError(const QString& path, const TFileRead& read, int boundSeconds)
{
    switch (read.Result) {
    case TFileRead::Outcome::Read:
        return QString();
    case TFileRead::Outcome::TimedOut:
        return QStringLiteral("Cannot read the CA file %1: no answer within %2 s").arg(path).arg(boundSeconds);
    case TFileRead::Outcome::Cancelled:
        return QStringLiteral("Interrupted: the program is closing");
    case TFileRead::Outcome::Missing:
        return QStringLiteral("Cannot read the CA file %1").arg(path);
    case TFileRead::Outcome::Failed:
        break;
    }
    // Only Failed gets here. Both values go in by one call, so a "%2" within the path stays plain
    // text.
    return QStringLiteral("Cannot read the CA file %1: %2").arg(path, read.Why);
}

TCaBundle LoadCaBundle(const QString& extraPath, const TFileRead& extra, const QString& systemFile,
                       const QString& systemDir)
{
    const QByteArray& extraPem = extra.Bytes;
    // The marker is only searched for, nothing is parsed: a file in DER is refused here, a damaged
    // PEM block is not.
    if (!extraPem.contains("-----BEGIN CERTIFICATE-----"))
        return {{}, {}, QStringLiteral("No certificate in the CA file %1").arg(extraPath)};
    if (!systemDir.isEmpty())
        return {QFile::encodeName(extraPath), {}, {}};

    // A system bundle that is not named or does not open leaves this empty, and the result then
    // holds the extra file alone.
    QByteArray pem;
    if (!systemFile.isEmpty()) {
        QFile system(systemFile);
        if (system.open(QIODevice::ReadOnly))
            pem = system.readAll();
    }
    // Without the line break, the END line of the system's last certificate would run into the
    // BEGIN line of the first extra one, and a PEM reader would not find that one.
    if (!pem.isEmpty() && !pem.endsWith('\n'))
        pem += '\n';
    pem += extraPem;
    return {{}, pem, {}};
}

namespace {

// The class carries stores as void*, which keeps OpenSSL's types out of its header.
X509_STORE* AsStore(void* p)
{
    return static_cast<X509_STORE*>(p);
}

}  // namespace

TCaStore::TCaStore(QString systemFile, QString systemDir)
    : systemFile_(std::move(systemFile)), systemDir_(std::move(systemDir))
{
}

TCaStore::~TCaStore()
{
    for (auto& [path, entry] : stores_)
        X509_STORE_free(AsStore(entry.Store));
}

bool TCaStore::Usable()
{
    // The client must run on the very library whose functions build the store: same
    // name, same major version (an SSL_CTX of another one would be misread).
    static const bool usable = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!info || !info->ssl_version)
            return false;
        // With major version 3 this is "OpenSSL/3."; the dot keeps a version 30 from passing for
        // 3.
        const QByteArray expected = "OpenSSL/" + QByteArray::number(OPENSSL_VERSION_MAJOR) + '.';
        // The top four bits of the version number are the major version, as in 0x30000020 >> 28 ==
        // 3. This asks the library loaded at run time, where the macro comes from the headers.
        return QByteArray(info->ssl_version).startsWith(expected)
               && OpenSSL_version_num() >> 28 == OPENSSL_VERSION_MAJOR;
    }();
    return usable;
}

// A store used in batch 1 passes the start of batch 2 with its mark cleared; if batch 2 does not
// ask for it, the start of batch 3 frees it.
void TCaStore::BeginBatch()
{
    for (auto it = stores_.begin(); it != stores_.end();) {
        if (!it->second.Used) {
            X509_STORE_free(AsStore(it->second.Store));
            it = stores_.erase(it);
        } else {
            it->second.Used = false;
            ++it;
        }
    }
}

// The cache keeps ownership of the returned store: the caller must not free it, and without a
// reference of its own may use it only until the entry is dropped or replaced.
void* TCaStore::Store(const QString& extraPath, const TFileRead& extra, QString* error)
{
    // These fixed values stand for "no extra file", so the entry under the empty path never counts
    // as changed.
    qint64 size = -1;
    qint64 modified = 0;
    if (!extraPath.isEmpty()) {
        size = extra.Size;
        modified = extra.ModifiedNs;
    }
    auto it = stores_.find(extraPath);
    if (it != stores_.end() && (it->second.Size != size || it->second.ModifiedNs != modified)) {
        // The file changed: what was verified against the old one no longer counts.
        X509_STORE_free(AsStore(it->second.Store));
        stores_.erase(it);
        it = stores_.end();
        ++generation_;
    }
    if (it == stores_.end()) {
        // A failed build leaves no entry behind, so the next call for the path tries again.
        void* store = Build(extraPath, extra.Bytes, error);
        if (!store)
            return nullptr;
        it = stores_.emplace(extraPath, Entry{store, size, modified, false}).first;
    }
    it->second.Used = true;
    return it->second.Store;
}

// The caller owns the result. The system's sources may fail to load without an error, but an extra
// file must yield at least one certificate.
void* TCaStore::Build(const QString& extraPath, const QByteArray& extraPem, QString* error) const
{
    if (!extraPath.isEmpty() && !extraPem.contains("-----BEGIN CERTIFICATE-----")) {
        *error = QStringLiteral("No certificate in the CA file %1").arg(extraPath);
        return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        *error = QStringLiteral("Cannot make a certificate store");
        return nullptr;
    }
    // As the client sets up its own store: the system's bundle and directory, the trusted
    // certificates tried first, and a chain may end at any trusted certificate.
    if (!systemFile_.isEmpty() && QFileInfo::exists(systemFile_))
        X509_STORE_load_file(store, QFile::encodeName(systemFile_).constData());
    // A directory is only registered here; OpenSSL looks up authorities in it by the hash of their
    // name during verification.
    if (!systemDir_.isEmpty() && QFileInfo(systemDir_).isDir())
        X509_STORE_load_path(store, QFile::encodeName(systemDir_).constData());
    if (!extraPem.isEmpty()) {
        int added = 0;
        if (BIO* bio = BIO_new_mem_buf(extraPem.constData(), int(extraPem.size()))) {
            // Ends at the end of the data or at the first certificate that does not parse; those
            // added before it stay.
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                // The store takes its own reference, so ours is freed whether or not the add
                // succeeded. A certificate the store already holds counts as added.
                added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
                X509_free(cert);
            }
            BIO_free(bio);
        }
        ERR_clear_error();  // the end of the file reads as an error
        if (added == 0) {
            X509_STORE_free(store);
            *error = QStringLiteral("No certificate in the CA file %1").arg(extraPath);
            return nullptr;
        }
    }
    // The system's files may have left errors too. The queue belongs to the thread, and a later
    // TLS call on it could take them for its own.
    ERR_clear_error();
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

bool TCaStore::Install(void* sslContext, void* store)
{
    if (!sslContext || !store)
        return false;
    // Takes a new reference, leaving the cache's untouched. The call returns nothing, so the
    // context is asked below which store it holds.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), AsStore(store));
    return SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)) == AsStore(store);
}
