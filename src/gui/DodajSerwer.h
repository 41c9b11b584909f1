#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class TIni;

// The dialog that adds a server or edits one. The caller sets IDSerwera ("0" for a new server,
// else the slot) before every opening; the dialog writes the server's keys itself.
class TFormDodajSerwer : public QDialog {
    Q_OBJECT
public:
    using Transform = std::function<QString(const QString&)>;

    TFormDodajSerwer(const TIni& ini, Transform szyfruj, Transform deszyfruj, QWidget* parent = nullptr);

    // The options dialog, hidden while the editor is open.
    void SetOptionsDialog(QWidget* options) { options_ = options; }

    QString IDSerwera = QStringLiteral("0");
    bool Zapis = false;
    bool UkrycieKonfiguracji = false;
    QString NazwaSerweraStart;

    QLineEdit* nazwa() const { return nazwa_; }
    QLineEdit* adres() const { return ip_; }
    QCheckBox* ssl() const { return ssl_; }
    QLineEdit* login() const { return login_; }
    QLineEdit* haslo() const { return haslo_; }
    QLineEdit* uwagi() const { return uwagi_; }
    QPushButton* zapiszButton() const { return zapisz_; }
    QPushButton* anulujButton() const { return anuluj_; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    bool FormCloseQuery();  // true: the close may go ahead
    void SaveServer(const QString& slot);

    const TIni& ini_;
    Transform szyfruj_;
    Transform deszyfruj_;
    QPointer<QWidget> options_;
    bool centred_ = false;

    QLineEdit* nazwa_ = nullptr;
    QLineEdit* ip_ = nullptr;
    QCheckBox* ssl_ = nullptr;
    QLineEdit* login_ = nullptr;
    QLineEdit* haslo_ = nullptr;
    QLineEdit* uwagi_ = nullptr;
    QPushButton* zapisz_ = nullptr;
    QPushButton* anuluj_ = nullptr;
};
