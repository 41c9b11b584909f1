#include "Error.h"
#include "INI.h"
#include "TestFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>
#include <sys/resource.h>

namespace {

class IniTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    TIni ini{dir.path()};
    QString path() const { return dir.filePath("config.ini"); }
};

}  // namespace

TEST_F(IniTest, MissingFileSectionAndKeyGiveTheDefault)
{
    EXPECT_EQ(ini.ReadKey("0", "TestTime", "60"), "60");
    EXPECT_FALSE(QFile::exists(path())) << "reading never creates the file";
    ini.WriteKey("0", "Sciezka", "/x/");
    EXPECT_EQ(ini.ReadKey("0", "TestTime", "60"), "60");
    EXPECT_EQ(ini.ReadKey("1", "Nazwa", "def"), "def");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "");
}

TEST_F(IniTest, PresentEmptyValueIsNotTheDefault)
{
    ini.WriteKey("0", "Historia", "");
    EXPECT_EQ(ini.ReadKey("0", "Historia", "8"), "");
    EXPECT_THROW(StrToInt(ini.ReadKey("0", "Historia", "8")), TConvertError);
}

TEST_F(IniTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling)
{
    ini.WriteKey("0", "TestTime", "60");
    ini.WriteKey("0", "TESTTIME", "90");
    EXPECT_EQ(ini.ReadKey("0", "testtime", ""), "90");
    ini.WriteKey("Abc", "Key", "1");
    EXPECT_EQ(ini.ReadKey("aBC", "kEY", ""), "1");
    const QByteArray file = ReadAll(path());
    EXPECT_TRUE(file.contains("TestTime=90\n")) << file.toStdString();
    EXPECT_FALSE(file.contains("TESTTIME"));
}

TEST_F(IniTest, DeleteKeyAndDeleteSrv)
{
    ini.WriteKey("1", "Nazwa", "alfa");
    ini.WriteKey("1", "IP", "10.0.0.1");
    ini.WriteKey("2", "Nazwa", "beta");
    ini.DeleteKey("1", "IP");
    ini.DeleteKey("1", "Missing");  // no error
    EXPECT_EQ(ini.ReadKey("1", "IP", "gone"), "gone");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), "alfa");
    ini.DeleteSrv("1");
    EXPECT_EQ(ini.ReadKey("1", "Nazwa", "gone"), "gone");
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
    ini.DeleteSrv("7");  // missing section: nothing
    EXPECT_EQ(ini.ReadSrvKey("2", "Nazwa"), "beta");
}

TEST_F(IniTest, UnknownSelectorDoesNothing)
{
    ini.WriteKey("0", "A", "1");
    const QByteArray before = ReadAll(path());
    for (const char* op : {"readkey", "WRITEKEY", "Delete", "", "ReadKey "})
        EXPECT_EQ(ini.IniAccess(op, "0", "A", "2"), "") << op;
    EXPECT_EQ(ReadAll(path()), before);
    EXPECT_EQ(ini.IniAccess("ReadKey", "0", "A", "2"), "1");
}

TEST_F(IniTest, EveryCodeUnitSurvivesTheFile)
{
    QString all;
    for (int u = 0; u <= 0xFFFF; ++u)
        all += QChar(char16_t(u));
    // Reversed too, so that lone surrogates and valid pairs both occur.
    QString reversed;
    for (qsizetype i = all.size() - 1; i >= 0; --i)
        reversed += all[i];
    const QString values[] = {
        all,
        reversed,
        "  blanks at both ends  ",
        " ",
        "C:\\path\\to\\file.wav",
        "\\\\server\\share\\",
        "literal \\u0041 and \\\\u0042",
        "a=b;c#d [x]",
        "\r\n\t",
        QString(QChar(0xD800)) + "x" + QChar(0xDC00),
    };
    int k = 0;
    for (const QString& v : values)
        ini.WriteKey("0", QStringLiteral("K%1").arg(k++), v);
    k = 0;
    for (const QString& v : values) {
        const QString back = TIni(dir.path()).ReadKey("0", QStringLiteral("K%1").arg(k++), "default");
        ASSERT_EQ(back.size(), v.size()) << "value " << k - 1;
        EXPECT_TRUE(back == v) << "value " << k - 1;
    }
}

