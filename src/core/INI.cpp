/*
 * Reads and changes settings in config.ini and leaves the lines it does not touch byte for byte as
 * they were. Each read or change through TIni loads the file into a fresh IniFile, so nothing is
 * cached between calls. Loading cuts the bytes and their decoded text into Line records; lookups
 * and edits work on these records, and saving joins them again and replaces the file. An IniFile
 * must be loaded before it is edited and saved, because the records and bytes in memory become the
 * whole new file.
 */
#include "INI.h"

#include "Ansi.h"
#include "AtomicFile.h"
#include "Error.h"
#include "Serwery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

QString trimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b).toString();
}

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// A file that is valid UTF-8, or starts with its byte order mark, is UTF-8. Any other file was
// written by hand in the 8-bit code page and is read in it.
enum class Encoding { Utf8, Ansi };

bool isUtf8(QByteArrayView bytes)
{
    // The decoding runs when its result is turned into a QString, so text must be made before
    // hasError is asked, though its content is not used. Stateless makes a sequence cut off at the
    // end count as an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

// Pure ASCII also passes isUtf8, so save asks this too: without high bytes there is nothing that
// the two encodings would read differently. The cast matters where char is signed, as no char
// would then reach 0x80.
bool hasHighBytes(const QByteArray& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// IniEscapeValue, and for the code page also \uXXXX for every character it cannot hold.
QString escapeFor(const QString& value, Encoding encoding)
{
    const QString escaped = IniEscapeValue(value);
    if (encoding == Encoding::Utf8)
        return escaped;
    const QString kept = AnsiDecode(AnsiEncode(escaped));
    QString out;
    out.reserve(escaped.size());
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        if (kept[i] == escaped[i])
            out += escaped[i];
        else
            out += QStringLiteral("\\u") + QString::number(unsigned(escaped[i].unicode()), 16).toUpper().rightJustified(4, u'0');
    }
    return out;
}

enum class Eol : quint8 { None, Lf, CrLf };

QByteArrayView eolBytes(Eol eol)
{
    switch (eol) {
    case Eol::Lf:
        return "\n";
    case Eol::CrLf:
        return "\r\n";
    case Eol::None:
        break;
    }
    return {};
}

// One line of the file. A line nobody changed is written back as the bytes it was read from.
struct Line {
    // Other takes in comments, blank lines and whatever parse cannot read as a section or key.
    // Such lines are kept, so a save does not lose them.
    enum Kind { Other, Section, Key } kind = Other;
    // Where the line stands in the file's bytes and in its decoded text, without its line end.
    qsizetype byteBegin = 0, byteSize = 0, textBegin = 0, textSize = 0;
    Eol eol = Eol::Lf;
    bool changed = false;  // written anew from name and value
    QString name;          // section or key name
    QString value;         // decoded value of a key line
};

class IniFile {
public:
    explicit IniFile(QString path) : path_(std::move(path)) {}

    // Reads the file; a missing file is an empty one. Any other failure to read raises
    // "Unable to read <path>": a store that was not read is never written.
    void load()
    {
        bytes_ = readAll();
        // The mark is cut off before the lines are measured, so the offsets count from behind it;
        // render puts it back in front.
        if (bytes_.startsWith(kBom)) {
            bom_ = kBom;
            bytes_.remove(0, bom_.size());
            text_ = QString::fromUtf8(bytes_);
            encoding_ = Encoding::Utf8;
        } else {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            text_ = decoder(bytes_);
            encoding_ = decoder.hasError() ? Encoding::Ansi : Encoding::Utf8;
            if (encoding_ == Encoding::Ansi)
                text_ = AnsiDecode(bytes_);
        }
        // Every line break is one '\n' in the bytes and one in the text, so both are cut in step.
        bool eolSeen = false;
        // Two offsets are needed because a character may take several bytes. In UTF-8 "ą=1" is 4
        // bytes but 3 characters, so the line after it begins at b = 5 and t = 4.
        qsizetype b = 0, t = 0;
        while (b < bytes_.size()) {
            Line l;
            l.byteBegin = b;
            l.textBegin = t;
            const qsizetype nb = bytes_.indexOf('\n', b);
            const qsizetype nt = text_.indexOf(u'\n', t);
            // The last line has no line break and takes the rest of both. A file that ends with a
            // break does not get here for an empty last line, as the loop has already stopped.
            if (nb < 0 || nt < 0) {
                l.byteSize = bytes_.size() - b;
                l.textSize = text_.size() - t;
                l.eol = Eol::None;
                b = bytes_.size();
            } else {
                l.byteSize = nb - b;
                l.textSize = nt - t;
                l.eol = Eol::Lf;
                // The CR belongs to the line end, not to the line. For "a=1\r\n" nb is 4, so
                // byteSize goes from 4 to 3 and eol becomes CrLf.
                if (l.byteSize > 0 && bytes_[nb - 1] == '\r') {
                    --l.byteSize;
                    if (l.textSize > 0 && text_[nt - 1] == u'\r')
                        --l.textSize;
                    l.eol = Eol::CrLf;
                }
                b = nb + 1;
                t = nt + 1;
                // The first line break sets the style for lines added later; a file without one
                // keeps the default Lf.
                if (!eolSeen) {
                    eol_ = l.eol;
                    eolSeen = true;
                }
            }
            parse(l, textOf(l));
            lines_.push_back(std::move(l));
        }
    }

    std::optional<QString> read(const QString& section, const QString& key) const
    {
        // A later section of the same name switches the search on again, so repeated sections are
        // read as one and the first matching key wins. No value at all means that the key is
        // missing, which differs from an empty value.
        bool inSection = false;
        for (const Line& l : lines_) {
            if (l.kind == Line::Section)
                inSection = sameName(l.name, section);
            else if (inSection && l.kind == Line::Key && sameName(l.name, key))
                return l.value;
        }
        return std::nullopt;
    }

    void write(const QString& section, const QString& key, const QString& value)
    {
        bool inSection = false;
        std::optional<size_t> insertAt;  // after the last key line of the first matching section
        for (size_t i = 0; i < lines_.size(); ++i) {
            Line& l = lines_[i];
            if (l.kind == Line::Section) {
                // The search ends with the first matching section, even if another of that name
                // follows. A key added here stands before a namesake in the later section, so read
                // finds the new one.
                if (inSection)
                    break;
                inSection = sameName(l.name, section);
                if (inSection)
                    insertAt = i + 1;
            } else if (inSection && l.kind == Line::Key && sameName(l.name, key)) {
                // keep the first spelling of the name, and the line's own line end
                l.value = value;
                l.changed = true;
                return;
            } else if (inSection && l.kind == Line::Key) {
                // The place moves behind each key but not behind blank lines or comments. With [1]
                // at index 0, a key at 1, a blank line at 2 and [2] at 3, insertAt goes from 1 to
                // 2 and the new key lands above the blank line.
                insertAt = i + 1;
            }
        }
        if (insertAt) {
            insert(*insertAt, added(Line::Key, key, value));
            return;
        }
        // A new section is set off by one blank line, unless the file is empty or already ends
        // with a blank one.
        if (!lines_.empty() && !(lines_.back().kind == Line::Other && textOf(lines_.back()).trimmed().isEmpty()))
            insert(lines_.size(), added(Line::Other, {}, {}));
        insert(lines_.size(), added(Line::Section, section, {}));
        insert(lines_.size(), added(Line::Key, key, value));
    }

    bool removeKey(const QString& section, const QString& key)
    {
        // The predicate carries inSection from line to line, so it relies on removeIf calling it
        // once per line in file order. Repeated keys go as well, or read would find the next one
        // after a removal.
        bool inSection = false;
        return removeIf([&](const Line& l) {
            if (l.kind == Line::Section)
                inSection = sameName(l.name, section);
            return inSection && l.kind == Line::Key && sameName(l.name, key);
        });
    }

    // Drops the header and everything up to the next header, comments included, for each section
    // of this name. The next header resets inSection before the result is returned, so it is kept.
    bool removeSection(const QString& section)
    {
        bool inSection = false;
        return removeIf([&](const Line& l) {
            if (l.kind == Line::Section)
                inSection = sameName(l.name, section);
            return inSection;
        });
    }

    // Replaces the file atomically; on any failure the file on disk stays as it was.
    void save() const
    {
        const QString full = QFileInfo(path_).absoluteFilePath();
        QByteArray out = render(encoding_, false);
        // A code-page file that would now read as UTF-8 (its last undecodable line is gone) would
        // change the meaning of its other lines: it becomes a UTF-8 file with the same values.
        if (encoding_ == Encoding::Ansi && hasHighBytes(out) && isUtf8(out))
            out = render(Encoding::Utf8, true);
        // It holds passwords: nobody else reads it.
        if (!WriteFileAtomically(full, out, true))
            throw TError(QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(full)));
    }

private:
    static constexpr char kBom[] = "\xEF\xBB\xBF";

    QByteArray readAll() const
    {
        const QString full = QFileInfo(path_).absoluteFilePath();
        QByteArray bytes;
        // Missing gives no bytes, so the first write creates the file. Refused must not end the
        // same way, as a save would then replace the existing settings with the one new key.
        switch (ReadLocalFile(full, -1, false, bytes)) {
        case LocalFileRead::Read:
            return bytes;
        case LocalFileRead::Missing:
            return {};
        case LocalFileRead::Refused:
            break;
        }
        throw TError(QStringLiteral("Unable to read %1").arg(QDir::toNativeSeparators(full)));
    }

    QStringView textOf(const Line& l) const { return QStringView(text_).mid(l.textBegin, l.textSize); }

    static void parse(Line& l, QStringView line)
    {
        const QString t = trimBlanks(line);
        if (t.startsWith(u'[')) {
            // The last bracket closes the name and what follows it is ignored: "[ 1 ] ; x" names
            // section "1". Without a closing bracket the line stays Other and does not end the
            // section before it.
            const qsizetype close = t.lastIndexOf(u']');
            if (close > 0) {
                l.kind = Line::Section;
                l.name = trimBlanks(QStringView(t).mid(1, close - 1));
            }
            return;
        }
        if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#'))
            return;
        // The first "=" splits the line, so "a=b=c" is key a with value "b=c". A line without "="
        // or without a name before it stays Other.
        const qsizetype eq = t.indexOf(u'=');
        if (eq <= 0)
            return;
        l.kind = Line::Key;
        l.name = trimBlanks(QStringView(t).left(eq));
        l.value = IniUnescapeValue(trimBlanks(QStringView(t).mid(eq + 1)));
    }

    Line added(Line::Kind kind, const QString& name, const QString& value) const
    {
        Line l;
        l.kind = kind;
        l.eol = eol_;
        l.name = name;
        l.value = value;
        l.changed = true;
        return l;
    }

    void insert(size_t at, Line line)
    {
        // A last line without a line end gets the file's own before anything follows it.
        if (at > 0 && lines_[at - 1].eol == Eol::None)
            lines_[at - 1].eol = eol_;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    }

    template <typename Pred>
    bool removeIf(Pred pred)
    {
        std::vector<Line> kept;
        kept.reserve(lines_.size());
        for (Line& l : lines_)
            if (!pred(l))
                kept.push_back(std::move(l));
        const bool changed = kept.size() != lines_.size();
        lines_ = std::move(kept);
        return changed;
    }

    // Unchanged lines are their own bytes, unless every line is to be written anew in encoding.
    QByteArray render(Encoding encoding, bool anew) const
    {
        QByteArray out = bom_;
        out.reserve(bom_.size() + bytes_.size() + 256);
        for (const Line& l : lines_) {
            // Copying the bytes keeps the spacing of a line, and any bytes that did not decode, as
            // they were.
            if (!l.changed && !anew) {
                out.append(bytes_.constData() + l.byteBegin, l.byteSize);
            } else {
                QString text;
                // A changed key line loses any blanks around its "=". An added blank line matches
                // none of these cases, so its text stays empty and just its line end is written.
                if (l.changed && l.kind == Line::Key)
                    text = l.name + u'=' + escapeFor(l.value, encoding);
                else if (l.changed && l.kind == Line::Section)
                    text = u'[' + l.name + u']';
                else if (!l.changed)
                    text = textOf(l).toString();
                out += encoding == Encoding::Utf8 ? text.toUtf8() : AnsiEncode(text);
            }
            out.append(eolBytes(l.eol));
        }
        return out;
    }

    QString path_;
    QByteArray bytes_;  // the file as read, without a byte order mark
    QString text_;      // the same, decoded
    std::vector<Line> lines_;
    Encoding encoding_ = Encoding::Utf8;
    QByteArray bom_;
    Eol eol_ = Eol::Lf;
};

}  // namespace

