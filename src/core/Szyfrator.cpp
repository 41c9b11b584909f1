#include "Szyfrator.h"

#include "AtomicFile.h"
#include "Error.h"
#include "INI.h"
#include "Serwery.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

enum class KeyState { Valid, Missing, Unreadable, Malformed };

// A valid key file holds exactly kKeyLength bytes; a few more are read to see a longer one.
KeyState readKey(const QString& path, QString& key)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? KeyState::Missing : KeyState::Unreadable;
    QByteArray bytes;
    bool ok = true;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ok = false;
    } else {
        char buf[kKeyLength + 16];
        while (bytes.size() < qsizetype(sizeof buf)) {
            const ssize_t n = ::read(fd, buf, sizeof buf - static_cast<size_t>(bytes.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            bytes.append(buf, n);
        }
    }
    ::close(fd);
    if (!ok)
        return KeyState::Unreadable;
    key = QString::fromLatin1(bytes);
    return IsValidKey(key) ? KeyState::Valid : KeyState::Malformed;
}

TError keyError(KeyState state, const QString& path)
{
    const QString file = QDir::toNativeSeparators(path);
    const QString lost = QStringLiteral(": zapisane hasła serwerów nie dadzą się odczytać. ");
    switch (state) {
    case KeyState::Missing:
        return TError(QStringLiteral("Brak pliku klucza ") + file + lost +
                      QStringLiteral("Przywróć plik z kopii albo wpisz hasła ponownie w konfiguracji"));
    case KeyState::Unreadable:
        return TError(QStringLiteral("Nie można odczytać pliku klucza ") + file + lost +
                      QStringLiteral("Sprawdź prawa dostępu do pliku albo przywróć go z kopii"));
    case KeyState::Malformed:
    case KeyState::Valid:
        break;
    }
    return TError(QStringLiteral("Plik klucza ") + file + QStringLiteral(" jest uszkodzony") + lost +
                  QStringLiteral("Przywróć plik z kopii albo usuń go i wpisz hasła ponownie w konfiguracji"));
}

}  // namespace

QString LoadKey(const QString& folder)
{
    const QString path = KeyFilePath(folder);
    QString key;
    const KeyState state = readKey(path, key);
    if (state != KeyState::Valid)
        throw keyError(state, path);
    return key;
}

QString LoadOrCreateKey(const QString& folder)
{
    const QString path = KeyFilePath(folder);
    QString key;
    const KeyState state = readKey(path, key);
    if (state == KeyState::Valid)
        return key;
    if (state != KeyState::Missing)
        throw keyError(state, path);
    key = GenerateKey();
    if (!WriteFileAtomically(path, key.toLatin1(), true))
        throw TError(QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(path)));
    return key;
}

QString SzyfrujHaslo(const QString& folder, const QString& haslo)
{
    return haslo.isEmpty() ? QString() : Szyfruj(LoadOrCreateKey(folder), haslo);
}

QString DeszyfrujHaslo(const QString& folder, const QString& haslo)
{
    return haslo.isEmpty() ? QString() : Deszyfruj(LoadKey(folder), haslo);
}

bool HasStoredPasswords(const QString& folder)
{
    const TIni ini(folder);
    for (int i = 1; i <= MaxSerwerow; ++i)
        if (!ini.ReadSrvKey(QString::number(i), QStringLiteral("Haslo")).isEmpty())
            return true;
    return false;
}

QString KeyProblem(const QString& folder)
{
    if (!HasStoredPasswords(folder))
        return QString();
    const QString path = KeyFilePath(folder);
    QString key;
    const KeyState state = readKey(path, key);
    return state == KeyState::Valid ? QString() : keyError(state, path).message();
}
