#pragma once

#include "Monitor.h"

#include <QDialog>
#include <QString>
#include <QTime>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimeEdit;
class QTreeWidget;
class TFormDodajSerwer;
class TIni;

// What the page "Reguły" asks of the monitor. A hook left empty leaves its list empty.
struct TRegulyHooks {
    std::function<std::vector<TWyciszenieUrzadzenia>()> wyciszenia;  // the mutes in force
    std::function<bool(const QString& serwer, const QString& urzadzenie)> odwolaj;
    std::function<std::vector<std::pair<QString, QString>>()> potwierdzenia;  // (server, device)
    std::function<bool(const QString& serwer, const QString& urzadzenie)> cofnij;
};

// The options dialog: the server list (written at once through the server editor and "Usuń"),
// the rules of devices and servers (changed at once by their buttons) and the options of
// section "0" (written only by "OK").
class TFormKonfiguracja : public QDialog {
    Q_OBJECT
public:
    TFormKonfiguracja(const TIni& ini, TFormDodajSerwer& editor, std::function<QString()> domyslnyDzwiek,
                      QWidget* parent = nullptr);

    // Shows the dialog modally; true when it closed with OK. Runs its own loop so that the
    // server editor can hide and show the dialog while it is open.
    bool ShowModal();

    // The state of the autostart box when the dialog was last loaded.
    bool AutorunOnStart = false;

    // Moves the stored passwords into the keyring (on) or back into config.ini (off). "OK" calls it
    // when the keyring box has changed, before "Keyring" is written; false means the move failed
    // and the hook has shown its own error: "Keyring" then stays as it was.
    void SetKeyringSwitch(std::function<bool(bool on)> move) { keyringSwitch_ = std::move(move); }

    // The monitor's mutes and acknowledgements for the page "Reguły".
    void SetRegulyHooks(TRegulyHooks hooks) { reguly_ = std::move(hooks); }

    // The next opening shows the page "Serwery" with "Dodaj" focused.
    void OpenOnServersPage() { openOnServers_ = true; }

    // Handlers, public for tests.
    void FormShow();
    void WczytajListeSerwerow();
    void OkClick();
    void DodajClick();
    void EdytujClick();
    void UsunClick();
    void OdswiezClick();
    void BrowseSoundClick();
    void PlaySoundClick();
    void BrowseCaClick();
    // The page "Reguły": its lists filled afresh (throws TError when config.ini cannot be read),
    // and its buttons, each on the selected row.
    void WczytajReguly();
    void ZakonczWyciszenieClick();
    void CofnijPotwierdzenieClick();
    void UsunPomijanieClick();
    void WylaczLimitClick();

