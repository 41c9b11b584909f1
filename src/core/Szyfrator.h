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

// The installation key: 21 code units below U+0100, five control characters (below U+0020), one
// above U+007E and fifteen printable ASCII characters (U+0020, the blank, to U+007E).
constexpr int kKeyLength = 21;
bool IsValidKey(const QString& key);
QString GenerateKey();

// The key file beside the executable, one byte per code unit.
inline constexpr const char* kKeyFileName = "velkor.key";
QString KeyFilePath(const QString& folder);

// The key for unscrambling: read from the key file, never created. A key file that is missing,
// unreadable or malformed raises an error that names the file and says what to do.
QString LoadKey(const QString& folder);
// The key for scrambling: as LoadKey, but a missing key file is created (mode 0600) with a fresh
// key. A key file that exists but is malformed or unreadable is still an error: replacing it
// would strand every stored password.
QString LoadOrCreateKey(const QString& folder);

// The one-call wrappers on the key of folder. The empty text needs no key and creates none.
QString SzyfrujHaslo(const QString& folder, const QString& haslo);    // may create the key file
QString DeszyfrujHaslo(const QString& folder, const QString& haslo);  // never creates it

// True when a server section of config.ini in folder holds a non-empty Haslo.
bool HasStoredPasswords(const QString& folder);
// The text of the error that unscrambling a stored password would raise now (no key file, or one
// that cannot be used) when config.ini holds such passwords; empty when there is no such problem.
// Reads config.ini, so an unreadable one raises its own error.
QString KeyProblem(const QString& folder);
