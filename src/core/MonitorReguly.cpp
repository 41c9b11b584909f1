// The user's rules about single devices and servers: mutes of a device, the lines a server's
// rules leave out, a log that has stopped growing.

#include "AtomicFile.h"
#include "MonitorImpl.h"
#include "logformat/LogFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace monitor;

namespace {

// Keeps the mutes of single devices, withdraws acknowledgements, hands out each server's line
// filter and judges when a log has stood still too long. The mutes sit in a map from (server,
// device) to an end time, 0 meaning no end, and changes to it are written to a JSON file once a
// path has been set. NoteGrowth records the size of a log at a good download, and Stoi weighs that
// record against the server's limit in hours, both for the cycle's report and for LogBezZmian.
const QString kDoOdwolania = QStringLiteral("do odwołania");

}  // namespace

std::vector<std::pair<QString, QString>> TMonitor::Potwierdzenia() const
{
    std::vector<std::pair<QString, QString>> out;
    for (const auto& [key, text] : d->potwierdzone)
        out.push_back(key);
    return out;
}

bool TMonitor::CofnijPotwierdzenie(const QString& serwer, const QString& urzadzenie)
{
    if (d->potwierdzone.erase({serwer, urzadzenie}) == 0)
        return false;
    d->ZapiszPotwierdzenia();
    return true;
}

bool TMonitor::Impl::Wyciszony(const QString& server, QStringView device) const
{
    if (wyciszone.empty())
        return false;
    const auto it = wyciszone.find({server, device.toString()});
    // The end itself is already outside the mute: one that runs until 10:00 no longer holds at
    // 10:00. UsunWygasleWyciszenia draws the same line, so an expired entry still in the map has
    // no effect.
    return it != wyciszone.end() && (it->second == 0 || it->second > clock.Now());
}

void TMonitor::Impl::UsunWygasleWyciszenia()
{
    const TDateTime now = clock.Now();
    const size_t before = wyciszone.size();
    std::erase_if(wyciszone, [&](const auto& w) { return w.second != 0 && w.second <= now; });
    if (wyciszone.size() != before)
        ZapiszWyciszenia();
}

void TMonitor::UstawPlikWyciszen(const QString& path)
{
    // Set before the file is read: when reading fails, later changes to the mutes still have a
    // place to be written.
    d->plikWyciszen = path;
    // Read as the acknowledgements are: a regular file at the name itself, within a bound.
    constexpr qint64 kNajwiecejBajtow = 16 * 1024 * 1024;
    QByteArray bytes;
    if (ReadLocalFile(path, kNajwiecejBajtow, true, bytes) != LocalFileRead::Read)
        return;
    // Kept as read, so that ZapiszWyciszenia can tell whether the file already holds the current
    // mutes.
    d->zapisaneWyciszenia = bytes;
    // Bytes that are not a JSON array give an empty array here, and the loop adds nothing.
    const QJsonArray all = QJsonDocument::fromJson(bytes).array();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        const QString serwer = o.value(QStringLiteral("serwer")).toString();
        const QString urzadzenie = o.value(QStringLiteral("urzadzenie")).toString();
        const QString doKiedy = o.value(QStringLiteral("do")).toString();
        if (serwer.isEmpty())
            continue;
        TDateTime t = 0;
        if (doKiedy != kDoOdwolania) {
            const QDateTime parsed = QDateTime::fromString(doKiedy, Qt::ISODate);
            // An unreadable end drops the entry. Letting it through would leave t at 0, which
            // means muted until revoked.
            if (!parsed.isValid())
                continue;
            t = ToDayCount(parsed);
        }
        d->wyciszone[{serwer, urzadzenie}] = t;
    }
    // Mutes that ran out since the file was written go now, and the file is rewritten if there
    // were any.
    d->UsunWygasleWyciszenia();
}

void TMonitor::Impl::ZapiszWyciszenia()
{
    if (plikWyciszen.isEmpty())
        return;
    QJsonArray all;
    for (const auto& [key, until] : wyciszone)
        all.append(QJsonObject{{QStringLiteral("serwer"), key.first},
                               {QStringLiteral("urzadzenie"), key.second},
                               {QStringLiteral("do"), until == 0 ? kDoOdwolania
                                                                 : FromDayCount(until).toString(Qt::ISODate)}});
    // The map iterates in key order, so the same mutes give the same bytes and the comparison
    // below can spare a write.
    const QByteArray bytes = QJsonDocument(all).toJson();
    if (bytes == zapisaneWyciszenia)
        return;
    // Remembered only after a successful write; after a failed one the next call tries again.
    if (WriteFileAtomically(plikWyciszen, bytes, true))
        zapisaneWyciszenia = bytes;
}

void TMonitor::WyciszUrzadzenie(const QString& serwer, const QString& urzadzenie, TDateTime doKiedy)
{
    d->wyciszone[{serwer, urzadzenie}] = doKiedy;
    // An end that has already passed removes the entry just set, so such a call leaves the device
    // unmuted.
    d->UsunWygasleWyciszenia();
    // Needed because the call above writes only when it removed something. If it did write, the
    // bytes match and this does nothing.
    d->ZapiszWyciszenia();
}

