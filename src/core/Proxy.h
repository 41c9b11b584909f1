#pragma once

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
