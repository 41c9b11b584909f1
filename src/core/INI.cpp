#include "INI.h"

#include "AtomicFile.h"
#include "Error.h"
#include "Serwery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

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

// One line of the file, as read; comments and unknown lines are kept as they stand.
struct Line {
    enum Kind { Other, Section, Key } kind = Other;
    QString raw;
    QString name;   // section or key name
    QString value;  // decoded value of a key line
};

class IniFile {
public:
    explicit IniFile(QString path) : path_(std::move(path)) {}

    // Reads the file; a missing file is an empty one.
    void load()
    {
        QFile f(path_);
        if (!f.open(QIODevice::ReadOnly))
            return;
        exists_ = true;
        QByteArray bytes = f.readAll();
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        const QString text = QString::fromUtf8(bytes);
        QStringList rawLines = text.split(u'\n');
        if (!rawLines.isEmpty() && rawLines.last().isEmpty())
            rawLines.removeLast();
        lines_.reserve(rawLines.size());
        for (QString& raw : rawLines) {
            if (raw.endsWith(u'\r'))
                raw.chop(1);
            lines_.push_back(parse(raw));
        }
    }

    std::optional<QString> read(const QString& section, const QString& key) const
    {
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
        const QString raw = key + u'=' + IniEscapeValue(value);
        bool inSection = false;
        std::optional<size_t> insertAt;  // after the last key line of the first matching section
        for (size_t i = 0; i < lines_.size(); ++i) {
            Line& l = lines_[i];
            if (l.kind == Line::Section) {
                if (inSection)
                    break;
                inSection = sameName(l.name, section);
                if (inSection)
                    insertAt = i + 1;
            } else if (inSection && l.kind == Line::Key) {
                if (sameName(l.name, key)) {
                    // keep the first spelling of the name
                    l.raw = l.name + u'=' + IniEscapeValue(value);
                    l.value = value;
                    return;
                }
                insertAt = i + 1;
            }
        }
        Line added{Line::Key, raw, key, value};
        if (insertAt) {
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insertAt), added);
            return;
        }
        if (!lines_.empty() && !lines_.back().raw.trimmed().isEmpty())
            lines_.push_back(Line{Line::Other, QString(), {}, {}});
        lines_.push_back(Line{Line::Section, u'[' + section + u']', section, {}});
        lines_.push_back(added);
    }

    bool removeKey(const QString& section, const QString& key)
    {
        bool inSection = false, changed = false;
        std::vector<Line> kept;
        kept.reserve(lines_.size());
        for (Line& l : lines_) {
            if (l.kind == Line::Section)
                inSection = sameName(l.name, section);
            else if (inSection && l.kind == Line::Key && sameName(l.name, key)) {
                changed = true;
                continue;
            }
            kept.push_back(std::move(l));
        }
        lines_ = std::move(kept);
        return changed;
    }

    bool removeSection(const QString& section)
    {
        bool inSection = false, changed = false;
        std::vector<Line> kept;
        kept.reserve(lines_.size());
        for (Line& l : lines_) {
            if (l.kind == Line::Section)
                inSection = sameName(l.name, section);
            if (inSection) {
                changed = true;
                continue;
            }
            kept.push_back(std::move(l));
        }
        lines_ = std::move(kept);
        return changed;
    }

    // Replaces the file atomically; on any failure the file on disk stays as it was.
    void save() const
    {
        const QString full = QFileInfo(path_).absoluteFilePath();
        auto fail = [&]() { return TError(QStringLiteral("Unable to write to %1").arg(QDir::toNativeSeparators(full))); };
        QByteArray out;
        for (const Line& l : lines_) {
            out += l.raw.toUtf8();
            out += '\n';
        }
        // It holds passwords: nobody else reads a new file.
        if (!WriteFileAtomically(full, out, true))
            throw fail();
    }

    bool exists() const { return exists_; }

private:
    static Line parse(const QString& raw)
    {
        const QString t = trimBlanks(raw);
        if (t.startsWith(u'[')) {
            const qsizetype close = t.lastIndexOf(u']');
            if (close > 0)
                return Line{Line::Section, raw, trimBlanks(QStringView(t).mid(1, close - 1)), {}};
            return Line{Line::Other, raw, {}, {}};
        }
        if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#'))
            return Line{Line::Other, raw, {}, {}};
        const qsizetype eq = t.indexOf(u'=');
        if (eq <= 0)
            return Line{Line::Other, raw, {}, {}};
        return Line{Line::Key, raw, trimBlanks(QStringView(t).left(eq)),
                    IniUnescapeValue(trimBlanks(QStringView(t).mid(eq + 1)))};
    }

    QString path_;
    std::vector<Line> lines_;
    bool exists_ = false;
};

}  // namespace

QString TrimCtl(const QString& text)
{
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
        // Removing one key reports nothing, not even a failed write.
        try {
            IniFile f(path());
            f.load();
            if (f.removeKey(section, key))
                f.save();
        } catch (const TError&) {
        }
    } else if (op == u"DeleteSrv") {
        IniFile f(path());
        f.load();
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
    const QString wanted = TrimCtl(name);
    for (int i = 1; i <= MaxSerwerow; ++i) {
        if (TrimCtl(f.read(QString::number(i), QStringLiteral("Nazwa")).value_or(QString())) == wanted)
            return false;
    }
    return true;
}
