#include "DodajSerwer.h"

#include "Aplikacja.h"
#include "Dialogs.h"
#include "Error.h"
#include "INI.h"
#include "Serwery.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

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
    setTabOrder(uwagi_, zapisz_);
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
    FormShow();
    nazwa_->setFocus(Qt::OtherFocusReason);
}

void TFormDodajSerwer::FormShow()
{
    Zapis = false;
    UkrycieKonfiguracji = options_ && options_->isVisible();
    if (UkrycieKonfiguracji)
        options_->hide();
    if (IDSerwera != QLatin1String("0")) {
        setWindowTitle(QStringLiteral("Edycja danych serwera"));
        nazwa_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Nazwa")));
        ip_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("IP")));
        login_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Login")));
        haslo_->setText(deszyfruj_(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Haslo"))));
        uwagi_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Uwagi")));
        ssl_->setChecked(ini_.ReadSrvKey(IDSerwera, QStringLiteral("SSL")) == QLatin1String("1"));
    } else {
        setWindowTitle(QStringLiteral("Dodawanie nowego serwera"));
        nazwa_->clear();
        ip_->clear();
        login_->clear();
        haslo_->clear();
        uwagi_->clear();
        ssl_->setChecked(false);
    }
    NazwaSerweraStart = nazwa_->text();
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
        SaveServer(slot);
    } catch (const TError& e) {
        // The keys written so far stay; the dialog stays open and a later "Anuluj" closes it.
        Zapis = false;
        TAplikacja::ShowError(e.message());
        return false;
    }
    return true;
}

void TFormDodajSerwer::SaveServer(const QString& slot)
{
    // Scrambled before the first write: a scrambler that fails leaves the slot as it was.
    const QString haslo = szyfruj_(haslo_->text());
    IDSerwera = slot;
    ini_.WriteKey(IDSerwera, QStringLiteral("Nazwa"), nazwa_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("IP"), ip_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("Login"), login_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("Haslo"), haslo);
    ini_.WriteKey(IDSerwera, QStringLiteral("Uwagi"), uwagi_->text());
    ini_.WriteKey(IDSerwera, QStringLiteral("SSL"), ssl_->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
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