    QTabWidget* tabs() const { return tabs_; }
    QTreeWidget* LV1() const { return lv1_; }
    QLineEdit* sciezka() const { return sciezka_; }
    QSpinBox* testTime() const { return testTime_; }
    QSpinBox* repeatTime() const { return repeatTime_; }
    QSpinBox* connectTimeout() const { return connectTimeout_; }
    QSpinBox* historia() const { return historia_; }
    QCheckBox* sound() const { return sound_; }
    QLineEdit* sciezkaDzwiek() const { return sciezkaDzwiek_; }
    QComboBox* styl() const { return styl_; }
    QCheckBox* minimalizuj() const { return minimalizuj_; }
    QCheckBox* autostart() const { return autostart_; }
    QLineEdit* caFile() const { return caFile_; }
    QCheckBox* powiadomienia() const { return powiadomienia_; }
    QCheckBox* keyring() const { return keyring_; }
    QCheckBox* ciszaNocna() const { return ciszaNocna_; }
    QTimeEdit* ciszaOd() const { return ciszaOd_; }
    QTimeEdit* ciszaDo() const { return ciszaDo_; }
    QComboBox* proxyTryb() const { return proxyTryb_; }
    QLineEdit* proxyAdres() const { return proxyAdres_; }
    QLineEdit* proxyLogin() const { return proxyLogin_; }
    QLineEdit* proxyHaslo() const { return proxyHaslo_; }
    QLabel* proxyPodpowiedz() const { return proxyPodpowiedz_; }
    QPushButton* dodajButton() const { return dodaj_; }
    QWidget* regulyPage() const { return regulyPage_; }
    QTreeWidget* wyciszone() const { return wyciszone_; }
    QTreeWidget* potwierdzone() const { return potwierdzone_; }
    QTreeWidget* regulySerwerow() const { return regulySerwerow_; }
    QPushButton* zakonczWyciszenieButton() const { return zakonczWyciszenie_; }
    QPushButton* cofnijPotwierdzenieButton() const { return cofnijPotwierdzenie_; }
    QPushButton* usunPomijanieButton() const { return usunPomijanie_; }
    QPushButton* wylaczLimitButton() const { return wylaczLimit_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* anulujButton() const { return anuluj_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString selectedId() const;
    void focusList();
    void WriteDesktopKeys();
    void ProxyTrybChanged();
    // What "OK" writes as ProxyHaslo: nothing (std::nullopt) while the field shows what was loaded.
    // Throws TError when the password cannot be scrambled.
    std::optional<QString> ProxyHasloToWrite() const;
    void WriteProxyKeys(const std::optional<QString>& haslo);
    void OdswiezReguly();  // WczytajReguly, its error shown
    void UstawPrzyciskiRegul();
    void UsunKluczReguly(const QString& key);

    const TIni& ini_;
    TFormDodajSerwer& editor_;
    std::function<QString()> domyslnyDzwiek_;
    std::function<bool(bool on)> keyringSwitch_;
    TRegulyHooks reguly_;
    bool centred_ = false;
    bool openOnServers_ = false;

    // What the desktop settings showed when loaded, and whether their keys were in the file:
    // "OK" writes such a key only when it was there or its control has changed.
    struct Loaded {
        bool powiadomienia = true;
        bool powiadomieniaPresent = false;
        bool keyring = false;
        bool keyringPresent = false;
        bool cisza = false;
        QTime ciszaOd, ciszaDo;
        // The proxy's keys likewise; the password as shown, and whether the stored one could not be
        // read back (the field then shows it empty, and "OK" writes what the field holds).
        int proxyTryb = 0;
        bool proxyTrybPresent = false;
        QString proxyAdres, proxyLogin, proxyHaslo;
        bool proxyAdresPresent = false;
        bool proxyLoginPresent = false;
        bool proxyHasloUnreadable = false;
    } loaded_;

    QTabWidget* tabs_ = nullptr;
    QTreeWidget* lv1_ = nullptr;
    QLineEdit* sciezka_ = nullptr;
    QSpinBox* testTime_ = nullptr;
    QSpinBox* repeatTime_ = nullptr;
    QSpinBox* connectTimeout_ = nullptr;
    QSpinBox* historia_ = nullptr;
    QCheckBox* sound_ = nullptr;
    QLineEdit* sciezkaDzwiek_ = nullptr;
    QComboBox* styl_ = nullptr;
    QCheckBox* minimalizuj_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QLineEdit* caFile_ = nullptr;
    QCheckBox* powiadomienia_ = nullptr;
    QCheckBox* keyring_ = nullptr;
    QCheckBox* ciszaNocna_ = nullptr;
    QTimeEdit* ciszaOd_ = nullptr;
    QTimeEdit* ciszaDo_ = nullptr;
    QComboBox* proxyTryb_ = nullptr;
    QLineEdit* proxyAdres_ = nullptr;
    QLineEdit* proxyLogin_ = nullptr;
    QLineEdit* proxyHaslo_ = nullptr;
    QLabel* proxyPodpowiedz_ = nullptr;
    QPushButton* dodaj_ = nullptr;
    QWidget* regulyPage_ = nullptr;
    QTreeWidget* wyciszone_ = nullptr;
    QTreeWidget* potwierdzone_ = nullptr;
    QTreeWidget* regulySerwerow_ = nullptr;
    QPushButton* zakonczWyciszenie_ = nullptr;
    QPushButton* cofnijPotwierdzenie_ = nullptr;
    QPushButton* usunPomijanie_ = nullptr;
    QPushButton* wylaczLimit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* anuluj_ = nullptr;
};
