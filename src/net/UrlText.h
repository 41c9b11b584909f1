#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A download address taken apart for the wire and for error texts. Only a user-info part
// of the authority (scheme://user:password@host...) counts as credentials; an '@' in the
// path is part of the path. A password may itself hold '@', '/', '?' or '#': the user-info
// part then ends at the '@' that is followed by a well-formed host[:port].
struct TUrlParts {
    QString Shown;        // the address as error texts show it: user-info as "***"
    QByteArray Wire;      // as sent: without user-info; blanks, control and non-ASCII
                          // characters percent-encoded (UTF-8)
    bool HasUserInfo = false;
    QString User;         // percent-decoded
    QString Pass;         // percent-decoded
    QStringList Secrets;  // what an error text must never show, longest first
};

TUrlParts SplitUrl(const QString& url);

// "Błąd: " + the shown address + " -> " + the message, on one line and without secrets.
QString ErrorText(const TUrlParts& url, const QString& message);

// Blanks, control characters and bytes above 0x7E percent-encoded; the rest as it stands.
QByteArray WireBytes(const QByteArray& url);
