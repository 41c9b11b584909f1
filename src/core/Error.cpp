/*
 * Carries the text of an error in both string forms and turns strict decimal text into an int,
 * raising TConvertError on anything else.
 */
#include "Error.h"

#include <limits>

TError::TError(QString message) : msg_(std::move(message)), utf8_(msg_.toUtf8()) {}

int StrToInt(const QString& text)
{
    auto fail = [&]() { return TConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text)); };
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size())
        throw fail();
    long long value = 0;
    // The limit is a magnitude: 2147483647, or 2147483648 after a minus. Testing after each digit
    // keeps value far below overflow of long long.
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : std::numeric_limits<int>::max();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            throw fail();
        value = value * 10 + (c - u'0');
        if (value > limit)
            throw fail();
    }
    return static_cast<int>(negative ? -value : value);
}
