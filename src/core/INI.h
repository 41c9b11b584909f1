#pragma once

#include <QString>

// The config.ini store. It keeps nothing between calls: every call works out the path from
// the folder it was given, reads the file afresh and, for a change, replaces it atomically.
//
// Format: UTF-8, "[section]" and "key=value" lines, LF line ends (CR LF read too), ";" and "#"
// comment lines. Section and key names match without regard to case. Values are escaped so that
// every UTF-16 code unit survives: "\\" for a backslash, "\uXXXX" for control characters, lone
// surrogates and a blank at either end. Any other backslash sequence reads as it stands.
//
// A change rewrites only the lines it touches: every other line goes back byte for byte, line end
// included. A hand-written file that is not valid UTF-8 is read in the 8-bit code page (Ansi.h);
// the lines written into it are in that code page too, with "\uXXXX" for what it cannot hold.
//
// A file that exists but cannot be read raises "Unable to read <full path>" from every call,
// changes included, which then leave the file alone. A failed write raises
// "Unable to write to <full path>", except in DeleteKey, which passes over a key it cannot remove.
class TIni {
public:
    explicit TIni(QString folder);

    const QString& folder() const { return folder_; }
    QString path() const;  // full path of config.ini

    // The one dispatcher: "ReadKey", "WriteKey", "DeleteKey" or "DeleteSrv" (exact, with case);
    // any other op does nothing. The result is empty unless op is "ReadKey".
    QString IniAccess(const QString& op, const QString& section, const QString& key, const QString& value) const;

    QString ReadKey(const QString& section, const QString& key, const QString& def) const;
    QString ReadSrvKey(const QString& section, const QString& key) const;
    void WriteKey(const QString& section, const QString& key, const QString& value) const;
    void DeleteKey(const QString& section, const QString& key) const;
    void DeleteSrv(const QString& section) const;

    // The lowest free server slot in decimal; "6" when all five are taken.
    QString NextFreeSrvId() const;
    // True when no slot bears name (both sides stripped of blanks and control characters, case counts).
    bool IsSrvNameFree(const QString& name) const;

private:
    QString folder_;
};

// Strips every character up to U+0020 from both ends.
QString TrimCtl(const QString& text);

// The escaping of values, exposed for tests.
QString IniEscapeValue(const QString& value);
QString IniUnescapeValue(const QString& text);
