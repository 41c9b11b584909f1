#include "Ansi.h"

#include <gtest/gtest.h>

TEST(Ansi, PolishLettersDecodeAndEncode)
{
    // "Zażółć gęślą jaźń" and the capitals, in Windows-1250.
    const QByteArray bytes("Za\xbf\xf3\xb3\xe6 g\xea\x9cl\xb9 ja\x9f\xf1 \xa5\xc6\xca\xa3\xd1\xd3\x8c\x8f\xaf");
    const QString text = QString::fromUtf8("Zażółć gęślą jaźń ĄĆĘŁŃÓŚŹŻ");
    EXPECT_EQ(AnsiDecode(bytes), text);
    EXPECT_EQ(AnsiEncode(text), bytes);
}

TEST(Ansi, EveryByteIsOneCodeUnitAndRoundTrips)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QString decoded = AnsiDecode(all);
    ASSERT_EQ(decoded.size(), 256);
    // The undefined bytes keep their value.
    for (int b : {0x81, 0x83, 0x88, 0x90, 0x98})
        EXPECT_EQ(decoded[b].unicode(), b);
    EXPECT_EQ(decoded[0x80].unicode(), 0x20AC);
    EXPECT_EQ(AnsiEncode(decoded), all);
}

TEST(Ansi, UnencodableCharactersBecomeQuestionMarks)
{
    EXPECT_EQ(AnsiEncode(QString::fromUtf8("a€ж中\U0001F600b")), QByteArray("a\x80???" "?b"));
    EXPECT_EQ(AnsiEncode(QString(QChar(0x00C5))), QByteArray("?"));  // Å is not in the code page
}