QString TrimCtl(const QString& text)
{
    // Unlike trimBlanks this also strips line breaks, NUL and the other control characters at both
    // ends; those inside the text stay.
    qsizetype b = 0, e = text.size();
    while (b < e && text[b].unicode() <= 0x20)
        ++b;
    while (e > b && text[e - 1].unicode() <= 0x20)
        --e;
    return text.mid(b, e - b);
}

QString IniEscapeValue(const QString& value)
{
    QString out;
    out.reserve(value.size() + 8);
    const qsizetype n = value.size();
    auto escape = [&](char16_t c) {
        out += QStringLiteral("\\u");
        out += QString::number(unsigned(c), 16).toUpper().rightJustified(4, u'0');
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = value[i].unicode();
        if (c == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(value[i + 1].unicode())) {
            out += value[i];
            out += value[i + 1];
            ++i;
        } else if (QChar::isSurrogate(c)) {
            escape(c);
        } else if (c == u' ' && (i == 0 || i == n - 1)) {
            escape(c);
        } else {
            out += value[i];
        }
    }
    return out;
}

QString IniUnescapeValue(const QString& text)
{
    if (!text.contains(u'\\'))
        return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    // A backslash that starts no known escape is kept, so a path typed by hand as C:\temp reads as
    // it stands, while a doubled backslash gives one.
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\\' && i + 1 < n) {
            if (text[i + 1] == u'\\') {
                out += u'\\';
                ++i;
                continue;
            }
            if (text[i + 1] == u'u' && i + 5 < n) {
                int v = 0;
                bool ok = true;
                for (int k = 2; k < 6 && ok; ++k) {
                    const int h = hexValue(text[i + k]);
                    ok = h >= 0;
                    v = v * 16 + h;
                }
                if (ok) {
                    out += QChar(char16_t(v));
                    i += 5;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

TIni::TIni(QString folder) : folder_(std::move(folder)) {}

QString TIni::path() const
{
    return QDir(folder_).absoluteFilePath(QStringLiteral("config.ini"));
}

// The meaning of value depends on op: the default for ReadKey, the new text for WriteKey, and
// unused by the deletions. An op not listed here does nothing, and all but ReadKey return a null
// string.
QString TIni::IniAccess(const QString& op, const QString& section, const QString& key, const QString& value) const
{
    if (op == u"ReadKey") {
        IniFile f(path());
        f.load();
        return f.read(section, key).value_or(value);
    }
    if (op == u"WriteKey") {
        IniFile f(path());
        f.load();
        f.write(section, key, value);
        f.save();
    } else if (op == u"DeleteKey") {
        IniFile f(path());
        f.load();
        // A key that cannot be removed is passed over: a failed write reports nothing.
        if (f.removeKey(section, key)) {
            // The load stands outside the try, so a file that cannot be read still raises here.
            try {
                f.save();
            } catch (const TError&) {
            }
        }
    } else if (op == u"DeleteSrv") {
        IniFile f(path());
        f.load();
        // A section that is not there causes no write. Unlike DeleteKey, this lets a failed save
        // reach the caller.
        if (f.removeSection(section))
            f.save();
    }
    return QString();
}

QString TIni::ReadKey(const QString& section, const QString& key, const QString& def) const
{
    return IniAccess(QStringLiteral("ReadKey"), section, key, def);
}

QString TIni::ReadSrvKey(const QString& section, const QString& key) const
{
    return IniAccess(QStringLiteral("ReadKey"), section, key, QString());
}

void TIni::WriteKey(const QString& section, const QString& key, const QString& value) const
{
    IniAccess(QStringLiteral("WriteKey"), section, key, value);
}

void TIni::DeleteKey(const QString& section, const QString& key) const
{
    IniAccess(QStringLiteral("DeleteKey"), section, key, QString());
}

void TIni::DeleteSrv(const QString& section) const
{
    IniAccess(QStringLiteral("DeleteSrv"), section, QString(), QString());
}

QString TIni::NextFreeSrvId() const
{
    IniFile f(path());
    f.load();
    // A slot is free when its Nazwa is missing or blank, even if its section has other keys: with
    // 1 and 3 named the result is "2". When every slot is taken the loop runs out and the result
    // is MaxSerwerow + 1, which callers must check for.
    int i = 1;
    for (; i <= MaxSerwerow; ++i) {
        if (TrimCtl(f.read(QString::number(i), QStringLiteral("Nazwa")).value_or(QString())).isEmpty())
            break;
    }
    return QString::number(i);
}

bool TIni::IsSrvNameFree(const QString& name) const
{
    IniFile f(path());
    f.load();
    // Both names are trimmed and then compared with case, unlike section and key names. A blank
    // name equals that of an unnamed slot, so it counts as free only when every slot has a name.
    const QString wanted = TrimCtl(name);
    for (int i = 1; i <= MaxSerwerow; ++i) {
        if (TrimCtl(f.read(QString::number(i), QStringLiteral("Nazwa")).value_or(QString())) == wanted)
            return false;
    }
    return true;
}
