#include "AsOtherUser.h"
#include "Error.h"
#include "INI.h"
#include "Szyfrator.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

TEST(SzyfratorKey, FormOfAKey)
{
    // kKey: controls at 0, 2, 5, 8, 12; U+00E9 at 15; the other fifteen printable.
    auto with = [](QString k, int at, char16_t unit) {
        k[at] = QChar(unit);
        return k;
    };
    const struct {
        const char* name;
        QString key;
        bool valid;
    } cases[] = {
        {"the test key", kKey, true},
        {"a blank is printable ASCII", with(kKey, 1, u' '), true},
        {"blanks at both ends", with(with(with(kKey, 20, u' '), 0, u' '), 1, 0x01), true},
        {"tilde, the last printable", with(kKey, 1, u'~'), true},
        {"NUL is a control character", with(kKey, 0, u'\0'), true},
        {"DEL as the one above U+007E", with(kKey, 15, 0x7F), true},
        {"U+00FF as the one above U+007E", with(kKey, 15, 0xFF), true},
        {"DEL beside U+00E9: two above U+007E", with(kKey, 1, 0x7F), false},
        {"six control characters", with(kKey, 1, 0x1F), false},
        {"four control characters", with(kKey, 0, u'z'), false},
        {"none above U+007E", with(kKey, 15, u'z'), false},
        {"a unit above U+00FF", with(kKey, 15, 0x0100), false},
        {"20 units", kKey.left(20), false},
        {"22 units", kKey + u'x', false},
        {"empty", QString(), false},
        {"all printable", QString(21, u'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidKey(c.key), c.valid) << c.name;
}

namespace {

const QString kMissing = QStringLiteral(
    "Brak pliku klucza %1: zapisane hasła serwerów nie dadzą się odczytać. Przywróć plik z kopii albo wpisz hasła "
    "ponownie w konfiguracji");
const QString kMalformed = QStringLiteral(
    "Plik klucza %1 jest uszkodzony: zapisane hasła serwerów nie dadzą się odczytać. Przywróć plik z kopii albo usuń "
    "go i wpisz hasła ponownie w konfiguracji");
const QString kUnreadable = QStringLiteral(
    "Nie można odczytać pliku klucza %1: zapisane hasła serwerów nie dadzą się odczytać. Sprawdź prawa dostępu do "
    "pliku albo przywróć go z kopii");

// The error text of f, or "" when it raised none.
template <typename F>
QString ErrorOf(F f)
{
    try {
        f();
    } catch (const TError& e) {
        return e.message();
    }
    return QString();
}

enum class KeyFile { None, Valid, Short, Long, Folder };

void MakeKeyFile(const QString& folder, KeyFile kind)
{
    const QString path = KeyFilePath(folder);
    switch (kind) {
    case KeyFile::None:
        break;
    case KeyFile::Valid:
        ASSERT_TRUE(WriteAll(path, kKey.toLatin1()));
        break;
    case KeyFile::Short:
        ASSERT_TRUE(WriteAll(path, "short key\n"));
        break;
    case KeyFile::Long:
        ASSERT_TRUE(WriteAll(path, kKey.toLatin1() + "\n"));  // a line end added by an editor
        break;
    case KeyFile::Folder:
        ASSERT_TRUE(QDir(folder).mkdir(kKeyFileName));
        break;
    }
}

// What a key file holds, to see that nothing replaced it.
QByteArray KeyFileState(const QString& folder)
{
    const QFileInfo info(KeyFilePath(folder));
    if (!info.exists())
        return "none";
    return info.isDir() ? QByteArray("folder") : ReadAll(info.filePath());
}

}  // namespace

TEST(SzyfratorKey, KeyFileStates)
{
    const struct {
        const char* name;
        KeyFile file;
        const QString* error;  // of LoadKey, and of LoadOrCreateKey unless the file is missing
    } cases[] = {
        {"valid", KeyFile::Valid, nullptr},
        {"missing", KeyFile::None, &kMissing},
        {"too short", KeyFile::Short, &kMalformed},
        {"a line end too many", KeyFile::Long, &kMalformed},
        {"a folder", KeyFile::Folder, &kUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        MakeKeyFile(dir.path(), c.file);
        const QByteArray before = KeyFileState(dir.path());
        const QString expected = c.error ? c.error->arg(KeyFilePath(dir.path())) : QString();

        EXPECT_EQ(ErrorOf([&] { LoadKey(dir.path()); }), expected);
        EXPECT_EQ(ErrorOf([&] { DeszyfrujHaslo(dir.path(), "x"); }), expected);
        EXPECT_EQ(DeszyfrujHaslo(dir.path(), ""), "") << "an empty password needs no key";
        EXPECT_EQ(KeyFileState(dir.path()), before) << "unscrambling never makes a key";
        if (c.file == KeyFile::Valid) {
            EXPECT_EQ(LoadKey(dir.path()), kKey);
            EXPECT_EQ(DeszyfrujHaslo(dir.path(), Szyfruj(kKey, "sekret")), "sekret");
        }

        EXPECT_EQ(SzyfrujHaslo(dir.path(), ""), "");
        EXPECT_EQ(KeyFileState(dir.path()), before) << "an empty password makes no key";
        if (c.file == KeyFile::None) {
            const QString made = LoadOrCreateKey(dir.path());
            EXPECT_TRUE(IsValidKey(made));
            EXPECT_EQ(FileMode(KeyFilePath(dir.path())), 0600);
            EXPECT_EQ(LoadKey(dir.path()), made);
        } else {
            EXPECT_EQ(ErrorOf([&] { LoadOrCreateKey(dir.path()); }), expected);
            EXPECT_EQ(ErrorOf([&] { SzyfrujHaslo(dir.path(), "x"); }), expected);
            EXPECT_EQ(KeyFileState(dir.path()), before) << "an unusable key is never replaced";
        }
    }
}

TEST(SzyfratorKey, ScramblingMakesTheMissingKeyAndUnscramblingUsesIt)
{
    QTemporaryDir dir;
    const QString stored = SzyfrujHaslo(dir.path(), "sekret");
    ASSERT_TRUE(QFileInfo::exists(KeyFilePath(dir.path())));
    EXPECT_EQ(FileMode(KeyFilePath(dir.path())), 0600);
    EXPECT_EQ(stored, Szyfruj(LoadKey(dir.path()), "sekret"));
    EXPECT_EQ(DeszyfrujHaslo(dir.path(), stored), "sekret");
    EXPECT_EQ(SzyfrujHaslo(dir.path(), "sekret"), stored) << "the key is made once and kept";
}

TEST(SzyfratorKey, KeyProblemOnlyWhenStoredPasswordsAreAtStake)
{
    const struct {
        const char* name;
        QByteArray config;  // empty: no config.ini
        KeyFile file;
        bool stored;  // a server slot holds a password
        const QString* problem;
    } cases[] = {
        {"no config, no key", "", KeyFile::None, false, nullptr},
        {"servers without passwords", "[1]\nNazwa=a\nHaslo=\n[2]\nNazwa=b\n", KeyFile::None, false, nullptr},
        {"a password outside the server slots", "[0]\nHaslo=x\n[6]\nHaslo=y\n", KeyFile::None, false, nullptr},
        {"password in slot 3, no key", "[1]\nNazwa=a\n[3]\nNazwa=c\nHaslo=\xC4\x80x\n", KeyFile::None, true, &kMissing},
        {"password of a free slot, no key", "[5]\nHaslo=x\n", KeyFile::None, true, &kMissing},
        {"password, malformed key", "[1]\nHaslo=x\n", KeyFile::Short, true, &kMalformed},
        {"password, key is a folder", "[1]\nHaslo=x\n", KeyFile::Folder, true, &kUnreadable},
        {"password, valid key", "[1]\nHaslo=x\n", KeyFile::Valid, true, nullptr},
        {"no password, malformed key", "[1]\nNazwa=a\n", KeyFile::Short, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        if (!c.config.isEmpty()) {
            ASSERT_TRUE(WriteAll(TIni(dir.path()).path(), c.config));
        }
        MakeKeyFile(dir.path(), c.file);
        const QByteArray before = KeyFileState(dir.path());
        EXPECT_EQ(KeyProblem(dir.path()), c.problem ? c.problem->arg(KeyFilePath(dir.path())) : QString());
        EXPECT_EQ(HasStoredPasswords(dir.path()), c.stored);
        EXPECT_EQ(KeyFileState(dir.path()), before);
    }
}

TEST(SzyfratorKey, KeyOfAnotherOwnerIsNeverReplaced)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root to run the calls as another user";
    // Made by root (a run with sudo), then used by the folder's owner.
    QTemporaryDir dir;
    ASSERT_TRUE(GiveTo(dir.path(), kOtherUid, kOtherGid, 0700));
    MakeKeyFile(dir.path(), KeyFile::Valid);
    ASSERT_TRUE(GiveTo(KeyFilePath(dir.path()), 0, 0, 0600));
    ASSERT_TRUE(WriteAll(TIni(dir.path()).path(), "[1]\nHaslo=x\n"));
    ASSERT_TRUE(GiveTo(TIni(dir.path()).path(), kOtherUid, kOtherGid, 0600));
    const QString expected = kUnreadable.arg(KeyFilePath(dir.path()));
    const int rc = RunAsOtherUser([&]() {
        if (ErrorOf([&] { DeszyfrujHaslo(dir.path(), "x"); }) != expected)
            return 1;
        if (ErrorOf([&] { SzyfrujHaslo(dir.path(), "x"); }) != expected)
            return 2;
        return KeyProblem(dir.path()) == expected ? 0 : 3;
    });
    ASSERT_NE(rc, kCannotSwitchUser);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadAll(KeyFilePath(dir.path())), kKey.toLatin1());
    EXPECT_EQ(QFileInfo(KeyFilePath(dir.path())).ownerId(), 0u);
}
