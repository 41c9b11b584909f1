#include "DodajSerwer.h"

#include "Aplikacja.h"
#include "Dialogs.h"
#include "Error.h"
#include "INI.h"
#include "Serwery.h"
#include "UrlText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

const QString kAktywny = QStringLiteral("Aktywny");
const QString kHasloKeyring = QStringLiteral("HasloKeyring");

// True when the key is in the section, also with an empty value.
bool keyPresent(const TIni& ini, const QString& section, const QString& key)
{
    return ini.ReadKey(section, key, QStringLiteral("0")) == ini.ReadKey(section, key, QStringLiteral("1"));
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

TFormDodajSerwer::TFormDodajSerwer(const TIni& ini, Transform szyfruj, Transform deszyfruj, QWidget* parent)
    : QDialog(parent), ini_(ini), szyfruj_(std::move(szyfruj)), deszyfruj_(std::move(deszyfruj))
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);

    nazwa_ = new QLineEdit(this);
    ip_ = new QLineEdit(this);
    ssl_ = new QCheckBox(QStringLiteral("SSL"), this);
    login_ = new QLineEdit(this);
    haslo_ = new QLineEdit(this);
    haslo_->setEchoMode(QLineEdit::Password);
    haslo_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // every character as "*"
    uwagi_ = new QLineEdit(this);
    aktywny_ = new QCheckBox(QStringLiteral("Aktywny (monitorowany)"), this);
    aktywny_->setChecked(true);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);
    auto caption = [this](const QString& text, QWidget* buddy) {
        auto* l = new QLabel(text, this);
        l->setBuddy(buddy);
        return l;
    };
    grid->addWidget(caption(QStringLiteral("Nazwa serwera"), nazwa_), 0, 0, 1, 2);
    grid->addWidget(nazwa_, 1, 0, 1, 2);
    grid->addWidget(caption(QStringLiteral("Adres IP"), ip_), 2, 0);
    grid->addWidget(ip_, 3, 0);
    grid->addWidget(ssl_, 3, 1);
    grid->addWidget(caption(QStringLiteral("Login"), login_), 4, 0);
    grid->addWidget(login_, 5, 0);
    grid->addWidget(caption(QStringLiteral("Hasło"), haslo_), 6, 0);
    grid->addWidget(haslo_, 7, 0);
    grid->addWidget(caption(QStringLiteral("Uwagi"), uwagi_), 8, 0, 1, 2);
    grid->addWidget(uwagi_, 9, 0, 1, 2);
    grid->setRowMinimumHeight(10, 6);
    grid->addWidget(aktywny_, 11, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    zapisz_ = new QPushButton(QStringLiteral("Zapisz"), this);
    anuluj_ = new QPushButton(QStringLiteral("Anuluj"), this);
    // Enter in a field presses "Zapisz"; on a focused button Enter presses that button.
    zapisz_->setDefault(true);
    zapisz_->setAutoDefault(true);
    anuluj_->setAutoDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(zapisz_);
    buttons->addWidget(anuluj_);

    auto* root = new QVBoxLayout(this);
    root->addLayout(grid);
    root->addSpacing(8);
    root->addLayout(buttons);
    setFixedSize(360, sizeHint().height());

    setTabOrder(nazwa_, ip_);
    setTabOrder(ip_, ssl_);
    setTabOrder(ssl_, login_);
    setTabOrder(login_, haslo_);
    setTabOrder(haslo_, uwagi_);
    setTabOrder(uwagi_, aktywny_);
    setTabOrder(aktywny_, zapisz_);
    setTabOrder(zapisz_, anuluj_);

    connect(zapisz_, &QPushButton::clicked, this, [this]() {
        Zapis = true;
        done(QDialog::Accepted);
    });
    connect(anuluj_, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormDodajSerwer::showEvent(QShowEvent* event)
{
    // A window manager restoring the minimised dialog shows it again: that is no new opening.
    if (event->spontaneous()) {
        QDialog::showEvent(event);
        return;
    }
    Dialogs::CentreOnFirstShow(this, centred_);
    QDialog::showEvent(event);
    const QString passwordError = FormShow();
    nazwa_->setFocus(Qt::OtherFocusReason);
    if (!passwordError.isEmpty())
        TAplikacja::ShowError(passwordError);
}

QString TFormDodajSerwer::FormShow()
{
    Zapis = false;
    UkrycieKonfiguracji = options_ && options_->isVisible();
    if (UkrycieKonfiguracji)
        options_->hide();
    QString passwordError;
    if (IDSerwera != QLatin1String("0")) {
        setWindowTitle(QStringLiteral("Edycja danych serwera"));
        nazwa_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Nazwa")));
        ip_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("IP")));
        login_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Login")));
        haslo_->clear();
        uwagi_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Uwagi")));
        ssl_->setChecked(ini_.ReadSrvKey(IDSerwera, QStringLiteral("SSL")) == QLatin1String("1"));
        aktywny_->setChecked(ini_.ReadSrvKey(IDSerwera, kAktywny) != QLatin1String("0"));
        hasloWKeyring_ = ini_.ReadSrvKey(IDSerwera, kHasloKeyring) == QLatin1String("1");
        // The password comes last: a key file or keyring that fails leaves only this field empty.
        try {
            haslo_->setText(LoadPassword());
        } catch (const TError& e) {
            passwordError = e.message();
        }
    } else {
        setWindowTitle(QStringLiteral("Dodawanie nowego serwera"));
        nazwa_->clear();
        ip_->clear();
        login_->clear();
        haslo_->clear();
        uwagi_->clear();
        ssl_->setChecked(false);
        aktywny_->setChecked(true);
        hasloWKeyring_ = false;
    }
    NazwaSerweraStart = nazwa_->text();
    return passwordError;
}

