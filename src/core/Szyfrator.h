#pragma once

#include <QString>

// Reversible, position-dependent substitution of UTF-16 code units under the installation's key.
class TSzyfrator {
public:
    explicit TSzyfrator(QString key);

    void setText(const QString& text) { AText = text; }

    // Two scrambling passes; the object keeps the once-scrambled text afterwards.
    QString Szyfruj();
    // Two unscrambling passes; the object keeps the once-unscrambled text afterwards.
    QString Deszyfruj();

    // One pass: "Szyfruj" scrambles, "Deszyfruj" unscrambles, anything else copies.
    QString Transform(const QString& direction) const;

private:
    QString AText;
    QString PasswordSalt;
};

// One-call wrappers: a fresh scrambler per call.
QString Szyfruj(const QString& key, const QString& haslo);
QString Deszyfruj(const QString& key, const QString& haslo);

// The installation key: 21 code units below U+0100, five control characters, one above U+007E
// and fifteen printable ASCII characters.
constexpr int kKeyLength = 21;
bool IsValidKey(const QString& key);
QString GenerateKey();

// The key file beside the executable, one byte per code unit.
inline constexpr const char* kKeyFileName = "velkor.key";
QString KeyFilePath(const QString& folder);
// Reads the key file; creates it (mode 0600) with a fresh key when it is missing. A key file that
// exists but is malformed is an error: replacing it would strand every stored password.
QString LoadOrCreateKey(const QString& folder);
