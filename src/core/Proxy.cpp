#include "Proxy.h"

#include "Error.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

TTrybProxy TrybProxy(const QString& value)
{
    const QString v = value.trimmed();
    if (v == QLatin1String("1"))
        return TTrybProxy::Systemowy;
    if (v == QLatin1String("2"))
        return TTrybProxy::Adres;
    return TTrybProxy::Brak;
}

QString AdresProxy(const QString& typed)
{
    const QString t = typed.trimmed();
    if (t.isEmpty() || t.contains(QLatin1String("://")))
        return t;
    return QStringLiteral("http://") + t;
}

QString BladAdresuProxy(const QString& typed)
{
    const QString t = typed.trimmed();
    if (t.isEmpty())
        return QStringLiteral("Podaj adres proxy (http://host:port).");
    for (const QChar c : t)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return QStringLiteral("Adres proxy nie może zawierać spacji ani znaków sterujących.");
    const QString a = AdresProxy(t);
    if (!a.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return QStringLiteral("Adres proxy musi mieć postać http://host:port.");
    const QUrl u(a, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty())
        return QStringLiteral("Adres proxy musi mieć postać http://host:port.");
    return QString();
}

bool BezProxy(const QString& host, const QString& noProxy)
{
    QString h = host.toLower();
    if (h.startsWith(u'[') && h.endsWith(u']'))
        h = h.mid(1, h.size() - 2);
    if (h.endsWith(u'.'))
        h.chop(1);
    const QStringList entries = noProxy.toLower().split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (QString e : entries) {
        if (e == QLatin1String("*"))
            return true;
        if (e.startsWith(u'[')) {
            e = e.mid(1, e.indexOf(u']') - 1);
        } else if (e.count(u':') == 1) {
            e = e.left(e.indexOf(u':'));  // a port: every port of the host
        }
        while (e.startsWith(u'.') || e.startsWith(QLatin1String("*.")))
            e = e.mid(e.startsWith(u'.') ? 1 : 2);
        if (e.endsWith(u'.'))
            e.chop(1);
        if (e.isEmpty())
            continue;
        if (h == e || h.endsWith(u'.' + e))
            return true;
    }
    return false;
}

QString ProxyZSrodowiska(const QString& url, const std::function<QString(const char*)>& env)
{
    const QString host = QUrl(url).host();
    QString noProxy = env("no_proxy");
    if (noProxy.isEmpty())
        noProxy = env("NO_PROXY");
    if (BezProxy(host, noProxy))
        return QString();
    QString proxy;
    if (url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        proxy = env("https_proxy");
        if (proxy.isEmpty())
            proxy = env("HTTPS_PROXY");
    } else {
        proxy = env("http_proxy");
    }
    if (proxy.isEmpty())
        proxy = env("all_proxy");
    if (proxy.isEmpty())
        proxy = env("ALL_PROXY");
    return AdresProxy(proxy);
}

TUstawieniaProxy WczytajProxy(const std::function<QString(const QString& key)>& read,
                              const std::function<QString(const QString& scrambled)>& deszyfruj)
{
    TUstawieniaProxy u;
    u.tryb = TrybProxy(read(QStringLiteral("Proxy")));
    if (u.tryb != TTrybProxy::Adres)
        return u;
    u.adres = AdresProxy(read(QStringLiteral("ProxyAdres")));
    u.login = read(QStringLiteral("ProxyLogin"));
    const QString scrambled = read(QStringLiteral("ProxyHaslo"));
    if (!scrambled.isEmpty()) {
        try {
            u.haslo = deszyfruj(scrambled);
        } catch (const TError&) {
            u.haslo.clear();
        }
    }
    return u;
}

QString UstawProxy(TFetchRequest& request, const TUstawieniaProxy& u, const std::function<QString(const char*)>& env)
{
    request.Proxy.clear();
    request.ProxyUser.clear();
    request.ProxyPass.clear();
    if (u.tryb == TTrybProxy::Systemowy) {
        request.Proxy = ProxyZSrodowiska(request.Url, env);
    } else if (u.tryb == TTrybProxy::Adres) {
        if (const QString blad = BladAdresuProxy(u.adres); !blad.isEmpty())
            return blad;
        request.Proxy = u.adres;
        request.ProxyUser = u.login;
        request.ProxyPass = u.haslo;
    }
    return QString();
}