QString TFormDodajSerwer::LoadPassword() const
{
    if (hasloWKeyring_ && store_.readKeyring)
        return store_.readKeyring(nazwa_->text()).value_or(QString());
    const QString stored = ini_.ReadSrvKey(IDSerwera, QStringLiteral("Haslo"));
    return stored.isEmpty() ? QString() : deszyfruj_(stored);
}

bool TFormDodajSerwer::UseKeyring() const
{
    return store_.saveKeyring && ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Keyring"), QStringLiteral("0")) ==
                                     QLatin1String("1");
}

bool TFormDodajSerwer::FormCloseQuery()
{
    if (!Zapis)
        return true;
    auto refuse = [this](const QString& text, QLineEdit* focus) {
        Dialogs::Warning(this, text);
        focus->setFocus(Qt::OtherFocusReason);
        Zapis = false;
        return false;
    };
    if (nazwa_->text().isEmpty())
        return refuse(QStringLiteral("Proszę wpisać nazwę serwera"), nazwa_);
    if (!ini_.IsSrvNameFree(nazwa_->text()) && nazwa_->text() != NazwaSerweraStart)
        return refuse(QStringLiteral("Wpisana nazwa serwera już jest zapisana w konfiguracji. Proszę wybrać inną."),
                      nazwa_);
    if (ip_->text().isEmpty())
        return refuse(QStringLiteral("Proszę podać adres IP serwera"), ip_);
    if (const QString fault = AddressFault(ip_->text()); !fault.isEmpty())
        return refuse(fault, ip_);
    if (login_->text().isEmpty())
        return refuse(QStringLiteral("Proszę podać login"), login_);
    if (haslo_->text().isEmpty())
        return refuse(QStringLiteral("Proszę podać hasło"), haslo_);

    QString slot = IDSerwera;
    if (slot == QLatin1String("0"))
        slot = ini_.NextFreeSrvId();
    bool ok = false;
    const int n = slot.toInt(&ok);
    if (!ok || n < 1 || n > MaxSerwerow)
        return refuse(QStringLiteral("Wszystkie miejsca na serwery (%1) są już zajęte. Usuń jeden z serwerów, "
                                     "aby dodać nowy.")
                          .arg(MaxSerwerow),
                      nazwa_);
    try {
        if (!SaveServer(slot)) {
            Zapis = false;  // the keyring refused the password and has said why; nothing is written
            return false;
        }
    } catch (const TError& e) {
        // The keys written so far stay; the dialog stays open and a later "Anuluj" closes it.
        Zapis = false;
        TAplikacja::ShowError(e.message());
        return false;
    }
    return true;
}

bool TFormDodajSerwer::SaveServer(const QString& slot)
{
    // The password goes where it belongs before the first write: a scrambler or keyring that fails
    // leaves the slot as it was.
    const bool keyring = UseKeyring();
    QString haslo;
    if (keyring) {
        if (!store_.saveKeyring(nazwa_->text(), haslo_->text(), hasloWKeyring_ ? NazwaSerweraStart : QString()))
            return false;
    } else {
        haslo = szyfruj_(haslo_->text());
    }
    IDSerwera = slot;
    ini_.WriteKey(IDSerwera, QStringLiteral("Nazwa"), nazwa_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("IP"), ip_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("Login"), login_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("Haslo"), haslo);
    ini_.WriteKey(IDSerwera, QStringLiteral("Uwagi"), uwagi_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("SSL"), flag(ssl_->isChecked()));
    // An active server needs no key: files without one stay as they were.
    if (!aktywny_->isChecked() || keyPresent(ini_, IDSerwera, kAktywny))
        ini_.WriteKey(IDSerwera, kAktywny, flag(aktywny_->isChecked()));
    if (keyring) {
        ini_.WriteKey(IDSerwera, kHasloKeyring, QStringLiteral("1"));
    } else {
        ini_.DeleteKey(IDSerwera, kHasloKeyring);
        // The password now lives scrambled in config.ini: the keyring's copy has had its day.
        if (hasloWKeyring_ && store_.deleteKeyring)
            store_.deleteKeyring(NazwaSerweraStart);
    }
    return true;
}

void TFormDodajSerwer::done(int result)
{
    if (!FormCloseQuery())
        return;
    Q_UNUSED(result);
    QDialog::done(Zapis ? QDialog::Accepted : QDialog::Rejected);
    if (UkrycieKonfiguracji && options_)
        options_->show();
    UkrycieKonfiguracji = false;
}
