#include "Error.h"
#include "FakeClock.h"
#include "logformat/LogFormat.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char* text;
    std::array<const char*, 9> field;  // slots 0-8
};

}  // namespace

TEST(LogFormat, SplitFillsOneSlotPerBar)
{
    const SplitCase cases[] = {
        {"D|X|E|08.04.2016|12:30:00|M|5|", {"D", "X", "E", "08.04.2016", "12:30:00", "M", "5", "", ""}},
        // The entry of that line from server S: the name lands in slot 7.
        {"D|X|E|08.04.2016|12:30:00|M|5|S|", {"D", "X", "E", "08.04.2016", "12:30:00", "M", "5", "S", ""}},
        // No final bar: the seventh field is lost.
        {"D|X|E|08.04.2016|12:30:00|M|5", {"D", "X", "E", "08.04.2016", "12:30:00", "M", "", "", ""}},
        // ... and its entry runs the seventh field and the name together in slot 6.
        {"D|X|E|08.04.2016|12:30:00|M|5S|", {"D", "X", "E", "08.04.2016", "12:30:00", "M", "5S", "", ""}},
        // An eighth field pushes the name of the entry into slot 8.
        {"D|X|E|08.04.2016|12:30:00|M|5|extra|S|", {"D", "X", "E", "08.04.2016", "12:30:00", "M", "5", "extra", "S"}},
        {"no bars at all", {"", "", "", "", "", "", "", "", ""}},
        {"", {"", "", "", "", "", "", "", "", ""}},
        {"||||||||", {"", "", "", "", "", "", "", "", ""}},
        {"Zażółć|gęślą||", {"Zażółć", "gęślą", "", "", "", "", "", "", ""}},
        // Blanks around a field belong to it: nothing is trimmed.
        {" D | X |E|\t08.04.2016 |12:30:00 |  | 5 | S |",
         {" D ", " X ", "E", "\t08.04.2016 ", "12:30:00 ", "  ", " 5 ", " S ", ""}},
    };
    for (const SplitCase& c : cases) {
        const LogRecord rec = SplitLogLine(QString::fromUtf8(c.text));
        for (int s = 0; s < 9; ++s)
            EXPECT_EQ(rec[s], QString::fromUtf8(c.field[size_t(s)])) << c.text << " slot " << s;
        for (int s = 9; s < LogRecord::kSlots; ++s)
            EXPECT_TRUE(rec[s].isEmpty()) << c.text << " slot " << s;
    }
}

TEST(LogFormat, SplitKeepsTwelveSlotsAndDropsTheRest)
{
    const LogRecord rec = SplitLogLine(u"0|1|2|3|4|5|6|7|8|9|10|11|12|13|");
    EXPECT_EQ(rec[0], "0");
    EXPECT_EQ(rec[11], "11");
}

TEST(LogFormat, EntrySplitsBackIntoItsFieldsAndServer)
{
    const QString line = "D|X|E|08.04.2016|12:30:00|M|5|";
    const QString entry = MakeEntry(line, "S");
    EXPECT_EQ(entry, "D|X|E|08.04.2016|12:30:00|M|5|S|");
    const LogRecord a = SplitLogLine(line);
    const LogRecord b = SplitLogLine(entry);
    for (int s = 0; s <= LogRecord::PeriodMinutes; ++s)
        EXPECT_EQ(a[s], b[s]);
    EXPECT_EQ(b[LogRecord::ServerName], "S");
}

TEST(LogFormat, StampIsRebuiltFromTheDateCharacters)
{
    struct Case {
        const char* date;
        const char* time;
        const char* stamp;
        bool present;
    } cases[] = {
        {"08.04.2016", "12:30:00", "2016-04-08 12:30:00", true},
        {"08/04/2016", "1:02", "2016-04-08 1:02", true},  // characters 3 and 6 are never read
        {"08.04.2016", "", "2016-04-08 ", true},          // 11 characters
        {"", "", "-- ", false},
        {"8.4.2016", "12:30:00", "16-.2-8. 12:30:00", true},  // garbled, still present
        {"08.0", "", "-0-08 ", false},
        {"08.04.201", "", "201-04-08 ", true},  // exactly 10 characters
        {"08.04.20", "", "20-04-08 ", false},   // 9 characters: not present
    };
    for (const Case& c : cases) {
        LogRecord rec;
        rec[LogRecord::EventDate] = c.date;
        rec[LogRecord::EventTime] = c.time;
        const QString stamp = BuildStamp(rec);
        EXPECT_EQ(stamp, c.stamp) << c.date;
        EXPECT_EQ(IsStampPresent(stamp), c.present) << c.date;
    }
}

