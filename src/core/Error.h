#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

// The program's one error type: it carries the text that the user is shown.
class TError : public std::exception {
public:
    explicit TError(QString message);
    const QString& message() const noexcept { return msg_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString msg_;
    QByteArray utf8_;
};

// A text that does not convert to a number or a date-time.
class TConvertError : public TError {
public:
    using TError::TError;
};

// Strict decimal text to a 32-bit integer: an optional sign and digits, nothing else.
// Anything else, the empty text and overflow included, raises
// "'<text>' is not a valid integer value".
int StrToInt(const QString& text);
