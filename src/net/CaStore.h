#pragma once

#include "FileRead.h"

#include <QByteArray>
#include <QString>

#include <map>

// The system's trusted authorities plus extra ones from a PEM file. The client's CA file
// option replaces its default bundle file, so:
//  - where the client also has the system's hashed CA directory, the extra file is named as
//    the CA file and the directory stays: both are trusted, and the directory is only read
//    for the authorities a handshake needs;
//  - elsewhere the system's bundle and the extra file go in together, as one bundle in memory.
// This is the way for a client whose TLS library is not the one TCaStore builds for.
struct TCaBundle {
    QByteArray File;  // the extra file, to name as the CA file, or
    QByteArray Pem;   // the combined bundle
    QString Error;    // why the extra file cannot be used; empty when one of the above is set
};

// extra: the extra file as read for this batch (a read that failed is the caller's error, see
// CaFileError); systemFile, systemDir: the client's defaults
// (either may be empty when it has none).
TCaBundle LoadCaBundle(const QString& extraPath, const TFileRead& extra, const QString& systemFile,
                       const QString& systemDir);

// Why a CA file read for a batch cannot be used (empty when it can); boundSeconds names the
// wait of one that did not answer in time.
QString CaFileError(const QString& path, const TFileRead& read, int boundSeconds);

// The trusted authorities as one certificate store of the TLS library, built once and handed
// to every connection, instead of every connection reading and parsing the system's bundle
// anew: the system's authorities (the client's default bundle and hashed directory), plus,
// for each extra CA file in use, that file's. A store for an extra file is built again when
// the file changes (path, size or time stamp); a store no batch asked for is let go. The
// extra files are read by the caller, within its bound (TBoundedRead): a file on a mount
// that hangs must not hold a batch.
//
// Only for a client built on OpenSSL (Usable); the stores are OpenSSL's X509_STORE.
class TCaStore {
public:
    TCaStore(QString systemFile, QString systemDir);
    ~TCaStore();
    TCaStore(const TCaStore&) = delete;
    TCaStore& operator=(const TCaStore&) = delete;

    // Whether the client's TLS library is the OpenSSL this program is built with.
    static bool Usable();

    // Starts a batch: stores that the last batch did not ask for go.
    void BeginBatch();
    // The store for connections of a download with this extra CA file (empty: the system's
    // only; `extra` is then not read), built if need be from the file as read for this batch
    // (a read that failed is the caller's error, see CaFileError); null with *error set when the
    // file cannot be used.
    void* Store(const QString& extraPath, const TFileRead& extra, QString* error);
    // Raised whenever a store that connections may have used was replaced: connections and
    // TLS sessions made before were verified against other authorities.
    quint64 Generation() const { return generation_; }

    // Hands a store to a new TLS context (the client's SSL_CTX); false when it did not take.
    static bool Install(void* sslContext, void* store);

private:
    struct Entry {
        void* Store = nullptr;
        qint64 Size = -1;
        qint64 ModifiedNs = 0;
        bool Used = false;
    };
    void* Build(const QString& extraPath, const QByteArray& extraPem, QString* error) const;

    QString systemFile_;
    QString systemDir_;
    std::map<QString, Entry> stores_;
    quint64 generation_ = 0;
};