bool TMonitor::WyciszWpis(const QString& wpis, TDateTime doKiedy)
{
    const auto [serwer, urzadzenie] = DeviceOfEntry(wpis);
    if (serwer.isEmpty())
        return false;
    WyciszUrzadzenie(serwer, urzadzenie, doKiedy);
    return true;
}

bool TMonitor::OdwolajWyciszenie(const QString& serwer, const QString& urzadzenie)
{
    if (d->wyciszone.erase({serwer, urzadzenie}) == 0)
        return false;
    d->ZapiszWyciszenia();
    return true;
}

bool TMonitor::Wyciszone(const QString& serwer, const QString& urzadzenie) const
{
    return d->Wyciszony(serwer, urzadzenie);
}

std::vector<TWyciszenieUrzadzenia> TMonitor::Wyciszenia() const
{
    std::vector<TWyciszenieUrzadzenia> out;
    const TDateTime now = d->clock.Now();
    // Expired mutes can stay in the map until the next clean-up, so they are left out here.
    for (const auto& [key, until] : d->wyciszone)
        if (until == 0 || until > now)
            out.push_back({key.first, key.second, until});
    return out;
}

const TFiltrLinii& TMonitor::Impl::Filtr(int slot)
{
    auto& [source, filtr] = filtry[size_t(slot)];
    // The filter is compiled again only when the slot's patterns differ from those it was built
    // from. The returned reference points into the per-slot array, so a later rebuild changes what
    // it refers to.
    if (source != m.Srv[slot].Pomijaj) {
        source = m.Srv[slot].Pomijaj;
        filtr = TFiltrLinii(source);
    }
    return filtr;
}

bool TMonitor::Impl::Stoi(int slot, TDateTime now) const
{
    const TDaneSerwera& s = m.Srv[slot];
    const TWzrost& w = wzrost[size_t(slot)];
    // A limit of 0 switches the check off, a size of -1 means no good download yet, and another
    // name means the slot now belongs to a different server. Times are in days: a limit of 6 h is
    // 0.25, and the log must stand still for longer than that.
    return s.LogBezZmian > 0 && w.rozmiar >= 0 && w.nazwa == s.Nazwa && now - w.zmiana > s.LogBezZmian / 24.0;
}

// A good download of slot i: whether its log has grown since the last one. At the first, the log
// is taken to have last grown at its newest line's stamp (or now, when none can be read).
void TMonitor::Impl::NoteGrowth(int i, const TFetchResult& r, TDateTime fetchStart, CycleLists& lists)
{
    TWzrost& w = wzrost[size_t(i)];
    const TDaneSerwera& s = m.Srv[i];
    // The size of the text; where a fetcher does not say it, what its lines come to.
    qint64 size = r.Size;
    if (size <= 0) {
        // One is added per line for its break: lines of 10 and 20 characters and a torn tail of 5
        // come to 11 + 21 + 5 = 37.
        for (const QString& line : r.Plik)
            size += line.size() + 1;
        size += r.Torn.size();
    }
    if (w.nazwa != s.Nazwa || w.rozmiar < 0) {
        w = TWzrost{};
        w.nazwa = s.Nazwa;
        w.zmiana = fetchStart;
        // Goes back from the end of the log to the first line whose stamp can be read.
        for (qsizetype k = r.Plik.size() - 1; k >= 0; --k) {
            const LogRecord rec = SplitLogLine(r.Plik[k]);
            TDateTime t = 0;
            if (rec[LogRecord::EventDate].isEmpty() || !TryParseStamp(BuildStamp(rec), t))
                continue;
            // A stamp ahead of the download is cut to fetchStart, as a future time would put off
            // the moment the log counts as standing still.
            w.zmiana = std::min(t, fetchStart);
            break;
        }
        // Any difference counts as a change, a smaller size too, so a log that was started afresh
        // is not taken for a standing one.
        w.rozmiar = size;
    } else if (size != w.rozmiar) {
        w.rozmiar = size;
        w.zmiana = fetchStart;
        w.zgloszony = false;
    }
    const TDateTime now = clock.Now();
    if (Stoi(i, now)) {
        lists.Serwer(i, s.Nazwa).LogBezZmian = true;
        // The server's flag is set in each cycle while the log stands, but the error line is given
        // once per standstill.
        if (!w.zgloszony) {
            w.zgloszony = true;
            lists.FetchErrors << CutLine(MakeErrorLine(
                now, QStringLiteral("Błąd: %1 -> log bez zmian od %2 (dłużej niż %3 h): jego urządzenia nie są uznawane za "
                                    "sprawne")
                         .arg(s.Nazwa, FormatDateTime(w.zmiana).left(16))
                         .arg(s.LogBezZmian)));
        }
    } else {
        w.zgloszony = false;
    }
}

TLogBezZmian TMonitor::LogBezZmian(int slot) const
{
    if (slot < 1 || slot > MaxSerwerow)
        return {};
    const Impl::TWzrost& w = d->wzrost[size_t(slot)];
    TLogBezZmian out;
    out.LimitGodzin = Srv[slot].LogBezZmian;
    // After the slot has passed to another server the recorded time is not about it, so 0 is
    // given.
    out.BezZmianOd = w.nazwa == Srv[slot].Nazwa ? w.zmiana : 0;
    out.Stoi = d->Stoi(slot, d->clock.Now());
    return out;
}

int TMonitor::Pominiete() const
{
    return d->pominiete;
}
