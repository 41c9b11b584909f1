/*
 * Lets the user add a monitored server or edit one, try its connection with the values as typed,
 * and write the result to the configuration. An opening fills the widgets from slot IDSerwera, or
 * empties them for "0", in showEvent and FormShow. The buttons, Esc and the window's close button
 * end in done(), where FormCloseQuery checks the fields and has SaveServer write them before the
 * dialog may go. Zapis joins the two ends: "Zapisz" sets it, and a refusal or a new opening clears
 * it. The connection test runs beside this and writes nothing; a certificate it brings can become
 * pin_, which reaches the file only with a save.
 */
#include "DodajSerwer.h"

#include "Aplikacja.h"
#include "Dialogs.h"
#include "Error.h"
#include "INI.h"
#include "Proxy.h"
#include "Reguly.h"
#include "Serwery.h"
#include "Sprawdzenie.h"
#include "UrlText.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

// The keys that FormShow reads and SaveServer writes or deletes, spelled in one place so that
// loading and saving cannot drift apart.
const QString kAktywny = QStringLiteral("Aktywny");
const QString kHasloKeyring = QStringLiteral("HasloKeyring");
const QString kPin = QStringLiteral("Pin");
const QString kCertKlienta = QStringLiteral("CertKlienta");
const QString kHasloCertKlienta = QStringLiteral("HasloCertKlienta");
const QString kPomijaj = QStringLiteral("Pomijaj");
const QString kLogBezZmian = QStringLiteral("LogBezZmian");

// The certificate label shows rich text, and these strings come from the server's certificate:
// unescaped, a less-than sign in a subject would be read as the start of a tag.
QString Escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// The certificate as the dialog shows it: who it is for, who issued it, when it is valid, its
// fingerprints.
QString OpisCertyfikatu(const TCertyfikat& c)
{
    const auto date = [](const QDateTime& t) {
        // A date the certificate lacks or that could not be parsed is shown as "?"; the others are
        // turned into local time.
        return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : QStringLiteral("?");
    };
    QStringList rows;
    rows << QStringLiteral("<b>Podmiot:</b> ") + Escaped(c.Podmiot)
         << QStringLiteral("<b>Wystawca:</b> ") + Escaped(c.Wystawca) +
                (c.SamPodpisany ? QStringLiteral(" (samopodpisany)") : QString())
         << QStringLiteral("<b>Ważny:</b> od %1 do %2").arg(date(c.WaznyOd), date(c.WaznyDo))
         << QStringLiteral("<b>SHA-256 certyfikatu:</b><br><tt>%1</tt>").arg(Escaped(c.Odcisk))
         << QStringLiteral("<b>SHA-256 klucza publicznego:</b><br><tt>%1</tt>").arg(Escaped(c.Pin));
    return rows.join(QStringLiteral("<br>"));
}

// True when the key is in the section, also with an empty value.
bool keyPresent(const TIni& ini, const QString& section, const QString& key)
{
    // Asks twice with different defaults. A missing key gives "0" and then "1", which differ; a
    // stored value, also an empty one, comes back the same both times.
    return ini.ReadKey(section, key, QStringLiteral("0")) == ini.ReadKey(section, key, QStringLiteral("1"));
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// The hours of LogBezZmian as the monitor takes them: anything outside 1..kLogBezZmianMax is "never".
int logLimitHours(const QString& stored)
{
    bool ok = false;
    const int hours = stored.trimmed().toInt(&ok);
    // The whole condition stands before the "?": text that is no number, a number below 1 and one
    // above the maximum all give 0. So " 12 " gives 12, while "", "abc" and "-3" give 0.
    return ok && hours >= 1 && hours <= kLogBezZmianMax ? hours : 0;
}

}  // namespace

