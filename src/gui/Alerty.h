#pragma once

#include "CycleView.h"
#include "DateTime.h"
#include "Serwery.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>

class TIni;
class TMonitor;
class TPowiadomienia;
class TZasobnik;

// How the program's alerts reach the user beside the cycle's own report: desktop notifications
// when the session has a service (the tray's balloon otherwise), kept quiet by a mute from the
// tray menu or in the nightly quiet hours, and the servers that cannot be reached, told apart from
// device events. Every setting is read afresh when it matters.
class TAlerty : public QObject {
    Q_OBJECT
public:
    using BalloonKind = CycleView::BalloonKind;

    // Failed cycles in a row before a server's loss is notified.
    static constexpr int kBledyDoPowiadomienia = 3;

    TAlerty(const TIni& ini, const TClock& clock, TZasobnik& tray, QObject* parent = nullptr);

    void SetPowiadomienia(TPowiadomienia* powiadomienia);

    bool Wyciszone() const;
    bool CiszaNocna() const;
    // A mute of minutes (-1: until revoked), stored so that it outlives the program; lifted again.
    void Wycisz(int minutes);
    void WlaczPowiadomienia();

    // The cycle's balloon (its title, text and kind as the tray holds them): a notification, or the
    // balloon; nothing while muted.
    void ShowBalloon();
    // A message of the program's own: the same way, beside the cycle's balloon.
    void Powiadom(const QString& title, const QString& text, BalloonKind kind);
    // Whether sound and flashing may go ahead now.
    bool Glosno() const { return !Wyciszone() && !CiszaNocna(); }

    // The hint's lines after the cycle's: servers out of reach, a mute, the quiet hours.
    QStringList HintLines(const TMonitor& monitor) const;
    // After a cycle: a notification when a server has failed three cycles in a row, and one when it
    // answers again; whether any server is out of reach now.
    bool AfterCycle(const TMonitor& monitor);

    int notificationsShown() const { return notificationsShown_; }

signals:
    void showRequested();  // "Pokaż" on a notification: as a click on the balloon
    void muteChanged();

private:
    QString Setting(const QString& key, const QString& def) const;  // the default when config.ini cannot be read
    bool NativeNotifications() const;

    const TIni& ini_;
    const TClock& clock_;
    TZasobnik& tray_;
    TPowiadomienia* powiadomienia_ = nullptr;
    int notificationsShown_ = 0;
    std::array<int, MaxSerwerow + 1> bledy_{};  // failed cycles in a row, as last told
};
