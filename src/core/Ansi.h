#pragma once

#include <QByteArray>
#include <QString>

// The 8-bit code page of downloaded logs and of the text files the program writes:
// Windows-1250. Every byte decodes to one UTF-16 code unit; the five bytes the code page
// leaves undefined map to the code unit of the same value.
QString AnsiDecode(const char* data, qsizetype size);
inline QString AnsiDecode(const QByteArray& bytes) { return AnsiDecode(bytes.constData(), bytes.size()); }

// Characters the code page cannot encode are written as "?".
QByteArray AnsiEncode(const QString& text);
