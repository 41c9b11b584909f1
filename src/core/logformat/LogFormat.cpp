#include "LogFormat.h"

#include "Error.h"

#include <QDate>

#include <algorithm>

namespace {

const qint64 kEpochJulianDay = QDate(1899, 12, 30).toJulianDay();
constexpr qint64 kMsPerDay = 86400000;

// Reads 1..maxDigits decimal digits at s[i]; false when there is none.
bool ReadNumber(QStringView s, qsizetype& i, int maxDigits, int& value)
{
    int digits = 0;
    value = 0;
    while (i < s.size() && digits < maxDigits) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            break;
        value = value * 10 + (c - u'0');
        ++i;
        ++digits;
    }
    if (digits == 0)
        return false;
    // A further digit means the number is too long.
    return !(i < s.size() && s[i].unicode() >= u'0' && s[i].unicode() <= u'9');
}

bool Expect(QStringView s, qsizetype& i, char16_t c)
{
    if (i < s.size() && s[i].unicode() == c) {
        ++i;
        return true;
    }
    return false;
}

qsizetype SkipBlanks(QStringView s, qsizetype i)
{
    while (i < s.size() && s[i].unicode() == u' ')
        ++i;
    return i;
}

// Days since 1899-12-30 of a date that exists (years from 1).
bool DayCount(int y, int mo, int d, qint64& days)
{
    // Lines of one log mostly share their date: the last valid one is kept.
    thread_local int lastY = -1, lastMo = -1, lastD = -1;
    thread_local qint64 lastDays = 0;
    if (y != lastY || mo != lastMo || d != lastD) {
        if (!QDate::isValid(y, mo, d) || y < 1)
            return false;
        lastDays = QDate(y, mo, d).toJulianDay() - kEpochJulianDay;
        lastY = y;
        lastMo = mo;
        lastD = d;
    }
    days = lastDays;
    return true;
}

// Two decimal digits at s[i], or -1.
int TwoDigits(QStringView s, qsizetype i)
{
    const char16_t a = s[i].unicode(), b = s[i + 1].unicode();
    if (a < u'0' || a > u'9' || b < u'0' || b > u'9')
        return -1;
    return (a - u'0') * 10 + (b - u'0');
}

}  // namespace

LogRecord SplitLogLine(QStringView text)
{
    LogRecord rec;
    int counter = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size() && counter < LogRecord::kSlots; ++i) {
        if (text[i] == u'|') {
            rec[counter++] = text.mid(start, i - start).toString();
            start = i + 1;
        }
    }
    return rec;
}

void BuildStampInto(QStringView date, QStringView time, StampBuffer& out)
{
    out.clear();
    auto append = [&out](QStringView part) { out.append(part.data(), part.size()); };
    // Characters 7-10, 4-5 and 1-2 of the date, where they exist.
    append(date.size() > 6 ? date.mid(6, 4) : QStringView());
    out.append(QChar(u'-'));
    append(date.size() > 3 ? date.mid(3, 2) : QStringView());
    out.append(QChar(u'-'));
    append(date.left(2));
    out.append(QChar(u' '));
    append(time);
}

QString BuildStamp(QStringView date, QStringView time)
{
    StampBuffer buf;
    BuildStampInto(date, time, buf);
    return QString(buf.constData(), buf.size());
}

QString BuildStamp(const LogRecord& rec)
{
    return BuildStamp(rec[LogRecord::EventDate], rec[LogRecord::EventTime]);
}

