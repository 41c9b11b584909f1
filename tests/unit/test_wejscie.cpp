// What the user types into an address (the server's IP, the remote folder) before it goes into a
// download address, and how an address shows in a text: without credentials, on one line.

#include "UrlText.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString kAt = QString::fromUtf8("Adres IP serwera nie może zawierać znaku „@”: login i hasło wpisz w polach „Login” i „Hasło”.");

}  // namespace

TEST(Wejscie, AddressFaultNamesWhatWouldTakeTheDownloadElsewhere)
{
    struct Case {
        QString ip;
        QString fault;  // empty: taken
    } cases[] = {
        {"192.0.2.1", ""},
        {"192.0.2.1:8080", ""},
        {"[2001:db8::1]:8443", ""},
        {"serwer.example.com", ""},
        {"serwer.example.com/velkor", ""},  // a path goes on after the host, as it always could
        {QString::fromUtf8("zażółć.example"), ""},
        {"jan:Tajne@192.0.2.1", kAt},
        {"192.0.2.1@evil.example", kAt},
        {"@", kAt},
        {"192.0.2.1#x", QString::fromUtf8("Adres IP serwera nie może zawierać znaku „#”.")},
        {"192.0.2.1?x=1", QString::fromUtf8("Adres IP serwera nie może zawierać znaku „?”.")},
        {"192.0.2.1 evil", QString::fromUtf8("Adres IP serwera nie może zawierać spacji.")},
        {" 192.0.2.1", QString::fromUtf8("Adres IP serwera nie może zawierać spacji.")},
        {QString::fromUtf8("192.0.2.1\u00A0"), QString::fromUtf8("Adres IP serwera nie może zawierać spacji.")},
        {"192.0.2.1\r\nforged", QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"192.0.2.1\n", QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"192.0.2.1\r", QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {QString::fromUtf8("192.0.2.1\u2028x"), QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {QString::fromUtf8("192.0.2.1\u0085x"), QString::fromUtf8("Adres IP serwera nie może zawierać końca wiersza.")},
        {"192.0.2.1\tx", QString::fromUtf8("Adres IP serwera nie może zawierać znaków sterujących.")},
        {QString("192.0.2.1") + QChar(0) + "x", QString::fromUtf8("Adres IP serwera nie może zawierać znaków sterujących.")},
        {"192.0.2.1\x7F", QString::fromUtf8("Adres IP serwera nie może zawierać znaków sterujących.")},
        // The first that stands in the text is named.
        {"a#b@c", QString::fromUtf8("Adres IP serwera nie może zawierać znaku „#”.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip.toStdString());
        EXPECT_EQ(AddressFault(c.ip), c.fault);
    }
}

TEST(Wejscie, PathFaultWantsAFolderFromTheRootAndNamesWhatWouldTakeTheDownloadElsewhere)
{
    const QString root = QString::fromUtf8("Ścieżka zdalna musi zaczynać się od znaku „/”.");
    struct Case {
        QString path;
        QString fault;  // empty: taken
    } cases[] = {
        {"/velkor-monit-log/", ""},
        {"/", ""},
        {"/logi/", ""},
        {"/lo%20gi/", ""},  // percent-encoded: as it stands
        {"//logi/", ""},
        {QString::fromUtf8("/dzienniki/źródło/"), ""},
        {"", root},
        {"logi/", root},
        {".evil.example/", root},   // would join the host
        {":8080/", root},
        {"@evil.example/", root},
        {"/lo gi/", QString::fromUtf8("Ścieżka zdalna nie może zawierać spacji (wpisz ją jako %20).")},
        {"/logi#/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „#” (wpisz go jako %23).")},
        {"/logi?/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „?” (wpisz go jako %3F).")},
        {"/@evil.example/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaku „@” (wpisz go jako %40).")},
        {"/logi/\r\n", QString::fromUtf8("Ścieżka zdalna nie może zawierać końca wiersza.")},
        {"/logi/\nforged", QString::fromUtf8("Ścieżka zdalna nie może zawierać końca wiersza.")},
        {QString::fromUtf8("/logi/\u2029"), QString::fromUtf8("Ścieżka zdalna nie może zawierać końca wiersza.")},
        {"/lo\tgi/", QString::fromUtf8("Ścieżka zdalna nie może zawierać znaków sterujących.")},
        {QString::fromUtf8("/lo\u3000gi/"), QString::fromUtf8("Ścieżka zdalna nie może zawierać spacji.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(PathFault(c.path), c.fault);
    }
}

TEST(Wejscie, PrintableKeepsATextOnOneLine)
{
    struct Case {
        QString text;
        QString printable;
    } cases[] = {
        {"http://192.0.2.1/logi/monit_log.txt", "http://192.0.2.1/logi/monit_log.txt"},
        {"a b#c?d@e", "a b#c?d@e"},
        {QString::fromUtf8("zażółć"), QString::fromUtf8("zażółć")},
        {"a\r\nb", "a%0D%0Ab"},
        {"a\tb\x7F", "a%09b%7F"},
        {QString::fromUtf8("a\u0085b\u2028c\u2029"), "a%C2%85b%E2%80%A8c%E2%80%A9"},
        {QString("a") + QChar(0), "a%00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(Printable(c.text), c.printable);
    }
}

// An address with credentials in it, as error texts show it.
TEST(Wejscie, ErrorTextsShowTheAddressWithoutItsCredentials)
{
    struct Case {
        QString url;
        QString text;  // ErrorText(SplitUrl(url), "No answer")
    } cases[] = {
        {"http://192.0.2.1/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Błąd: http://192.0.2.1/velkor-monit-log/monit_log.txt -> No answer")},
        {"http://jan:Tajne-Haslo-77@192.0.2.1/velkor-monit-log/monit_log.txt",
         QString::fromUtf8("Błąd: http://***@192.0.2.1/velkor-monit-log/monit_log.txt -> No answer")},
        {"https://jan:Tajne%23Has%C5%82o@192.0.2.1:8443/logi/monit_log.txt",
         QString::fromUtf8("Błąd: https://***@192.0.2.1:8443/logi/monit_log.txt -> No answer")},
        {"http://192.0.2.1@jan:Tajne-Haslo-77@192.0.2.9/monit_log.txt",
         QString::fromUtf8("Błąd: http://***@192.0.2.9/monit_log.txt -> No answer")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(ErrorText(SplitUrl(c.url), QStringLiteral("No answer")), c.text);
    }
}

// Found by fuzz_url: a bracket after the first '@' is no IPv6 literal when it holds another '@':
// the user-info ends at the last '@', as the client reads it, and none of it is sent.
TEST(Wejscie, UserInfoEndsWhereTheClientEndsIt)
{
    const struct {
        QString url;
        QByteArray wire;
    } cases[] = {
        {"http://ret%40x@[::1ret%40x@[::1]:8080/monit_l//[::1]/x", "http://[::1]:8080/monit_l//[::1]/x"},
        {"http://a@[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const TUrlParts p = SplitUrl(c.url);
        EXPECT_EQ(p.Wire, c.wire);
        EXPECT_FALSE(p.Shown.contains("ret")) << p.Shown.toStdString();
    }
}
