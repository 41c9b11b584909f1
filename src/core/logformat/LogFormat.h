#pragma once

// The line format of the agents' monit_log.txt and the text forms built from it: the entries of
// slMem and slDown, and the event, error and recovery lines of the report.
//
// A log line has seven fields, each ended by "|":
//   device | detail | event text | DD?MM?YYYY | time | message | period in minutes |
// An entry is the downloaded line followed by the server name and "|".

#include "DateTime.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVarLengthArray>

#include <array>

struct LogRecord {
    enum Slot {
        Device = 0,
        DeviceDetail = 1,
        EventText = 2,
        EventDate = 3,
        EventTime = 4,
        EventMessage = 5,
        PeriodMinutes = 6,
        ServerName = 7,
        Stamp = 9,
        DisplayLine = 10,
    };
    static constexpr int kSlots = 12;

    std::array<QString, kSlots> slot;

    QString& operator[](int i) { return slot[static_cast<size_t>(i)]; }
    const QString& operator[](int i) const { return slot[static_cast<size_t>(i)]; }
};

// Every "|" closes one field, stored in the next slot; text after the last "|" is dropped, and
// so are fields beyond the twelfth slot.
LogRecord SplitLogLine(QStringView text);

// Year-month-day rebuilt from the DD?MM?YYYY date, a blank, then the time as written. Characters
// beyond the end of a short date are simply missing.
QString BuildStamp(const LogRecord& rec);
QString BuildStamp(QStringView eventDate, QStringView eventTime);

// The same stamp, built into a buffer (no allocation for ordinary lengths).
using StampBuffer = QVarLengthArray<QChar, 64>;
void BuildStampInto(QStringView eventDate, QStringView eventTime, StampBuffer& out);

// A stamp counts as present when it is longer than 9 characters.
inline bool IsStampPresent(QStringView stamp) { return stamp.size() > 9; }

// "Y-M-D[ H:M[:S[.zzz]]]": four-digit year, one- or two-digit month and day, one- or two-digit
// hours, minutes and seconds, one to three digits of milliseconds; blanks may stand around the
// whole and between date and time. A date that does not exist, hour 24 and anything else are
// rejected. A date without a time is midnight.
bool TryParseStamp(QStringView stamp, TDateTime& out);
// As above; a rejected stamp raises TConvertError "'<stamp>' is not a valid date and time".
TDateTime ParseStamp(QStringView stamp);

// The stamp of a line's date and time fields in the form agents write them (DD?MM?YYYY with
// digits where BuildStamp reads, and HH:MM:SS): 1 when it converts (out set), 0 when it does
// not. Such a stamp is always present. -1 for fields of any other form: build the stamp and
// parse it. Gives what BuildStamp, IsStampPresent and TryParseStamp give, without building text.
int StampOfFields(QStringView eventDate, QStringView eventTime, TDateTime& out);

QString MakeEntry(const QString& line, const QString& serverName);

// The whole downloaded text: every line followed by CR LF.
QString WholeText(const QStringList& lines);

// The event line of the examined line. The cycle has set ServerName, added the blank behind a
// non-empty DeviceDetail and built Stamp. A line with an empty date shows the whole text.
QString MakeEventLine(const LogRecord& rec, const QString& wholeText);

QString MakeErrorLine(TDateTime now, const QString& error);

// rec is the split of a Down entry, DeviceDetail as stored.
QString MakeRecoveryLine(TDateTime now, const LogRecord& rec);
