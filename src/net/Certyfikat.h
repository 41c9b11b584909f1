#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

// What a server's certificate says, as the server editor shows it before the user trusts it.
struct TCertyfikat {
    QString Podmiot;             // subject, one line ("CN=alfa.local, O=…")
    QString Wystawca;            // issuer, one line
    QDateTime WaznyOd;           // validity, UTC
    QDateTime WaznyDo;
    QString Odcisk;              // SHA-256 of the certificate (DER), hex pairs joined by ':'
    QString Pin;                 // "sha256//<base64>": SHA-256 of its public key (SubjectPublicKeyInfo)
    bool NazwaPasuje = false;    // it names the host of the address (DNS name or IP address)
    bool Aktualny = false;       // now is within its validity
    bool SamPodpisany = false;   // its issuer is its subject
};

// The certificate in DER taken apart; std::nullopt when it does not parse. host: the address's
// host (a name, or an IP address, IPv6 without brackets); now: the moment its dates are held to.
std::optional<TCertyfikat> OpiszCertyfikat(const QByteArray& der, const QString& host, const QDateTime& now);

// "sha256//<base64>" of the public key of a certificate in DER; empty when it does not parse.
QString PinKlucza(const QByteArray& der);

// Whether a pin is of the form libcurl takes: "sha256//" and the base64 of 32 bytes.
bool PinPoprawny(const QString& pin);

// Why a client certificate cannot be used, in Polish (empty when it can): the file unreadable,
// neither PEM nor PKCS#12, the passphrase wrong, no private key or one that is not the
// certificate's, or its validity over or not yet begun (at now).
QString ProblemCertyfikatuKlienta(const QString& path, const QString& passphrase, const QDateTime& now);

// What one TLS connection's verification hands back to its download, and the pin it holds the
// server to. Shared between the download and every TLS context made for it, which may outlive it.
struct TPeerCheck {
    QByteArray PinDigest;      // SHA-256 of the trusted public key; empty: the authorities alone
    QByteArray PeerCert;       // DER of the server's certificate at the last handshake
    bool PinMismatch = false;  // a certificate no authority vouches for had another key
    long VerifyError = 0;      // the first verification error met (X509_V_ERR_*), 0: none
};

// Hooks the check into a new TLS context (OpenSSL's SSL_CTX, as the client hands it over):
// the server's certificate is kept, and where a pin is set, a certificate that only lacks a
// trusted authority is accepted when its key is the pinned one. Every other check stands
// (dates, the chain's signatures, the host name, libcurl's own pin check). False when it did
// not take.
bool InstallPeerCheck(void* sslContext, const std::shared_ptr<TPeerCheck>& check);

// Whether a verification error (X509_V_ERR_*) only says that no trusted authority vouches for
// the certificate: self-signed, or an issuer not known here.
bool BrakZaufanegoWystawcy(long verifyError);
