#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class TIni;
class TSprawdzenie;
struct TFetchRequest;
struct TWynikSprawdzenia;

// Where the program keeps server passwords beside config.ini: the desktop's keyring. Every hook
// may be left empty; the editor then keeps passwords scrambled in config.ini only.
struct TPasswordStore {
    // The password the keyring holds for the server of this name; std::nullopt when it has none
    // or cannot give it (the hook has shown its own error then).
    std::function<std::optional<QString>(const QString& serverName)> readKeyring;
    // Stores the password under the server's name. oldName is the name under which the keyring
    // holds this server's password until now (empty: it holds none); when it differs from
    // serverName the entry moves to the new name. False after the hook has shown its own error.
    std::function<bool(const QString& serverName, const QString& password, const QString& oldName)> saveKeyring;
    // Forgets the server's password.
    std::function<void(const QString& serverName)> deleteKeyring;
};

// The dialog that adds a server or edits one. The caller sets IDSerwera ("0" for a new server,
// else the slot) before every opening; the dialog writes the server's keys itself.
class TFormDodajSerwer : public QDialog {
    Q_OBJECT
public:
    using Transform = std::function<QString(const QString&)>;

    TFormDodajSerwer(const TIni& ini, Transform szyfruj, Transform deszyfruj, QWidget* parent = nullptr);
    ~TFormDodajSerwer() override;

    // The options dialog, hidden while the editor is open.
    void SetOptionsDialog(QWidget* options) { options_ = options; }

    // How the program scrambles a stored secret, and back (for other secrets kept alike).
    const Transform& Szyfruj() const { return szyfruj_; }
    const Transform& Deszyfruj() const { return deszyfruj_; }

    // The keyring hooks. Saving uses the keyring when "Keyring" in section "0" is "1" and
    // saveKeyring is set: "Haslo" is then written empty and "HasloKeyring" as "1".
    void SetPasswordStore(TPasswordStore store) { store_ = std::move(store); }
    const TPasswordStore& PasswordStore() const { return store_; }

    QString IDSerwera = QStringLiteral("0");
    bool Zapis = false;
    bool UkrycieKonfiguracji = false;
    QString NazwaSerweraStart;

    QLineEdit* nazwa() const { return nazwa_; }
    QLineEdit* adres() const { return ip_; }
    QCheckBox* ssl() const { return ssl_; }
    QCheckBox* aktywny() const { return aktywny_; }
    QLineEdit* login() const { return login_; }
    QLineEdit* haslo() const { return haslo_; }
    QLineEdit* uwagi() const { return uwagi_; }
    QPushButton* zapiszButton() const { return zapisz_; }
    QPushButton* anulujButton() const { return anuluj_; }
    QLineEdit* certyfikatKlienta() const { return certKlienta_; }
    QLineEdit* hasloCertyfikatu() const { return hasloCert_; }
    QPushButton* sprawdzButton() const { return sprawdz_; }
    QLabel* wynikSprawdzenia() const { return wynik_; }
    QLabel* certyfikat() const { return certyfikat_; }
    QPushButton* ufajButton() const { return ufaj_; }
    QLabel* zaufanyKlucz() const { return pinInfo_; }
    QPushButton* nieUfajButton() const { return nieUfaj_; }
    // The server's rules: the lines to leave out (Pomijaj, one pattern a line) and the hours after
    // which a log that has not grown is told (LogBezZmian, 0: never).
    QPlainTextEdit* pomijaj() const { return pomijaj_; }
    QSpinBox* logBezZmian() const { return logBezZmian_; }
    // The pin the dialog will save: the public key the user trusts ("sha256//…"), or empty.
    const QString& Pin() const { return pin_; }
    bool SprawdzanieTrwa() const;

    // "Sprawdź połączenie": one download with the values as typed; the answer below the fields.
    void SprawdzPolaczenie();
    // What the connection test asks for, from the fields and the options (section "0"); its proxy is
    // put in by SprawdzPolaczenie, as the cycle puts it in (UstawProxy).
    TFetchRequest ZadanieSprawdzenia() const;

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString FormShow();  // the error of the password's loading, or empty
    QString LoadPassword() const;
    bool FormCloseQuery();  // true: the close may go ahead
    bool SaveServer(const QString& slot);  // false: the keyring refused the password
    bool UseKeyring() const;
    void PokazWynik(const TWynikSprawdzenia& w);
    void PokazPin();
    void WyczyscWynik();

    const TIni& ini_;
    Transform szyfruj_;
    Transform deszyfruj_;
    TPasswordStore store_;
    bool hasloWKeyring_ = false;  // the edited server's password lived in the keyring when loaded
    QPointer<QWidget> options_;
    bool centred_ = false;

    QLineEdit* nazwa_ = nullptr;
    QLineEdit* ip_ = nullptr;
    QCheckBox* ssl_ = nullptr;
    QLineEdit* login_ = nullptr;
    QLineEdit* haslo_ = nullptr;
    QLineEdit* uwagi_ = nullptr;
    QCheckBox* aktywny_ = nullptr;
    QPushButton* zapisz_ = nullptr;
    QPushButton* anuluj_ = nullptr;
    QLineEdit* certKlienta_ = nullptr;
    QLineEdit* hasloCert_ = nullptr;
    QPushButton* sprawdz_ = nullptr;
    QLabel* wynik_ = nullptr;
    QLabel* certyfikat_ = nullptr;
    QPushButton* ufaj_ = nullptr;
    QLabel* pinInfo_ = nullptr;
    QPushButton* nieUfaj_ = nullptr;
    QPlainTextEdit* pomijaj_ = nullptr;
    QSpinBox* logBezZmian_ = nullptr;
    QString pin_;
    QString pinNowy_;  // the pin "Ufaj temu certyfikatowi" would take
    std::unique_ptr<TSprawdzenie> sprawdzenie_;
};
