#include "Szyfrator.h"

#include "AtomicFile.h"
#include "Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

TSzyfrator::TSzyfrator(QString key) : PasswordSalt(std::move(key)) {}

QString TSzyfrator::Transform(const QString& direction) const
{
    const bool scramble = direction == u"Szyfruj";
    if (!scramble && direction != u"Deszyfruj")
        return AText;
    QString r = AText;
    const qsizetype n = AText.size();
    const qsizetype L = PasswordSalt.size();
    if (L == 0)
        return r;
    for (qsizetype i = 0; i < n; ++i) {
        const auto k = static_cast<quint16>(PasswordSalt[i % L].unicode());
        const auto t = static_cast<quint16>(AText[i].unicode());
        const auto shift = static_cast<quint16>(i + L + 52);
        const auto v = scramble ? static_cast<quint16>((t ^ k) + shift) : static_cast<quint16>(k ^ static_cast<quint16>(t - shift));
        r[i] = QChar(char16_t(v));
    }
    return r;
}

QString TSzyfrator::Szyfruj()
{
    AText = Transform(QStringLiteral("Szyfruj"));
    return Transform(QStringLiteral("Szyfruj"));
}

QString TSzyfrator::Deszyfruj()
{
    AText = Transform(QStringLiteral("Deszyfruj"));
    return Transform(QStringLiteral("Deszyfruj"));
}

QString Szyfruj(const QString& key, const QString& haslo)
{
    TSzyfrator s(key);
    s.setText(haslo);
    return s.Szyfruj();
}

QString Deszyfruj(const QString& key, const QString& haslo)
{
    TSzyfrator s(key);
    s.setText(haslo);
    return s.Deszyfruj();
}

bool IsValidKey(const QString& key)
{
    if (key.size() != kKeyLength)
        return false;
    int control = 0, high = 0, printable = 0;
    for (QChar c : key) {
        const char16_t u = c.unicode();
        if (u < 0x20)
            ++control;
        else if (u <= 0x7E)
            ++printable;
        else if (u < 0x100)
            ++high;
        else
            return false;
    }
    return control == 5 && high == 1 && printable == 15;
}

QString GenerateKey()
{
    QRandomGenerator* rng = QRandomGenerator::system();
    QString key;
    for (int i = 0; i < 5; ++i)
        key += QChar(char16_t(rng->bounded(1, 0x20)));
    key += QChar(char16_t(rng->bounded(0xA1, 0x100)));
    for (int i = 0; i < 15; ++i)
        key += QChar(char16_t(rng->bounded(0x21, 0x7F)));
    // Spread the character kinds over the whole key.
    for (qsizetype i = key.size() - 1; i > 0; --i)
        std::swap(key[i], key[rng->bounded(static_cast<int>(i + 1))]);
    return key;
}

QString KeyFilePath(const QString& folder)
{
    return QDir(folder).absoluteFilePath(QString::fromLatin1(kKeyFileName));
}

QString LoadOrCreateKey(const QString& folder)
{
    const QString path = KeyFilePath(folder);
    QFile in(path);
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly))
            throw TError(QStringLiteral("Unable to read the key file %1").arg(QDir::toNativeSeparators(path)));
        const QString key = QString::fromLatin1(in.readAll());
        if (!IsValidKey(key))
            throw TError(QStringLiteral("The key file %1 is malformed: it must hold 21 characters, five control "
                                        "characters, one above U+007E and fifteen printable ASCII characters")
                             .arg(QDir::toNativeSeparators(path)));
        return key;
    }
    const QString key = GenerateKey();
    if (!WriteFileAtomically(path, key.toLatin1(), true))
        throw TError(QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(path)));
    return key;
}
