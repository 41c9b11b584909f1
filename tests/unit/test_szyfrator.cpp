#include "Error.h"
#include "Szyfrator.h"
#include "TestFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// A key of the installation form, fixed for the tests.
const QString kKey = QString::fromUtf16(u"\x01" "A\x02" "bc\x03" "De\x04" "fgh\x05" "ij\u00E9klmno");
}  // namespace

TEST(Szyfrator, TestKeyHasTheInstallationForm)
{
    EXPECT_TRUE(IsValidKey(kKey));
}

TEST(Szyfrator, RoundTrips)
{
    QString allUnits;
    for (int u = 0; u < 0x10000; u += 97)
        allUnits += QChar(char16_t(u));
    const QString texts[] = {
        "",
        "a",
        "haslo123",
        "a text that is much longer than the twenty-one units of the key",
        QString::fromUtf8("Zażółć gęślą jaźń"),
        QString(40, QChar(0xFFFF)),  // sums pass 65535
        QString(3, QChar(0xD800)),   // lone surrogates
        allUnits,
    };
    for (const QString& p : texts) {
        const QString s = Szyfruj(kKey, p);
        EXPECT_EQ(s.size(), p.size());
        EXPECT_EQ(Deszyfruj(kKey, s), p);
        if (!p.isEmpty()) {
            EXPECT_NE(s, p);
        }
    }
}

TEST(Szyfrator, TwoPassesWithTheFormula)
{
    // One pass by hand: ((T xor k) + i + L + 52) mod 65536, the key restarting at every pass.
    const QString p = QString::fromUtf8("\xEF\xBF\xBF") + "Ab";  // U+FFFF first
    auto pass = [](const QString& t) {
        QString r = t;
        for (int i = 0; i < t.size(); ++i)
            r[i] = QChar(char16_t((t[i].unicode() ^ kKey[i % 21].unicode()) + i + 21 + 52));
        return r;
    };
    EXPECT_EQ(Szyfruj(kKey, p), pass(pass(p)));
    TSzyfrator s(kKey);
    s.setText(p);
    EXPECT_EQ(s.Transform("Szyfruj"), pass(p));
    EXPECT_EQ(s.Transform("szyfruj"), p) << "other directions copy";
}

TEST(Szyfrator, SecondReadDiffersBecauseTheFirstChangedTheText)
{
    TSzyfrator s(kKey);
    s.setText("tajne");
    const QString first = s.Szyfruj();
    const QString second = s.Szyfruj();
    EXPECT_NE(first, second);
    TSzyfrator d(kKey);
    d.setText(first);
    EXPECT_EQ(d.Deszyfruj(), "tajne");
}

TEST(Szyfrator, FirstUnitAlwaysUsesTheFirstKeyUnit)
{
    TSzyfrator one(kKey);
    for (int len : {1, 5, 21, 22, 50}) {
        one.setText(QString(len, u'x'));
        EXPECT_EQ(one.Transform("Szyfruj")[0].unicode(), char16_t((u'x' ^ kKey[0].unicode()) + 73)) << len;
    }
}

TEST(SzyfratorKey, GeneratedKeysHaveTheForm)
{
    QString previous;
    for (int i = 0; i < 50; ++i) {
        const QString k = GenerateKey();
        EXPECT_TRUE(IsValidKey(k));
        EXPECT_NE(k, previous);
        previous = k;
    }
    EXPECT_FALSE(IsValidKey(""));
    EXPECT_FALSE(IsValidKey(QString(21, u'a')));
    EXPECT_FALSE(IsValidKey(kKey.left(20) + QChar(0x0101)));
}

TEST(SzyfratorKey, KeyFileIsCreatedOnceAndKept)
{
    QTemporaryDir dir;
    const QString key = LoadOrCreateKey(dir.path());
    EXPECT_TRUE(IsValidKey(key));
    EXPECT_EQ(FileMode(KeyFilePath(dir.path())), 0600);
    EXPECT_EQ(LoadOrCreateKey(dir.path()), key);
    EXPECT_EQ(Deszyfruj(LoadOrCreateKey(dir.path()), Szyfruj(key, "sekret")), "sekret");
}

TEST(SzyfratorKey, MalformedKeyFileIsAnErrorAndStaysAsItWas)
{
    QTemporaryDir dir;
    const QByteArray bad = "short key\n";
    ASSERT_TRUE(WriteAll(KeyFilePath(dir.path()), bad));
    try {
        LoadOrCreateKey(dir.path());
        FAIL() << "no error";
    } catch (const TError& e) {
        EXPECT_TRUE(e.message().contains(KeyFilePath(dir.path()))) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("malformed"));
    }
    EXPECT_EQ(ReadAll(KeyFilePath(dir.path())), bad);
}
