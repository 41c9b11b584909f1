#pragma once

#include "CycleView.h"
#include "DateTime.h"
#include "Monitor.h"
#include "Powiadomienia.h"
#include "Serwery.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <vector>

class TIni;
class TZasobnik;

// What a notification is about. A server has at most one notification of each at a time.
enum class TSprawa {
    Dostepnosc,  // the server cannot be reached, or answers again
    Zdarzenia,   // device events of the server
    Bledy,       // error lines of the server that are not a failed download (slot 0: of no server)
    Pek,         // the desktop's keyring cannot give passwords (slot 0: one for all servers)
    Certyfikat,  // the server's certificate key is no longer the one the user trusted
    LogBezZmian, // the server's log has not grown for longer than its limit
};

// What becomes of a notification: nothing, sent as a new one, replaced in place, withdrawn.
enum class TRuch { Nic, Wyslane, Zastapione, Wycofane };

struct TOperacja {
    TRuch Ruch = TRuch::Nic;
    QString Klucz;
    TPowiadomienia::Tresc Tresc;  // for Wyslane and Zastapione
};

// One server slot as the notifications see it after a cycle.
struct TSerwerAlertow {
    QString Nazwa;             // empty: a free slot
    bool Obserwowany = false;  // named, addressed and switched on: cycles visit it
    TDostepnosc Dostepnosc;
    QString Pek;               // why the keyring could not give its password; empty when it could
    TLogBezZmian Log;          // whether its log stands, and since when
};
using TSerweryAlertow = std::array<TSerwerAlertow, MaxSerwerow + 1>;

// Whether a device of a server is Down now, neither acknowledged nor muted.
using TWDown = std::function<bool(const QString& serwer, const QString& urzadzenie)>;

// Which notifications the program shows, and what happens to each as things change: one per
// server and TSprawa, replaced in place while its situation lasts, withdrawn when it ends. It only
// decides; TAlerty hands the result to the notification service (or the balloon).
class TModelPowiadomien {
public:
    static constexpr int kBledyDoPowiadomienia = 3;  // failed cycles in a row before a loss is told
    static constexpr int kKrotkoMs = 10000;          // "back again" notices go by themselves
    static constexpr int kLinieWTresci = 3;          // event lines shown; the rest are counted

    static QString Klucz(TSprawa sprawa, int slot);

    // After every cycle that reported: reachability and the keyring (told once when it starts and
    // once when it ends; held back while muted and told once the mute is over, if still so), and
    // event notices whose Down devices have all recovered or been acknowledged are withdrawn.
    std::vector<TOperacja> PoCyklu(const TSerweryAlertow& serwery, bool wyciszone, const TWDown& wDown);
    // The cycle alerts (not muted): the events and errors of its report, a notification per server.
    // A server whose download failed gets none here (its reachability is told after a cycle), nor
    // does the keyring's error line. bledyBezSerwera: the cycle had error lines of no server.
    std::vector<TOperacja> Alarm(const std::vector<TRaportSerwera>& raport, const TSerweryAlertow& serwery,
                                 bool bledyBezSerwera, const QString& tytul);
    // After every cycle that reported: a server whose trusted certificate key has changed is told
    // once, whatever the mute (nothing was sent to it, and the user must decide); the notice goes
    // when the server is downloaded again or is no longer watched.
    std::vector<TOperacja> Certyfikaty(const std::vector<TRaportSerwera>& raport, const TSerweryAlertow& serwery);
    // After every cycle that reported: a server whose log stands is told once when it starts
    // standing (held back while muted, told once the mute is over if it still stands); the notice
    // goes when the log grows again or the server is no longer watched.
    std::vector<TOperacja> LogiBezZmian(const TSerweryAlertow& serwery, bool wyciszone, TDateTime now);
    // The window is shown: what its panes show is withdrawn from the desktop.
    std::vector<TOperacja> OknoOtwarte();
    // Devices acknowledged or up again: event notices left without a Down device are withdrawn.
    std::vector<TOperacja> Odswiez(const TWDown& wDown);

    // The Down devices of an event notification, for "Potwierdź": the server and the devices.
    struct DoPotwierdzenia {
        QString Serwer;
        QStringList Urzadzenia;
    };
    DoPotwierdzenia Potwierdzenie(const QString& klucz) const;

    // The notification of klucz is not on screen (expired, dismissed, or shown as a balloon).
    void Zamknieta(const QString& klucz);
    bool Otwarta(const QString& klucz) const { return otwarte_.count(klucz) > 0; }

