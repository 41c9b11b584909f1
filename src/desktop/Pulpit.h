#pragma once

#include <QDBusConnection>
#include <QNetworkInformation>
#include <QObject>
#include <QTimer>

#include <optional>

class QDBusPendingCallWatcher;

// What the desktop says about the machine and its network, as signals; no widgets.
//
// Sleep: logind's PrepareForSleep on the system bus (only from the owner of org.freedesktop.login1,
// so no other client can put the program to sleep). While logind is there the program holds a
// "delay" inhibitor lock, so the machine waits for it (within logind's own bound) before it sleeps:
// zasypia() is emitted first, and the lock is released once its directly connected handlers have
// returned; it is taken again on waking. No bus, or no logind on it: nothing happens.
//
// Network: Qt's network information, NetworkManager's backend where NetworkManager answers on the
// system bus, else Qt's default for the platform. Where none loads, nothing happens. The backend
// that reads GLib's network monitor is not used: with no default route it calls a working local
// network "disconnected", and the servers watched are often on such a network.
class TPulpit : public QObject {
    Q_OBJECT
public:
    explicit TPulpit(QObject* parent = nullptr);
    ~TPulpit() override;

    // Starts listening to logind on this bus (the system bus in the program).
    void SluchajSnu(const QDBusConnection& bus);
    // Loads a network information backend and emits siec() with its first answer; false when none
    // loaded or it cannot tell reachability (siec() is then never emitted).
    bool SluchajSieci();

    // The machine's network as a yes or no: only Disconnected is no. Unknown (NetworkManager
    // asleep or connecting, say) tells nothing: the last known state stands.
    static std::optional<bool> JestSiec(QNetworkInformation::Reachability r);
    // A reachability as the backend tells it. The first known answer is told at once; after that
    // siec() tells a change once it has held for the debounce time (a link that flaps faster tells
    // nothing), and the yes or no told last is what stands.
    void Dostepnosc(QNetworkInformation::Reachability r);
    // The debounce time in ms (kZwlokaSieciMs unless set; 0: every change at once).
    void UstawZwlokeSieci(int ms) { zwlokaMs_ = ms; }
    static constexpr int kZwlokaSieciMs = 3000;

    // A delay lock is held now.
    bool Blokada() const { return blokada_ >= 0; }

signals:
    void zasypia();         // the machine is about to sleep
    void obudzony();        // it has woken
    void siec(bool jest);   // the network is there (true) or gone (false)

private:
    void WezBlokade();
    void ZwolnijBlokade();
    Q_SLOT void OnPrepareForSleep(bool start);

    std::optional<QDBusConnection> bus_;
    QDBusPendingCallWatcher* prosba_ = nullptr;  // an Inhibit call not yet answered
    int blokada_ = -1;                            // the lock's descriptor
    bool spi_ = false;                            // between PrepareForSleep(true) and (false)
    void Zwloka();

    std::optional<bool> siec_;    // as told last
    bool ostatnia_ = true;        // as the backend said last (Unknown aside)
    int zwlokaMs_ = kZwlokaSieciMs;
    QTimer* zwloka_ = nullptr;
};
