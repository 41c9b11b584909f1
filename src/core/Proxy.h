#pragma once

#include "Fetch.h"

#include <QString>

#include <functional>

// The proxy setting (config.ini section "0"): Proxy 0 none (also any other value), 1 the
// environment's, 2 ProxyAdres with ProxyLogin and ProxyHaslo (scrambled).
enum class TTrybProxy { Brak = 0, Systemowy = 1, Adres = 2 };

TTrybProxy TrybProxy(const QString& value);

// An address as typed ("host:port" or "http://host:port") as the client takes it; empty stays
// empty.
QString AdresProxy(const QString& typed);

// Why a typed proxy address cannot be used (Polish, one sentence), empty when it can: only
// http proxies, a host, no blanks or line breaks.
QString BladAdresuProxy(const QString& typed);

// The proxy the environment names for this address, as desktop sessions and curl read it:
// https_proxy (or HTTPS_PROXY) for https, http_proxy for http (not HTTP_PROXY, which a web
// server's CGI may set from a request), then all_proxy / ALL_PROXY; none when no_proxy
// (or NO_PROXY) names the host ("*", the host, or a domain it ends in). env reads a variable.
QString ProxyZSrodowiska(const QString& url, const std::function<QString(const char*)>& env);

// Whether a no_proxy list names this host.
bool BezProxy(const QString& host, const QString& noProxy);

// The proxy setting as a download takes it: read once (a cycle's, the connection test's).
struct TUstawieniaProxy {
    TTrybProxy tryb = TTrybProxy::Brak;
    QString adres;  // as the client takes it
    QString login;
    QString haslo;  // in clear; empty when the stored one cannot be unscrambled (the proxy then refuses
                    // the login, and its error line says so)
};
// read: a key of section "0" (empty when absent); deszyfruj: a scrambled password in clear (may throw).
TUstawieniaProxy WczytajProxy(const std::function<QString(const QString& key)>& read,
                              const std::function<QString(const QString& scrambled)>& deszyfruj);

// The request's proxy for its Url by the setting (env: the environment's variables). The reason
// (Polish, one sentence) when the setting's address cannot be used: the request then goes nowhere,
// never around a proxy that may be required.
QString UstawProxy(TFetchRequest& request, const TUstawieniaProxy& u, const std::function<QString(const char*)>& env);