// Builds the widgets, the layout and the connections once; the values come later, with each
// opening, from FormShow. The configuration is kept as a reference, so it must outlive the dialog.
// The widgets are children of the dialog, and Qt deletes them with it.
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
    certKlienta_ = new QLineEdit(this);
    certKlienta_->setPlaceholderText(QStringLiteral("bez certyfikatu (PEM z kluczem, .p12, .pfx)"));
    auto* wybierzCert = new QPushButton(QStringLiteral("..."), this);
    wybierzCert->setToolTip(QStringLiteral("Wybierz plik certyfikatu klienta"));
    wybierzCert->setFixedWidth(28);
    // Push buttons in a dialog are auto-default unless told otherwise, and would take the default
    // role from "Zapisz" when focused. The test button and both trust buttons are set the same
    // way.
    wybierzCert->setAutoDefault(false);
    hasloCert_ = new QLineEdit(this);
    hasloCert_->setEchoMode(QLineEdit::Password);
    hasloCert_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    sprawdz_ = new QPushButton(QStringLiteral("Sprawdź połączenie"), this);
    sprawdz_->setAutoDefault(false);
    wynik_ = new QLabel(this);
    wynik_->setWordWrap(true);
    wynik_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Stays hidden until a test has something to say; the certificate panel and the trust button
    // below start hidden for the same reason.
    wynik_->hide();
    certyfikat_ = new QLabel(this);
    certyfikat_->setWordWrap(true);
    certyfikat_->setTextFormat(Qt::RichText);
    certyfikat_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    certyfikat_->setFrameShape(QFrame::StyledPanel);
    certyfikat_->setMargin(4);
    certyfikat_->hide();
    ufaj_ = new QPushButton(QStringLiteral("Ufaj temu certyfikatowi"), this);
    ufaj_->setAutoDefault(false);
    ufaj_->hide();
    pinInfo_ = new QLabel(this);
    pinInfo_->setWordWrap(true);
    pinInfo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    nieUfaj_ = new QPushButton(QStringLiteral("Nie ufaj"), this);
    nieUfaj_->setAutoDefault(false);
    pomijaj_ = new QPlainTextEdit(this);
    pomijaj_->setTabChangesFocus(true);  // Tab leaves the box: a pattern never holds a tab typed by mistake
    pomijaj_->setLineWrapMode(QPlainTextEdit::NoWrap);  // one pattern a line, as the line numbers count
    pomijaj_->setPlaceholderText(QStringLiteral("bez pomijania"));
    // Room for four lines in the dialog's font, which is set before the widgets are made so that
    // they inherit it. With a line spacing of 13 and a frame of 1 this gives 52 + 2 + 8 = 62
    // pixels; longer lists scroll.
    pomijaj_->setFixedHeight(pomijaj_->fontMetrics().lineSpacing() * 4 + 2 * pomijaj_->frameWidth() + 8);
    logBezZmian_ = new QSpinBox(this);
    logBezZmian_->setRange(0, kLogBezZmianMax);
    // A typed number above the maximum becomes the maximum, instead of the box falling back to its
    // previous value.
    logBezZmian_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    logBezZmian_->setFixedWidth(80);
    // Made once and kept for the dialog's life, so the other methods use it without a null check.
    sprawdzenie_ = std::make_unique<TSprawdzenie>();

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
    auto* certRow = new QHBoxLayout;
    certRow->addWidget(certKlienta_, 1);
    certRow->addWidget(wybierzCert);
    grid->addWidget(caption(QStringLiteral("Certyfikat klienta"), certKlienta_), 12, 0, 1, 2);
    grid->addLayout(certRow, 13, 0, 1, 2);
    grid->addWidget(caption(QStringLiteral("Hasło certyfikatu"), hasloCert_), 14, 0);
    grid->addWidget(hasloCert_, 15, 0);
    auto* pinRow = new QHBoxLayout;
    pinRow->addWidget(pinInfo_, 1);
    pinRow->addWidget(nieUfaj_, 0, Qt::AlignTop);

    auto* reguly = new QVBoxLayout;
    reguly->setSpacing(2);
    reguly->addWidget(caption(
        QStringLiteral("Pomijane wiersze (jeden wzorzec w wierszu: test-*, re:^tmp, komunikat:brak*)"), pomijaj_));
    reguly->addWidget(pomijaj_);
    reguly->addWidget(caption(QStringLiteral("Log bez zmian – powiadom po (h, 0 = nigdy)"), logBezZmian_));
    reguly->addWidget(logBezZmian_, 0, Qt::AlignLeft);

    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(sprawdz_);
    checkRow->addStretch(1);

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
    root->addLayout(pinRow);
    root->addSpacing(6);
    root->addLayout(reguly);
    root->addSpacing(4);
    root->addLayout(checkRow);
    root->addWidget(wynik_);
    root->addWidget(certyfikat_);
    root->addWidget(ufaj_, 0, Qt::AlignLeft);
    root->addSpacing(8);
    root->addLayout(buttons);
    // The dialog grows with the connection test's answer and shrinks back.
    root->setSizeConstraint(QLayout::SetFixedSize);
    // The dialog takes its size from its contents, so a fixed width makes long texts wrap and the
    // dialog grow downwards, not sideways.
    for (QLabel* l : {wynik_, certyfikat_, pinInfo_})
        l->setFixedWidth(400);

    // Each pair links one widget to the next, so a new field means splitting a pair. Without the
    // chain Tab would follow the order of creation, where the test button comes before the pattern
    // box. Hidden buttons are passed over.
    setTabOrder(nazwa_, ip_);
    setTabOrder(ip_, ssl_);
    setTabOrder(ssl_, login_);
    setTabOrder(login_, haslo_);
    setTabOrder(haslo_, uwagi_);
    setTabOrder(uwagi_, aktywny_);
    setTabOrder(aktywny_, certKlienta_);
    setTabOrder(certKlienta_, wybierzCert);
    setTabOrder(wybierzCert, hasloCert_);
    setTabOrder(hasloCert_, nieUfaj_);
    setTabOrder(nieUfaj_, pomijaj_);
    setTabOrder(pomijaj_, logBezZmian_);
    setTabOrder(logBezZmian_, sprawdz_);
    setTabOrder(sprawdz_, ufaj_);
    setTabOrder(ufaj_, zapisz_);
    setTabOrder(zapisz_, anuluj_);

    connect(wybierzCert, &QPushButton::clicked, this, [this]() {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Certyfikat klienta"), certKlienta_->text(),
            QStringLiteral("Certyfikaty (*.pem *.crt *.p12 *.pfx);;Wszystkie pliki (*)"));
        // An empty path means that the file dialog was cancelled: the field keeps what it had.
        if (!path.isEmpty())
            certKlienta_->setText(path);
    });
    connect(sprawdz_, &QPushButton::clicked, this, [this]() {
        // One button starts the test and stops it; which of the two a click means depends on
        // whether a test is running, not on the caption.
        if (SprawdzanieTrwa()) {
            sprawdzenie_->Cancel();
            sprawdz_->setText(QStringLiteral("Sprawdź połączenie"));
            wynik_->setText(QStringLiteral("Przerwano sprawdzanie."));
            return;
        }
        SprawdzPolaczenie();
    });
    connect(ufaj_, &QPushButton::clicked, this, [this]() {
        if (pinNowy_.isEmpty())
            return;
        // Must come before the new test: SprawdzPolaczenie starts by clearing the old result, and
        // pinNowy_ with it. The pin is held only in the dialog until "Zapisz"; "Anuluj" drops it.
        pin_ = pinNowy_;
        PokazPin();
        // At once with the pin: the answer says whether the log now comes.
        SprawdzPolaczenie();
    });
    connect(nieUfaj_, &QPushButton::clicked, this, [this]() {
        // Only the dialog forgets the pin here. The stored key goes when the server is saved,
        // since SaveServer deletes the key for an empty pin.
        pin_.clear();
        PokazPin();
        WyczyscWynik();
    });

    connect(zapisz_, &QPushButton::clicked, this, [this]() {
        // Must be set before done(), which goes by this flag and not by the result passed to it.
        Zapis = true;
        done(QDialog::Accepted);
    });
    // reject() leads to done() as well, but with Zapis false, so the fields are neither checked
    // nor saved.
    connect(anuluj_, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined here, where TSprawdzenie is a complete type: the header only declares it, and
// std::unique_ptr needs the full type to delete it.
TFormDodajSerwer::~TFormDodajSerwer() = default;

bool TFormDodajSerwer::SprawdzanieTrwa() const
{
    return sprawdzenie_->Trwa();
}

// Puts the request together from the widgets, not from the stored server, so that a server can be
// tried before it is saved. The path, the timeout and the CA file are not fields of this dialog
// and come from section "0".
TFetchRequest TFormDodajSerwer::ZadanieSprawdzenia() const
{
    const QString zero = QStringLiteral("0");
    TFetchRequest rq;
    const QString sciezka = ini_.ReadKey(zero, QStringLiteral("Sciezka"), QStringLiteral("/velkor-monit-log/"));
    // The parts are joined with nothing between them, so the path must bring its own slashes at
    // both ends: "/logi/" gives "/logi/monit_log.txt" after the address.
    rq.Url = (ssl_->isChecked() ? QStringLiteral("https://") : QStringLiteral("http://")) + ip_->text() + sciezka +
             QStringLiteral("monit_log.txt");
    rq.User = login_->text();
    rq.Pass = haslo_->text();
    bool ok = false;
    const int timeout = ini_.ReadKey(zero, QStringLiteral("ConnectTimeout"), QStringLiteral("500")).toInt(&ok);
    // Text that is no number gives 500, and a number is pulled into 100..60000: "50" becomes 100,
    // "90000" becomes 60000.
    rq.TimeoutSrv = ok ? std::clamp(timeout, 100, 60000) : 500;
    rq.TotalMs = 30000;
    rq.CAFile = ini_.ReadKey(zero, QStringLiteral("CAFile"), QString());
    // The pin as the dialog holds it now, so that a certificate just trusted is tried before
    // anything is saved.
    rq.Pin = pin_;
    rq.ClientCert = certKlienta_->text();
    rq.ClientCertPass = hasloCert_->text();
    return rq;
}

// Checks the address, then the path, then the proxy, and stops at the first fault, which is shown
// in the result label. Only when all three pass does the test start; its answer arrives later in
// PokazWynik.
void TFormDodajSerwer::SprawdzPolaczenie()
{
    WyczyscWynik();
    // WyczyscWynik has just hidden the label; the fault and the progress text below both need it
    // visible.
    wynik_->show();
    QString blad;
    if (ip_->text().isEmpty())
        blad = QStringLiteral("Proszę podać adres IP serwera");
    else
        blad = AddressFault(ip_->text());
    if (blad.isEmpty())
        blad = PathFault(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Sciezka"), QStringLiteral("/velkor-monit-log/")));
    // Building the request only gathers values, so it does no harm when a fault has already been
    // found; the request is then not used.
    TFetchRequest rq = ZadanieSprawdzenia();
    if (blad.isEmpty()) {
        const TUstawieniaProxy proxy = WczytajProxy(
            [this](const QString& key) { return ini_.ReadKey(QStringLiteral("0"), key, QString()); }, deszyfruj_);
        // Puts the proxy into the request and returns a fault text, empty when there is none.
        // Environment variables are looked up through the function passed in.
        blad = UstawProxy(rq, proxy, [](const char* name) { return qEnvironmentVariable(name); });
    }
    if (!blad.isEmpty()) {
        wynik_->setText(blad);
        // Leaves before the caption changes, so the button still offers to start a test.
        return;
    }
    wynik_->setText(QStringLiteral("Sprawdzanie połączenia z %1…").arg(SplitUrl(rq.Url).Shown));
    sprawdz_->setText(QStringLiteral("Przerwij sprawdzanie"));
    sprawdzenie_->Start(rq, [this](const TWynikSprawdzenia& w) { PokazWynik(w); });
}

void TFormDodajSerwer::WyczyscWynik()
{
    wynik_->clear();
    wynik_->hide();
    certyfikat_->clear();
    certyfikat_->hide();
    ufaj_->hide();
    // The offered pin goes together with the button that would take it; otherwise a key from an
    // earlier test could still be accepted.
    pinNowy_.clear();
}

// Receives the finished test's answer: gives the button its starting caption back, shows the text
// in green for Ok and red for the rest, and adds the certificate when there is one.
void TFormDodajSerwer::PokazWynik(const TWynikSprawdzenia& w)
{
    sprawdz_->setText(QStringLiteral("Sprawdź połączenie"));
    wynik_->setText(w.tekst);
    wynik_->setStyleSheet(w.stan == TWynikSprawdzenia::Stan::Ok ? QStringLiteral("color: #1a6b1a;")
                                                                 : QStringLiteral("color: #a01010;"));
    wynik_->show();
    if (w.certyfikat) {
        certyfikat_->setText(OpisCertyfikatu(*w.certyfikat));
        certyfikat_->show();
    }
    // The offer needs the test's consent, a certificate and a pin that is not empty, as with an
    // empty one the button would do nothing. When the key has changed, the caption says that a new
    // certificate would be trusted.
    if (w.moznaZaufac && w.certyfikat && !w.certyfikat->Pin.isEmpty()) {
        pinNowy_ = w.certyfikat->Pin;
        ufaj_->setText(w.stan == TWynikSprawdzenia::Stan::ZmianaKlucza ? QStringLiteral("Ufaj nowemu certyfikatowi")
                                                                        : QStringLiteral("Ufaj temu certyfikatowi"));
        ufaj_->show();
    }
}

// Brings the label and "Nie ufaj" in line with pin_; without a pin both are hidden. It has to be
// called after each change of pin_, as FormShow and the two trust buttons do.
void TFormDodajSerwer::PokazPin()
{
    const bool jest = !pin_.isEmpty();
    pinInfo_->setText(jest ? QStringLiteral("Zaufany klucz certyfikatu: %1").arg(pin_) : QString());
    pinInfo_->setVisible(jest);
    nieUfaj_->setVisible(jest);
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
    // Loads on each real opening, so nothing typed for the previous server stays. A password error
    // is kept until the fields are filled and the focus is set, and only then shown.
    const QString passwordError = FormShow();
    nazwa_->setFocus(Qt::OtherFocusReason);
    if (!passwordError.isEmpty())
        TAplikacja::ShowError(passwordError);
}

QString TFormDodajSerwer::FormShow()
{
    // After a successful save the flag is still true from the last opening; left so, "Anuluj"
    // would save.
    Zapis = false;
    // Remembers whether the options dialog was on screen, so that done() brings back only what was
    // hidden here.
    UkrycieKonfiguracji = options_ && options_->isVisible();
    if (UkrycieKonfiguracji)
        options_->hide();
    QString passwordError;
    if (IDSerwera != QLatin1String("0")) {
        setWindowTitle(QStringLiteral("Edycja danych serwera"));
        nazwa_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Nazwa")));
        ip_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("IP")));
        login_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Login")));
        // Emptied first: if the loading below throws, the field must not keep the previous
        // server's password.
        haslo_->clear();
        uwagi_->setText(ini_.ReadSrvKey(IDSerwera, QStringLiteral("Uwagi")));
        ssl_->setChecked(ini_.ReadSrvKey(IDSerwera, QStringLiteral("SSL")) == QLatin1String("1"));
        // Anything but "0" is active, so a server without the key is monitored; SSL, in contrast,
        // is on only for "1".
        aktywny_->setChecked(ini_.ReadSrvKey(IDSerwera, kAktywny) != QLatin1String("0"));
        // Must be read before LoadPassword, which picks its source by this flag and finds the
        // keyring entry by the text already in nazwa_.
        hasloWKeyring_ = ini_.ReadSrvKey(IDSerwera, kHasloKeyring) == QLatin1String("1");
        pin_ = ini_.ReadSrvKey(IDSerwera, kPin).trimmed();
        certKlienta_->setText(ini_.ReadSrvKey(IDSerwera, kCertKlienta));
        pomijaj_->setPlainText(WzorceZKlucza(ini_.ReadSrvKey(IDSerwera, kPomijaj)).join(u'\n'));
        logBezZmian_->setValue(logLimitHours(ini_.ReadSrvKey(IDSerwera, kLogBezZmian)));
        hasloCert_->clear();
        try {
            const QString scrambled = ini_.ReadSrvKey(IDSerwera, kHasloCertKlienta);
            // An empty value means that no password is stored, so it is not handed to the decoder.
            hasloCert_->setText(scrambled.isEmpty() ? QString() : deszyfruj_(scrambled));
        } catch (const TError& e) {
            passwordError = e.message();
        }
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
        // A new server has nothing in the keyring: SaveServer then passes no old name and deletes
        // no entry.
        hasloWKeyring_ = false;
        pin_.clear();
        certKlienta_->clear();
        hasloCert_->clear();
        pomijaj_->clear();
        logBezZmian_->setValue(0);
    }
    // A test left from before asked about other values, so it is stopped before its result is
    // cleared.
    sprawdzenie_->Cancel();
    sprawdz_->setText(QStringLiteral("Sprawdź połączenie"));
    WyczyscWynik();
    PokazPin();
    // The name as loaded. FormCloseQuery uses it to let a server keep its own name, and SaveServer
    // to find the keyring entry after a renaming.
    NazwaSerweraStart = nazwa_->text();
    return passwordError;
}

