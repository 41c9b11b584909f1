// The config.ini store over a file of any bytes, and a run of writes and deletions on it.
//
// Properties: reading any file never crashes; after every change each probed key reads as a
// model of the store says (written values come back whole, whatever UTF-16 code units they
// hold; a deleted key or section is gone; no other key moves); the lowest free server slot is
// the one the reads say.

#include "Error.h"
#include "FuzzCheck.h"
#include "INI.h"
#include "Serwery.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// On a memory file system where there is one: every write flushes the file and its folder.
QTemporaryDir& Folder()
{
    static std::unique_ptr<QTemporaryDir> dir = [] {
        const QString shm = QStringLiteral("/dev/shm");
        auto d = std::make_unique<QTemporaryDir>(QFileInfo(shm).isWritable() ? shm + "/velkor-fuzz-ini-XXXXXX"
                                                                              : QDir::tempPath() + "/velkor-fuzz-ini-XXXXXX");
        if (!d->isValid())
            FuzzFail("no temporary folder");
        return d;
    }();
    return *dir;
}

const char* const kSections[] = {"0", "1", "2", "3", "5", "Abc"};
const char* const kKeys[] = {"Nazwa", "IP", "Haslo", "TestTime", "Sciezka", "k"};

// A section or key name: one the program uses, another spelling of it, or a short name of the
// characters names are made of.
QString Name(FuzzedDataProvider& in, const char* const* known, size_t count)
{
    const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    QString name = QString::fromLatin1(known[in.ConsumeIntegralInRange<size_t>(0, count - 1)]);
    if (kind == 1)
        return name.toUpper();
    if (kind == 2)
        return name.toLower();
    if (kind == 3) {
        static const char kChars[] = "abcXYZ019_.-";
        name.clear();
        for (int n = in.ConsumeIntegralInRange<int>(1, 6); n > 0; --n)
            name += QLatin1Char(kChars[in.ConsumeIntegralInRange<size_t>(0, sizeof kChars - 2)]);
    }
    return name;
}

// Any UTF-16 code units, the ones the escapes are about more often.
QString Value(FuzzedDataProvider& in)
{
    static const char16_t kUnits[] = {0,      u'\\', u'u',    u' ',    u'\t',   u'\r',   u'\n',   u'=', u';', u'[', u']', u'#',
                                      0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF, 0xFFFE, 0x7F,   u'ł', u'€', u'0', u'A', u'f'};
    QString v;
    for (int n = in.ConsumeIntegralInRange<int>(0, 24); n > 0 && in.remaining_bytes() > 0; --n) {
        if (in.ConsumeBool())
            v += QChar(char16_t(in.ConsumeIntegral<uint16_t>()));
        else
            v += QChar(kUnits[in.ConsumeIntegralInRange<size_t>(0, std::size(kUnits) - 1)]);
    }
    return v;
}

struct Probe {
    QString section, key;
};

QString ModelKey(const QString& section, const QString& key)
{
    return section.toLower() + u'\n' + key.toLower();
}

const QString kAbsent = QStringLiteral("\x01(absent)");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const TIni ini(Folder().path());
    QFile::remove(ini.path());
    const std::string file = in.ConsumeRandomLengthString(4096);
    if (in.ConsumeBool()) {
        QFile f(ini.path());
        if (!f.open(QIODevice::WriteOnly) || f.write(file.data(), qint64(file.size())) != qint64(file.size()))
            FuzzFail("cannot write " + ini.path());
    }

    // The keys looked at: every name the program uses, and a few more.
    std::vector<Probe> probes;
    for (const char* s : kSections)
        for (const char* k : kKeys)
            probes.push_back({QString::fromLatin1(s), QString::fromLatin1(k)});
    for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        probes.push_back({Name(in, kSections, std::size(kSections)), Name(in, kKeys, std::size(kKeys))});

    // What the file says before any change; from then on the model says what each key holds.
    QMap<QString, QString> model;
    for (const Probe& p : probes)
        model[ModelKey(p.section, p.key)] = ini.ReadKey(p.section, p.key, kAbsent);

    const QString hex = QString::fromLatin1(QByteArray::fromStdString(file).left(200).toHex());
    QStringList done;  // the changes so far, for the message
    for (int step = in.ConsumeIntegralInRange<int>(0, 8); step > 0 && in.remaining_bytes() > 0; --step) {
        const QString section = Name(in, kSections, std::size(kSections));
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        default: {
            const QString key = Name(in, kKeys, std::size(kKeys));
            const QString value = Value(in);
            ini.WriteKey(section, key, value);
            model[ModelKey(section, key)] = value;
            probes.push_back({section, key});
            done << "WriteKey " + section + "/" + key + " (" + QString::number(value.size()) + " units)";
            break;
        }
        case 3: {
            const QString key = Name(in, kKeys, std::size(kKeys));
            ini.DeleteKey(section, key);
            model[ModelKey(section, key)] = kAbsent;
            probes.push_back({section, key});
            done << "DeleteKey " + section + "/" + key;
            break;
        }
        case 4:
            ini.DeleteSrv(section);
            for (auto it = model.begin(); it != model.end(); ++it)
                if (it.key().startsWith(section.toLower() + u'\n'))
                    it.value() = kAbsent;
            done << "DeleteSrv " + section;
            break;
        case 5: {
            // The lowest slot whose name reads empty (blanks and control characters aside).
            int free = 1;
            while (free <= MaxSerwerow && !TrimCtl(ini.ReadSrvKey(QString::number(free), QStringLiteral("Nazwa"))).isEmpty())
                ++free;
            const QString next = ini.NextFreeSrvId();
            FUZZ_REQUIRE(next == QString::number(free), "NextFreeSrvId " + next + ", the names say " + QString::number(free)
                                                            + "; file " + hex);
            ini.IsSrvNameFree(Value(in));
            break;
        }
        }
        for (const Probe& p : probes) {
            const QString got = ini.ReadKey(p.section, p.key, kAbsent);
            const QString& expected = model[ModelKey(p.section, p.key)];
            FUZZ_REQUIRE(got == expected && got.size() == expected.size(),
                         p.section + "/" + p.key + " reads " + Shown(got) + " (" + QString::number(got.size())
                             + " units), expected " + Shown(expected) + " (" + QString::number(expected.size())
                             + " units) after " + done.join(", ") + "; file as it was " + hex);
        }
    }
    return 0;
}