bool TryParseStamp(QStringView s, TDateTime& out)
{
    qsizetype i = SkipBlanks(s, 0);
    int y = 0, mo = 0, d = 0;
    const qsizetype yearStart = i;
    if (!ReadNumber(s, i, 4, y) || i - yearStart != 4)
        return false;
    if (!Expect(s, i, u'-') || !ReadNumber(s, i, 2, mo) || !Expect(s, i, u'-') || !ReadNumber(s, i, 2, d))
        return false;
    qint64 days = 0;
    if (!DayCount(y, mo, d, days))
        return false;
    int h = 0, mi = 0, sec = 0, ms = 0;
    qsizetype j = SkipBlanks(s, i);
    if (j < s.size()) {
        if (j == i)
            return false;  // the time must be set off by a blank
        i = j;
        if (!ReadNumber(s, i, 2, h) || !Expect(s, i, u':') || !ReadNumber(s, i, 2, mi))
            return false;
        if (Expect(s, i, u':')) {
            if (!ReadNumber(s, i, 2, sec))
                return false;
            if (Expect(s, i, u'.') && !ReadNumber(s, i, 3, ms))
                return false;
        }
        if (h > 23 || mi > 59 || sec > 59)
            return false;
        if (SkipBlanks(s, i) != s.size())
            return false;
    }
    const qint64 msOfDay = ((qint64(h) * 60 + mi) * 60 + sec) * 1000 + ms;
    out = double(days) + double(msOfDay) / kMsPerDay;
    return true;
}

int StampOfFields(QStringView date, QStringView time, TDateTime& out)
{
    if (date.size() != 10 || time.size() != 8 || time[2] != u':' || time[5] != u':')
        return -1;
    const int d = TwoDigits(date, 0), mo = TwoDigits(date, 3), y1 = TwoDigits(date, 6), y2 = TwoDigits(date, 8);
    const int h = TwoDigits(time, 0), mi = TwoDigits(time, 3), sec = TwoDigits(time, 6);
    if (d < 0 || mo < 0 || y1 < 0 || y2 < 0 || h < 0 || mi < 0 || sec < 0)
        return -1;
    qint64 days = 0;
    if (h > 23 || mi > 59 || sec > 59 || !DayCount(y1 * 100 + y2, mo, d, days))
        return 0;
    const qint64 msOfDay = ((qint64(h) * 60 + mi) * 60 + sec) * 1000;
    out = double(days) + double(msOfDay) / kMsPerDay;
    return 1;
}

TDateTime ParseStamp(QStringView stamp)
{
    TDateTime t = 0;
    if (!TryParseStamp(stamp, t))
        throw TConvertError(QStringLiteral("'%1' is not a valid date and time").arg(stamp.toString()));
    return t;
}

QString MakeEntry(const QString& line, const QString& serverName)
{
    QString e(line.size() + serverName.size() + 1, Qt::Uninitialized);
    QChar* out = e.data();
    std::copy_n(line.constData(), line.size(), out);
    std::copy_n(serverName.constData(), serverName.size(), out + line.size());
    out[e.size() - 1] = u'|';
    return e;
}

QString WholeText(const QStringList& lines)
{
    qsizetype n = 0;
    for (const QString& l : lines)
        n += l.size() + 2;
    QString text;
    text.reserve(n);
    for (const QString& l : lines) {
        text += l;
        text += QLatin1String("\r\n");
    }
    return text;
}

QString MakeEventLine(const LogRecord& rec, const QString& wholeText)
{
    if (rec[LogRecord::EventDate].isEmpty())
        return wholeText;
    return rec[LogRecord::Stamp] + QLatin1String("  ") + rec[LogRecord::ServerName] + QLatin1String(" -> ") +
           rec[LogRecord::Device] + u' ' + rec[LogRecord::DeviceDetail] + rec[LogRecord::EventText] +
           QLatin1String(" :") + rec[LogRecord::EventMessage];
}

QString MakeErrorLine(TDateTime now, const QString& error)
{
    return FormatDateTime(now) + QLatin1String("  ") + error;
}

QString MakeRecoveryLine(TDateTime now, const LogRecord& rec)
{
    return FormatDateTime(now) + QLatin1String("  ") + rec[LogRecord::ServerName] + QLatin1String(" <- ") +
           rec[LogRecord::Device] + u' ' + rec[LogRecord::DeviceDetail] + QLatin1String(" : Down -> Up");
}
