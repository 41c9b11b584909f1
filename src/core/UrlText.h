#pragma once

// Download addresses as texts: taken apart for the wire and for what the program shows, and the
// parts the user types (a server's address, the remote folder) checked before they go into one.
// QtCore only: the cycle (core) and the fetcher (net) both use it.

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

// Why a server's address (the IP key: host[:port], which may go on with a path) cannot go into a
// download address: a sentence, for the server editor's box and the cycle's error line; empty when
// it can. An '@' would make what comes before it a user name and password and send the request,
// with the server's password, to the host after it; '#' and '?' would end the path; a blank, a line
// break or another control character would make another host or path, or forged lines in the
// event pane.
QString AddressFault(const QString& ip);

// The same for the remote folder (the Sciezka key), put between the address and "monit_log.txt".
// It must begin with "/", or what comes before its first "/" would join the host.
QString PathFault(const QString& path);

// The text with its control characters and line or paragraph separators percent-encoded (UTF-8),
// so that it stays on one line wherever it is shown.
QString Printable(const QString& text);