TEST_F(IniTest, HandWrittenFileReadsAsAPersonExpects)
{
    ASSERT_TRUE(WriteAll(path(), "\xEF\xBB\xBF; comment\r\n"
                                 "[0]\r\n"
                                 "  TestTime =  120  \r\n"
                                 "# another comment\r\n"
                                 "SciezkaDzwiek = C:\\Dzwieki\\alarm.wav\r\n"
                                 "Sciezka=/logi/\r\n"
                                 "\r\n"
                                 "[ 1 ]\r\n"
                                 "Nazwa=Serwer \xC5\x81\xC3\xB3\x64\xC5\xBA\r\n"));
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "120");
    EXPECT_EQ(ini.ReadKey("0", "SciezkaDzwiek", ""), "C:\\Dzwieki\\alarm.wav");
    EXPECT_EQ(ini.ReadKey("0", "Sciezka", ""), "/logi/");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Serwer Łódź"));
    // A write keeps the comments and the other keys.
    ini.WriteKey("0", "RepeatTime", "15");
    const QByteArray after = ReadAll(path());
    EXPECT_TRUE(after.contains("; comment")) << after.toStdString();
    EXPECT_TRUE(after.contains("# another comment"));
    EXPECT_EQ(ini.ReadKey("0", "RepeatTime", ""), "15");
    EXPECT_EQ(ini.ReadKey("0", "TestTime", ""), "120");
    EXPECT_EQ(ini.ReadSrvKey("1", "Nazwa"), QString::fromUtf8("Serwer Łódź"));
}

TEST_F(IniTest, NewFileIsPrivate)
{
    ini.WriteKey("1", "Haslo", "x");
    EXPECT_EQ(FileMode(path()), 0600);
}

TEST_F(IniTest, WriteIntoMissingFolderRaisesWithTheFullPath)
{
    TIni bad(dir.filePath("no/such/folder"));
    try {
        bad.WriteKey("0", "A", "1");
        FAIL() << "no error";
    } catch (const TError& e) {
        EXPECT_EQ(e.message(), "Unable to write to " + dir.filePath("no/such/folder/config.ini"));
    }
    EXPECT_NO_THROW(bad.DeleteSrv("1")) << "nothing to erase in a missing file is no error";
}

TEST_F(IniTest, FailedWriteLeavesTheEarlierFileIntact)
{
    ini.WriteKey("0", "Sciezka", "/velkor-monit-log/");
    ini.WriteKey("1", "Nazwa", "alfa");
    const QByteArray before = ReadAll(path());

    // Root ignores permission bits, so make the disk refuse: a file size limit below the new size.
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = static_cast<rlim_t>(before.size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool raised = false;
    try {
        ini.WriteKey("1", "IP", QString(4096, u'x'));
    } catch (const TError& e) {
        raised = true;
        EXPECT_EQ(e.message(), "Unable to write to " + path());
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(raised);
    EXPECT_EQ(ReadAll(path()), before);
    EXPECT_EQ(ini.ReadKey("1", "IP", "none"), "none");
}

struct SlotCase {
    const char* name;
    std::vector<std::pair<int, QString>> used;  // slot, Nazwa
    QString nextFree;
};

TEST_F(IniTest, NextFreeSrvIdFindsTheLowestFreeSlot)
{
    const SlotCase cases[] = {
        {"no file", {}, "1"},
        {"1, 2 and 4 used", {{1, "a"}, {2, "b"}, {4, "d"}}, "3"},
        {"1 blank-only", {{1, " \t "}, {2, "b"}}, "1"},
        {"all five", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}, "6"},
        {"only 5", {{5, "e"}}, "1"},
    };
    for (const SlotCase& c : cases) {
        QFile::remove(path());
        for (const auto& [slot, name] : c.used)
            ini.WriteKey(QString::number(slot), "Nazwa", name);
        EXPECT_EQ(ini.NextFreeSrvId(), c.nextFree) << c.name;
    }
    // After erasing slot 1 of 1, 2, 4 the lowest number wins again.
    QFile::remove(path());
    for (int s : {1, 2, 4})
        ini.WriteKey(QString::number(s), "Nazwa", "x" + QString::number(s));
    ini.DeleteSrv("1");
    EXPECT_EQ(ini.NextFreeSrvId(), "1");
}

TEST_F(IniTest, IsSrvNameFreeStripsBlanksAndKeepsCase)
{
    ini.WriteKey("1", "Nazwa", "Serwer A");
    ini.WriteKey("2", "Nazwa", "  Beta\t");
    struct {
        const char* name;
        bool free;
    } cases[] = {
        {"Serwer A", false}, {"serwer a", true}, {" Serwer A ", false}, {"Beta", false},
        {"\tBeta", false},   {"Gamma", true},    {"", false},            {"   ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.IsSrvNameFree(c.name), c.free) << '"' << c.name << '"';

    // With all five slots named, a blank name finds no free slot to match.
    for (int s = 3; s <= 5; ++s)
        ini.WriteKey(QString::number(s), "Nazwa", "s" + QString::number(s));
    EXPECT_TRUE(ini.IsSrvNameFree("  "));
}