// Reads the keyring when the password was saved there and the hook is set, else "Haslo". For a
// server saved to the keyring "Haslo" is empty, so without the hook the field simply stays empty.
// Errors are thrown on to FormShow.
QString TFormDodajSerwer::LoadPassword() const
{
    if (hasloWKeyring_ && store_.readKeyring)
        return store_.readKeyring(nazwa_->text()).value_or(QString());
    const QString stored = ini_.ReadSrvKey(IDSerwera, QStringLiteral("Haslo"));
    return stored.isEmpty() ? QString() : deszyfruj_(stored);
}

// Tells where the password goes on the next save, while hasloWKeyring_ tells where it was on
// loading. When the two differ, saving moves the password.
bool TFormDodajSerwer::UseKeyring() const
{
    return store_.saveKeyring && ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Keyring"), QStringLiteral("0")) ==
                                     QLatin1String("1");
}

bool TFormDodajSerwer::FormCloseQuery()
{
    if (!Zapis)
        return true;
    // Clears Zapis besides warning, so that closing with "Anuluj" afterwards is not taken for
    // another attempt to save.
    auto refuse = [this](const QString& text, QWidget* focus) {
        Dialogs::Warning(this, text);
        focus->setFocus(Qt::OtherFocusReason);
        Zapis = false;
        return false;
    };
    if (nazwa_->text().isEmpty())
        return refuse(QStringLiteral("Proszę wpisać nazwę serwera"), nazwa_);
    // An edited server finds its own name taken, hence the second condition. For a new server the
    // start name is empty, and an empty name was refused above, so there a taken name is refused.
    if (!ini_.IsSrvNameFree(nazwa_->text()) && nazwa_->text() != NazwaSerweraStart)
        return refuse(QStringLiteral("Wpisana nazwa serwera już jest zapisana w konfiguracji. Proszę wybrać inną."),
                      nazwa_);
    if (ip_->text().isEmpty())
        return refuse(QStringLiteral("Proszę podać adres IP serwera"), ip_);
    if (const QString fault = AddressFault(ip_->text()); !fault.isEmpty())
        return refuse(fault, ip_);
    if (login_->text().isEmpty())
        return refuse(QStringLiteral("Proszę podać login"), login_);
    // Also holds after a failed loading: the field is empty then, and the password must be typed
    // again instead of an empty one replacing it.
    if (haslo_->text().isEmpty())
        return refuse(QStringLiteral("Proszę podać hasło"), haslo_);
    // Every pattern must be one the monitor can use; the first that is not is shown with its line.
    const QStringList lines = pomijaj_->toPlainText().split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString pattern = lines[i].trimmed();
        if (pattern.isEmpty())
            continue;
        if (const QString fault = BladWzorca(pattern); !fault.isEmpty()) {
            pomijaj_->setTextCursor(QTextCursor(pomijaj_->document()->findBlockByNumber(int(i))));
            return refuse(QStringLiteral("Pomijane wiersze, wiersz %1: %2").arg(QString::number(i + 1), fault),
                          pomijaj_);
        }
    }
    logBezZmian_->interpretText();  // a number still being typed counts as typed

    QString slot = IDSerwera;
    if (slot == QLatin1String("0"))
        slot = ini_.NextFreeSrvId();
    bool ok = false;
    const int n = slot.toInt(&ok);
    // Whatever the free-slot search returns outside 1..MaxSerwerow is taken as no room left. The
    // slot is only a local value so far, so after this refusal a new server still has IDSerwera
    // "0".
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
        // The old name is passed only if the keyring held the password: renaming "A" to "B" then
        // moves the entry, while a password coming from config.ini gives an empty old name.
        // "Haslo" stays empty in this branch.
        if (!store_.saveKeyring(nazwa_->text(), haslo_->text(), hasloWKeyring_ ? NazwaSerweraStart : QString()))
            return false;
    } else {
        haslo = szyfruj_(haslo_->text());
    }
    // Scrambled before the first write too, because it can fail. An empty password stays empty
    // instead of being scrambled, so that keyOrNone below sees it as nothing to store.
    const QString hasloCert = hasloCert_->text().isEmpty() ? QString() : szyfruj_(hasloCert_->text());
    // Taken over only now that the password steps have succeeded; from here on IDSerwera names the
    // section being written, also for a new server.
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
    // The new keys only where they hold something: a file without them stays as it was.
    auto keyOrNone = [this](const QString& key, const QString& value) {
        // Three cases: a value is written, an empty value deletes a key that exists, and an empty
        // value without a key leaves the file alone.
        if (!value.isEmpty())
            ini_.WriteKey(IDSerwera, key, value);
        else if (keyPresent(ini_, IDSerwera, key))
            ini_.DeleteKey(IDSerwera, key);
    };
    keyOrNone(kPin, pin_);
    keyOrNone(kCertKlienta, certKlienta_->text());
    keyOrNone(kHasloCertKlienta, hasloCert);
    keyOrNone(kPomijaj, WzorceZKlucza(pomijaj_->toPlainText()).join(u'\n'));
    // 0 hours is turned into an empty value, which removes the key; on the next loading the
    // missing key reads as 0 again.
    keyOrNone(kLogBezZmian, logBezZmian_->value() > 0 ? QString::number(logBezZmian_->value()) : QString());
    if (keyring) {
        // Tells the next FormShow to ask the keyring, as "Haslo" was written empty above.
        ini_.WriteKey(IDSerwera, kHasloKeyring, QStringLiteral("1"));
    } else {
        ini_.DeleteKey(IDSerwera, kHasloKeyring);
        // The password now lives scrambled in config.ini: the keyring's copy has had its day.
        if (hasloWKeyring_ && store_.deleteKeyring)
            store_.deleteKeyring(NazwaSerweraStart);
    }
    return true;
}

// The common end of saving and cancelling. When FormCloseQuery refuses, it returns without calling
// the base class, so the dialog stays open and a running test goes on.
void TFormDodajSerwer::done(int result)
{
    if (!FormCloseQuery())
        return;
    sprawdzenie_->Cancel();
    Q_UNUSED(result);
    // The result follows Zapis, not the argument: the caller gets Accepted only when the server
    // has been saved.
    QDialog::done(Zapis ? QDialog::Accepted : QDialog::Rejected);
    if (UkrycieKonfiguracji && options_)
        options_->show();
    // Cleared once the options dialog is back, so that another call without a new opening does not
    // show it again.
    UkrycieKonfiguracji = false;
}