    // "Alfa: router port 1 awaria :brak pingu": a server's event as a line of a notification.
    static QString LiniaZdarzenia(const QString& serwer, const TZdarzenieSerwera& z);
    // Since when a log stands, as the hint and its notice say it: "14:02" today, "14.12 14:02" before.
    static QString OdKiedy(TDateTime od, TDateTime now);

private:
    enum class Etap { Nic, Zle, Dobrze };  // told: nothing, the trouble, its end
    struct Dostepnosc {
        QString nazwa;
        Etap etap = Etap::Nic;
    };
    struct Linia {
        QString urzadzenie;
        QString tekst;
        bool down = false;
    };
    struct Zdarzenia {
        QString nazwa;
        QList<Linia> linie;  // Down lines first, newest cycle first
        bool mialaDown = false;
    };

    TOperacja Pokaz(const QString& klucz, const TPowiadomienia::Tresc& tresc);
    TOperacja Wycofaj(const QString& klucz);
    static TPowiadomienia::Tresc TrescZdarzen(const QString& tytul, const QList<Linia>& linie);

    std::set<QString> otwarte_;  // keys the desktop shows now, as far as we know
    std::array<Dostepnosc, MaxSerwerow + 1> dostepnosc_;
    Etap pek_ = Etap::Nic;
    std::map<int, Zdarzenia> zdarzenia_;
    // Per slot: a changed key has been told (once while it lasts, also when the notice was dismissed
    // or shown as a balloon).
    std::array<bool, MaxSerwerow + 1> certyfikatZgloszony_{};
    std::array<QString, MaxSerwerow + 1> logi_;  // the server whose standing log was told; empty: none
    QString tytul_ = QStringLiteral("Velkor Monitor");
};

// How the program's alerts reach the user beside the cycle's own report: desktop notifications
// when the session has a service (the tray's balloon otherwise), kept quiet by a mute from the
// tray menu, with no sound or flashing in the nightly quiet hours or while the desktop does not
// want to be disturbed, and the servers that cannot be reached or whose password the keyring
// cannot give, told apart from device events. Every setting is read afresh when it matters.
class TAlerty : public QObject {
    Q_OBJECT
public:
    using BalloonKind = CycleView::BalloonKind;

    static constexpr int kBledyDoPowiadomienia = TModelPowiadomien::kBledyDoPowiadomienia;
    // "Wycisz urządzenie" on an event notification mutes its devices this long.
    static constexpr int kWyciszenieUrzadzeniaGodzin = 4;

    TAlerty(const TIni& ini, const TClock& clock, TZasobnik& tray, QObject* parent = nullptr);

    void SetPowiadomienia(TPowiadomienia* powiadomienia);

    bool Wyciszone() const;
    bool CiszaNocna() const;
    // The desktop's do-not-disturb, as the notification service last told it.
    bool NiePrzeszkadzac() const;
    // A mute of minutes (-1: until revoked), stored so that it outlives the program; lifted again.
    void Wycisz(int minutes);
    void WlaczPowiadomienia();

    // The cycle alerts: a notification per server of its events and errors, or the balloon (its
    // title, text and kind as the tray holds them); nothing while muted.
    void ShowBalloon(const TMonitor& monitor);
    // Whether sound and flashing may go ahead now.
    bool Glosno() const { return !Wyciszone() && !CiszaNocna() && !NiePrzeszkadzac(); }

    // The hint's lines after the cycle's: servers out of reach, logs that stand, the keyring, muted
    // devices, a mute, the quiet hours, the desktop's do-not-disturb.
    QStringList HintLines(const TMonitor& monitor) const;
    // After a cycle: reachability, keyring and standing log notifications, recovered devices'
    // notices withdrawn; whether any server is out of reach now.
    bool AfterCycle(const TMonitor& monitor);
    // After acknowledgements and mutes: the notices left without a Down device that is neither
    // acknowledged nor muted go.
    void Odswiez(const TMonitor& monitor);
    // The window is shown: event and error notifications are withdrawn.
    void OknoOtwarte();

    int notificationsShown() const { return notificationsShown_; }
    const TModelPowiadomien& model() const { return model_; }

signals:
    void showRequested();  // "Pokaż" on a notification: as a click on the balloon
    void muteChanged();  // the mute, or the desktop's do-not-disturb: what the hint says
    // "Potwierdź" on an event notification: these Down devices of the server.
    void confirmRequested(const QString& serwer, const QStringList& urzadzenia);
    // "Wycisz urządzenie" on an event notification: mute these devices of the server for hours.
    void muteDevicesRequested(const QString& serwer, const QStringList& urzadzenia, int hours);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;  // the window shown

private:
    QString Setting(const QString& key, const QString& def) const;  // the default when config.ini cannot be read
    bool NativeNotifications() const;
    void Wykonaj(const std::vector<TOperacja>& operacje);
    static TSerweryAlertow Serwery(const TMonitor& monitor);
    static TWDown WDown(const TMonitor& monitor);

    const TIni& ini_;
    const TClock& clock_;
    TZasobnik& tray_;
    TPowiadomienia* powiadomienia_ = nullptr;
    TModelPowiadomien model_;
    int notificationsShown_ = 0;
};
