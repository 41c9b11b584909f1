#include "UrlText.h"


#include <algorithm>

namespace {

bool IsDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Whether `a` is a host with an optional port: a bracketed IPv6 literal or a name without
// the characters that delimit URL parts, then ":" and up to five digits.
bool LooksLikeHostPort(QStringView a)
{
    qsizetype i = 0;
    if (a.startsWith(QLatin1Char('['))) {
        i = a.indexOf(QLatin1Char(']'));
        if (i < 0)
            return false;
        // An IPv6 literal (and its zone): no '@', no second bracket, no blank.
        for (QChar c : a.mid(1, i - 1))
            if (c.unicode() <= 0x20 || c == QLatin1Char('@') || c == QLatin1Char('['))
                return false;
        ++i;
    } else {
        while (i < a.size() && a[i] != QLatin1Char(':')) {
            const QChar c = a[i];
            if (c.unicode() <= 0x20 || c == QLatin1Char('@') || c == QLatin1Char('[') || c == QLatin1Char(']')
                || c == QLatin1Char('\\'))
                return false;
            ++i;
        }
        if (i == 0)
            return false;
    }
    if (i == a.size())
        return true;
    if (a[i] != QLatin1Char(':'))
        return false;
    const QStringView port = a.mid(i + 1);
    return port.size() <= 5 && std::all_of(port.begin(), port.end(), IsDigit);
}

qsizetype AuthorityEnd(const QString& url, qsizetype from)
{
    qsizetype end = url.size();
    for (QChar c : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = url.indexOf(c, from);
        if (at >= 0)
            end = std::min(end, at);
    }
    return end;
}

// Index of the '@' that ends the user-info part, or -1.
qsizetype UserInfoEnd(const QString& url, qsizetype start)
{
    const qsizetype authEnd = AuthorityEnd(url, start);
    const QStringView authority = QStringView(url).mid(start, authEnd - start);
    if (!authority.contains(QLatin1Char('@')) && LooksLikeHostPort(authority))
        return -1;
    // The address is not plain host[:port]: look for the '@' after which one follows.
    qsizetype last = -1;
    for (qsizetype at = url.indexOf(QLatin1Char('@'), start); at >= 0; at = url.indexOf(QLatin1Char('@'), at + 1)) {
        const qsizetype end = AuthorityEnd(url, at + 1);
        if (LooksLikeHostPort(QStringView(url).mid(at + 1, end - at - 1)))
            return at;
        last = at;
    }
    return last;
}

QString Decoded(const QString& s)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(s.toUtf8()));
}

// A character that ends a line wherever a text is shown: CR, LF, VT, FF, NEL and the Unicode line
// and paragraph separators.
bool IsLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// C0 and C1 control characters and DEL.
bool IsControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// What of a part of an address would take the download elsewhere, first as it stands in the text.
enum class TFault { None, At, Hash, Question, Blank, LineBreak, Control };

struct TFaultAt {
    TFault fault = TFault::None;
    QChar c;
};

TFaultAt FirstFault(const QString& s)
{
    for (QChar c : s) {
        if (c == QLatin1Char('@'))
            return {TFault::At, c};
        if (c == QLatin1Char('#'))
            return {TFault::Hash, c};
        if (c == QLatin1Char('?'))
            return {TFault::Question, c};
        if (IsLineBreak(c))
            return {TFault::LineBreak, c};
        if (IsControl(c))
            return {TFault::Control, c};
        if (c.isSpace())
            return {TFault::Blank, c};
    }
    return {};
}

QString Quoted(QChar c)
{
    return QStringLiteral("znaku „") + c + QStringLiteral("”");
}

}  // namespace

QByteArray WireBytes(const QByteArray& url)
{
    QByteArray out;
    out.reserve(url.size());
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : url) {
        const auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7F) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

TUrlParts SplitUrl(const QString& url)
{
    TUrlParts p;
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    const qsizetype at = UserInfoEnd(url, start);
    if (at < 0) {
        p.Shown = url;
        p.Wire = WireBytes(url.toUtf8());
        return p;
    }
    p.HasUserInfo = true;
    const QString info = url.mid(start, at - start);
    const qsizetype colon = info.indexOf(QLatin1Char(':'));
    const QString user = colon < 0 ? info : info.left(colon);
    const QString pass = colon < 0 ? QString() : info.mid(colon + 1);
    p.User = Decoded(user);
    p.Pass = Decoded(pass);
    p.Shown = url.left(start) + QStringLiteral("***") + url.mid(at);
    p.Wire = WireBytes((url.left(start) + url.mid(at + 1)).toUtf8());
    // Pieces too short to tell from ordinary words are left alone: the client never sees
    // them anyway, as the address goes out without its user-info part.
    for (const QString& s : {info, user, pass, p.User, p.Pass})
        if (s.size() >= 3 && !p.Secrets.contains(s))
            p.Secrets << s;
    std::sort(p.Secrets.begin(), p.Secrets.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return p;
}

QString ErrorText(const TUrlParts& url, const QString& message)
{
    QString msg = message;
    for (const QString& s : url.Secrets)
        msg.replace(s, QStringLiteral("***"));
    msg.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("Błąd: ") + url.Shown + QStringLiteral(" -> ") + msg.trimmed();
}

QString AddressFault(const QString& ip)
{
    const QString what = QStringLiteral("Adres IP serwera nie może zawierać ");
    const TFaultAt f = FirstFault(ip);
    switch (f.fault) {
    case TFault::None:
        return QString();
    case TFault::At:
        return what + Quoted(f.c) + QStringLiteral(": login i hasło wpisz w polach „Login” i „Hasło”.");
    case TFault::Hash:
    case TFault::Question:
        return what + Quoted(f.c) + u'.';
    case TFault::Blank:
        return what + QStringLiteral("spacji.");
    case TFault::LineBreak:
        return what + QStringLiteral("końca wiersza.");
    case TFault::Control:
        return what + QStringLiteral("znaków sterujących.");
    }
    return QString();
}

QString PathFault(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("Ścieżka zdalna musi zaczynać się od znaku „/”.");
    const QString what = QStringLiteral("Ścieżka zdalna nie może zawierać ");
    const TFaultAt f = FirstFault(path);
    switch (f.fault) {
    case TFault::None:
        return QString();
    case TFault::At:
    case TFault::Hash:
    case TFault::Question:
        // Where the folder's name has one, it goes percent-encoded.
        return what + Quoted(f.c) + QStringLiteral(" (wpisz go jako %") +
               QString::number(f.c.unicode(), 16).toUpper() + QStringLiteral(").");
    case TFault::Blank:
        return what + (f.c == QLatin1Char(' ') ? QStringLiteral("spacji (wpisz ją jako %20).") : QStringLiteral("spacji."));
    case TFault::LineBreak:
        return what + QStringLiteral("końca wiersza.");
    case TFault::Control:
        return what + QStringLiteral("znaków sterujących.");
    }
    return QString();
}

QString Printable(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (!IsLineBreak(c) && !IsControl(c)) {
            out += c;
            continue;
        }
        for (char b : QString(c).toUtf8())
            out += QStringLiteral("%%1").arg(static_cast<unsigned char>(b), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}
