#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class TIni;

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

    // The options dialog, hidden while the editor is open.
    void SetOptionsDialog(QWidget* options) { options_ = options; }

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

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString FormShow();  // the error of the password's loading, or empty
    QString LoadPassword() const;
    bool FormCloseQuery();  // true: the close may go ahead
    bool SaveServer(const QString& slot);  // false: the keyring refused the password
    bool UseKeyring() const;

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
};