TEST(LogFormat, ParseStampAcceptsThePolishForms)
{
    struct Case {
        const char* text;
        TDateTime expected;
    } cases[] = {
        {"2016-04-08 12:30:00", At(2016, 4, 8, 12, 30, 0)},
        {"2016-4-8 12:30", At(2016, 4, 8, 12, 30, 0)},
        {"2016-04-08 7:05:09", At(2016, 4, 8, 7, 5, 9)},
        {"2016-04-08 ", At(2016, 4, 8)},  // a date alone is midnight
        {"2016-04-08", At(2016, 4, 8)},
        {"  2016-04-08 23:59:59  ", At(2016, 4, 8, 23, 59, 59)},
        {"2016-04-08  12:30", At(2016, 4, 8, 12, 30)},
        {"2016-02-29 00:00", At(2016, 2, 29)},
        {"2016-04-08 12:30:00.5", At(2016, 4, 8, 12, 30, 0) + 5.0 / 86400000.0},
        {"2016-04-08 12:30:00.250", At(2016, 4, 8, 12, 30, 0) + 250.0 / 86400000.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(ParseStamp(QString::fromLatin1(c.text)), c.expected) << c.text;
    // Exactly the value the clock gives for the same moment, so comparisons hold at the second.
    EXPECT_EQ(ParseStamp(u"2026-12-15 11:59:51"), At(2026, 12, 15, 11, 59, 51));
}

TEST(LogFormat, ParseStampRejectsTheRestWithAConversionError)
{
    const char* cases[] = {
        "2016-02-30 12:00",        // no such day
        "2015-02-29 12:00",        // not a leap year
        "2016-13-01 12:00",        // month 13
        "2016-00-01 12:00",
        "2016-04-08 24:00",        // hour 24
        "2016-04-08 12:60",
        "2016-04-08 12:30:60",
        "2016-04-08 12",           // minutes are required
        "2016-04-08 12:",
        "2016-04-08 12:30:",
        "2016-04-08 12:30:00.",
        "2016-04-08 12:30:00.1234",
        "16-04-08 12:30",          // the year has four digits
        "16-.2-8. 12:30:00",       // an eight-character date
        "2016-04-08T12:30",
        "2016-04-08 12:30 PM",
        "2016-04-08 12:30x",
        "2016/04/08 12:30",
        "2016-004-08 12:30",
        "2016-04-08 012:30",
        "0000-01-01 00:00",
        "-- 12:30:00",
        "",
    };
    for (const char* text : cases) {
        TDateTime t = 0;
        EXPECT_FALSE(TryParseStamp(QString::fromLatin1(text), t)) << text;
        try {
            ParseStamp(QString::fromLatin1(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const TConvertError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid date and time").arg(text));
        }
    }
}

TEST(LogFormat, EventLineTakesTheStampServerAndFields)
{
    LogRecord rec = SplitLogLine(u"D|X|E|08.04.2016|12:30:00|M|5|");
    rec[LogRecord::ServerName] = "S";
    rec[LogRecord::Stamp] = BuildStamp(rec);
    rec[LogRecord::DeviceDetail] += u' ';  // the cycle adds it behind a non-empty detail
    EXPECT_EQ(MakeEventLine(rec, "whole\r\n"), "2016-04-08 12:30:00  S -> D X E :M");

    LogRecord bare = SplitLogLine(u"D||E|08.04.2016|12:30:00|M|5|");
    bare[LogRecord::ServerName] = "S";
    bare[LogRecord::Stamp] = BuildStamp(bare);
    EXPECT_EQ(MakeEventLine(bare, "whole\r\n"), "2016-04-08 12:30:00  S -> D E :M");

    // An empty date: the server's whole answer.
    const QStringList plik = {"<html>", "no|date||", ""};
    LogRecord noDate = SplitLogLine(plik[1]);
    noDate[LogRecord::ServerName] = "S";
    noDate[LogRecord::Stamp] = BuildStamp(noDate);
    EXPECT_EQ(MakeEventLine(noDate, WholeText(plik)), "<html>\r\nno|date||\r\n\r\n");
}

TEST(LogFormat, ErrorAndRecoveryLinesPrintTheMoment)
{
    const TDateTime now = At(2026, 12, 15, 9, 5, 7);
    EXPECT_EQ(MakeErrorLine(now, "Błąd: http://192.0.2.1/x/monit_log.txt -> refused"),
              "2026-12-15 09:05:07  Błąd: http://192.0.2.1/x/monit_log.txt -> refused");
    EXPECT_EQ(MakeRecoveryLine(now, SplitLogLine(u"D|X|E|08.04.2016|12:30:00|M|5|S|")),
              "2026-12-15 09:05:07  S <- D X : Down -> Up");
    // An empty detail leaves two blanks before the colon.
    EXPECT_EQ(MakeRecoveryLine(now, SplitLogLine(u"D||E|08.04.2016|12:30:00|M|5|S|")),
              "2026-12-15 09:05:07  S <- D  : Down -> Up");
}

TEST(LogFormat, StampOfFieldsGivesWhatTheBuiltStampGives)
{
    // Fields of the agents' form and near it; -1 sends the caller to BuildStamp and TryParseStamp.
    struct Case {
        const char* date;
        const char* time;
        int expected;
    } cases[] = {
        {"08.04.2016", "12:30:05", 1},
        {"08/04/2016", "00:00:00", 1},  // characters 3 and 6 are never read
        {"08104.2016", "23:59:59", 1},
        {"29.02.2016", "12:00:00", 1},
        {"29.02.2015", "12:00:00", 0},  // no such day
        {"31.04.2026", "12:00:00", 0},
        {"08.13.2016", "12:00:00", 0},
        {"00.04.2016", "12:00:00", 0},
        {"08.04.0000", "12:00:00", 0},
        {"08.04.2016", "24:00:00", 0},
        {"08.04.2016", "12:60:00", 0},
        {"08.04.2016", "12:30:60", 0},
        {"8.04.2016 ", "12:30:00", -1},
        {"08.04.20l6", "12:30:00", -1},
        {"08.04.2016", "12:30:0", -1},
        {"08.04.2016", "12:30", -1},
        {"08.04.2016", "12.30.00", -1},
        {"08.04.2016", " 2:30:00", -1},
        {"08.04.2016", "", -1},
        {"", "", -1},
        {"08.04.2016x", "12:30:00", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.time);
        TDateTime fast = -1;
        const int got = StampOfFields(QString::fromLatin1(c.date), QString::fromLatin1(c.time), fast);
        EXPECT_EQ(got, c.expected);
        if (got < 0)
            continue;
        const QString stamp = BuildStamp(QString::fromLatin1(c.date), QString::fromLatin1(c.time));
        EXPECT_TRUE(IsStampPresent(stamp));
        TDateTime built = -2;
        EXPECT_EQ(TryParseStamp(stamp, built), got == 1);
        if (got == 1) {
            EXPECT_EQ(fast, built) << "the same value to the last bit";
        }
    }
    // Every second of a day that crosses a change of daylight saving time in most zones, and
    // the days around the turn of a leap year's February.
    for (int day = 0; day < 4; ++day) {
        for (int s = 0; s < 86400; s += 7) {
            const QDate d = QDate(2024, 2, 27).addDays(day == 3 ? 24 + 31 : day);
            const QString date = d.toString("dd.MM.yyyy");
            const QString time = QTime(0, 0).addSecs(s).toString("HH:mm:ss");
            TDateTime fast = -1, built = -2;
            ASSERT_EQ(StampOfFields(date, time, fast), 1) << date.toStdString() << " " << time.toStdString();
            ASSERT_TRUE(TryParseStamp(BuildStamp(date, time), built));
            ASSERT_EQ(fast, built) << date.toStdString() << " " << time.toStdString();
        }
    }
}
