#include "Konfiguracja.h"

#include "Aplikacja.h"
#include "Dialogs.h"
#include "DodajSerwer.h"
#include "Error.h"
#include "FunkcjeIM.h"
#include "INI.h"
#include "Serwery.h"
#include "UrlText.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCollator>
#include <QComboBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QShowEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

const QString kSekcja = QStringLiteral("0");

const QString kHasloKeyring = QStringLiteral("HasloKeyring");
const QString kTimeFormat = QStringLiteral("HH:mm");

// True when the key is in the section, also with an empty value.
bool keyPresent(const TIni& ini, const QString& section, const QString& key)
{
    return ini.ReadKey(section, key, QStringLiteral("0")) == ini.ReadKey(section, key, QStringLiteral("1"));
}

// A time of day as "HH:MM", two digits each; anything else is no time.
std::optional<QTime> hourMinute(const QString& text)
{
    if (text.size() != 5 || text[2] != u':')
        return std::nullopt;
    for (int i : {0, 1, 3, 4})
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    const int h = text.left(2).toInt();
    const int m = text.mid(3).toInt();
    if (h > 23 || m > 59)
        return std::nullopt;
    return QTime(h, m);
}

QTimeEdit* makeTime(QTime value, QWidget* parent)
{
    auto* t = new QTimeEdit(value, parent);
    t->setDisplayFormat(kTimeFormat);
    t->setFixedWidth(70);
    t->setEnabled(false);
    return t;
}

bool allDigits(const QString& text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// A spin box that takes a number typed beyond its range and clamps it to the nearer end when it
// loses the focus (a stock QSpinBox refuses the digit that would pass the maximum: 950 became 95).
// Text that is no whole number counts as the minimum.
class TClampingSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

    QValidator::State validate(QString& text, int& pos) const override
    {
        const QValidator::State state = QSpinBox::validate(text, pos);
        if (state == QValidator::Invalid && allDigits(text.trimmed()))
            return QValidator::Intermediate;
        return state;
    }

    void fixup(QString& text) const override
    {
        const QString t = text.trimmed();
        bool ok = false;
        const int n = t.toInt(&ok);
        if (ok)
            text = textFromValue(std::clamp(n, minimum(), maximum()));
        else
            text = textFromValue(allDigits(t) ? maximum() : minimum());  // digits too many for an int
    }
};

// The style list. Its text field shows the stored name, which need not be an entry; the open list
// highlights that name's entry, or none.
class TStyleList : public QComboBox {
public:
    using QComboBox::QComboBox;

    void showPopup() override
    {
        QComboBox::showPopup();
        if (currentIndex() < 0)
            view()->selectionModel()->clear();  // the view would highlight its first entry
    }
};

QSpinBox* makeSpin(int min, int max, int step, int value, QWidget* parent)
{
    auto* s = new TClampingSpinBox(parent);
    s->setRange(min, max);
    s->setSingleStep(step);
    s->setValue(value);
    s->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    s->setFixedWidth(80);
    return s;
}

QString flag(const QCheckBox* box)
{
    return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
}

QPushButton* smallButton(const QString& text, QWidget* parent)
{
    auto* b = new QPushButton(text, parent);
    b->setAutoDefault(false);
    return b;
}

void showStyle(QComboBox* box, const QString& name)
{
    // The highlighted entry of the open list follows the shown name; a name that is no entry
    // highlights nothing and is still shown as stored.
    box->setCurrentIndex(box->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive));
    box->setEditText(name);
}

}  // namespace

TFormKonfiguracja::TFormKonfiguracja(const TIni& ini, TFormDodajSerwer& editor,
                                     std::function<QString()> domyslnyDzwiek, QWidget* parent)
    : QDialog(parent), ini_(ini), editor_(editor), domyslnyDzwiek_(std::move(domyslnyDzwiek))
{
    setWindowTitle(QStringLiteral("Konfiguracja"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);

    tabs_ = new QTabWidget(this);
    tabs_->setStyleSheet(QStringLiteral("QTabBar::tab { min-width: 70px; }"));

    // Page "Serwery"
    auto* serwery = new QWidget(tabs_);
    lv1_ = new QTreeWidget(serwery);
    lv1_->setColumnCount(2);
    lv1_->setHeaderLabels({QStringLiteral("Nazwa serwera"), QStringLiteral("ID")});
    lv1_->setRootIsDecorated(false);
    lv1_->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv1_->setSelectionMode(QAbstractItemView::SingleSelection);
    lv1_->setSortingEnabled(false);
    lv1_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lv1_->header()->setMinimumSectionSize(150);
    lv1_->header()->setMaximumSectionSize(300);
    lv1_->header()->setStretchLastSection(false);
    lv1_->setColumnWidth(0, 290);
    lv1_->setColumnHidden(1, true);
    auto* dodaj = smallButton(QStringLiteral("Dodaj"), serwery);
    dodaj_ = dodaj;
    auto* edytuj = smallButton(QStringLiteral("Edytuj"), serwery);
    auto* usun = smallButton(QStringLiteral("Usuń"), serwery);
    auto* odswiez = smallButton(QStringLiteral("Odśwież"), serwery);
    auto* side = new QVBoxLayout;
    side->addWidget(dodaj);
    side->addWidget(edytuj);
    side->addWidget(usun);
    side->addStretch(1);
    side->addWidget(odswiez);
    auto* serweryLayout = new QHBoxLayout(serwery);
    serweryLayout->addWidget(lv1_, 1);
    serweryLayout->addLayout(side);
    tabs_->addTab(serwery, QStringLiteral("Serwery"));

    // Page "Opcje", with what it shows before the first load.
    auto* opcje = new QWidget(tabs_);
    auto* g = new QGridLayout(opcje);
    g->setVerticalSpacing(6);
    int row = 0;
    auto addRow = [&](const QString& caption, QWidget* control) {
        auto* l = new QLabel(caption, opcje);
        l->setBuddy(control);
        g->addWidget(l, row, 0);
        g->addWidget(control, row, 1, Qt::AlignLeft);
        ++row;
    };
    sciezka_ = new QLineEdit(QStringLiteral("/velkor-monit-log/"), opcje);
    sciezka_->setMinimumWidth(200);
    addRow(QStringLiteral("Ścieżka zdalna"), sciezka_);
    testTime_ = makeSpin(60, 900, 5, 90, opcje);
    addRow(QStringLiteral("Czas pomiędzy kolejnymi testami [sek]"), testTime_);
    repeatTime_ = makeSpin(5, 30, 1, 5, opcje);
    addRow(QStringLiteral("Czas pomiędzy powtórzeniem informacji [min]"), repeatTime_);
    connectTimeout_ = makeSpin(200, 1000, 100, 300, opcje);
    addRow(QStringLiteral("Connect timeout [ms]"), connectTimeout_);
    historia_ = makeSpin(0, 48, 1, 12, opcje);
    addRow(QStringLiteral("Czas prezentacji historycznycznych zdarzeń [h]"), historia_);

    sound_ = new QCheckBox(QStringLiteral("Odtwarzaj dźwięk przy zdarzeniu monitoringu"), opcje);
    g->addWidget(sound_, row++, 0, 1, 2);
    sciezkaDzwiek_ = new QLineEdit(opcje);
    auto* play = smallButton(QStringLiteral("▶"), opcje);
    play->setToolTip(QStringLiteral("Odtwórz"));
    play->setFixedWidth(28);
    auto* browseSound = smallButton(QStringLiteral("..."), opcje);
    browseSound->setToolTip(QStringLiteral("Wybierz plik"));
    browseSound->setFixedWidth(28);
    auto* soundRow = new QHBoxLayout;
    soundRow->addWidget(sciezkaDzwiek_, 1);
    soundRow->addWidget(play);
    soundRow->addWidget(browseSound);
    g->addLayout(soundRow, row++, 0, 1, 2);

    styl_ = new TStyleList(opcje);
    styl_->setEditable(true);
    styl_->setInsertPolicy(QComboBox::NoInsert);
    // Typing never changes the text: only a chosen entry does. Without a completer, leaving the
    // field never swaps a name for an entry that differs in letter case only.
    styl_->lineEdit()->setReadOnly(true);
    styl_->setCompleter(nullptr);
    QStringList styles = {QStringLiteral("Blue"), QStringLiteral("Carbon"), QStringLiteral("Light"),
                          QStringLiteral("Obsidian"), QStringLiteral("Silver"), QStringLiteral("Sky"),
                          QStringLiteral("Tablet Light"), QStringLiteral("Velkor"), QStringLiteral("Windows"),
                          QStringLiteral("Windows10")};
    styl_->addItems(styles);
    showStyle(styl_, QStringLiteral("Windows"));
    styl_->setMinimumWidth(160);
    addRow(QStringLiteral("Styl wyglądu aplikacji"), styl_);

    minimalizuj_ = new QCheckBox(QStringLiteral("Zamknięcie okna aplikacji minimalizuje do ikonki zasobnika"), opcje);
    minimalizuj_->setChecked(true);
    g->addWidget(minimalizuj_, row++, 0, 1, 2);
    autostart_ = new QCheckBox(QStringLiteral("Uruchom aplikacje przy starcie systemu"), opcje);
    g->addWidget(autostart_, row++, 0, 1, 2);
    powiadomienia_ = new QCheckBox(QStringLiteral("Powiadomienia systemowe (gdy są dostępne)"), opcje);
    powiadomienia_->setChecked(true);
    g->addWidget(powiadomienia_, row++, 0, 1, 2);
    ciszaNocna_ = new QCheckBox(QStringLiteral("Cisza nocna: bez dźwięku i migania od"), opcje);
    ciszaOd_ = makeTime(QTime(22, 0), opcje);
    auto* ciszaDoLabel = new QLabel(QStringLiteral("do"), opcje);
    ciszaDo_ = makeTime(QTime(6, 0), opcje);
    ciszaDoLabel->setBuddy(ciszaDo_);
    auto* ciszaRow = new QHBoxLayout;
    ciszaRow->addWidget(ciszaOd_);
    ciszaRow->addSpacing(4);
    ciszaRow->addWidget(ciszaDoLabel);
    ciszaRow->addSpacing(4);
    ciszaRow->addWidget(ciszaDo_);
    ciszaRow->addStretch(1);
    g->addWidget(ciszaNocna_, row, 0);
    g->addLayout(ciszaRow, row++, 1);
    connect(ciszaNocna_, &QCheckBox::toggled, ciszaOd_, &QWidget::setEnabled);
    connect(ciszaNocna_, &QCheckBox::toggled, ciszaDo_, &QWidget::setEnabled);
    keyring_ = new QCheckBox(QStringLiteral("Przechowuj hasła w pęku kluczy systemu"), opcje);
    g->addWidget(keyring_, row++, 0, 1, 2);

    caFile_ = new QLineEdit(opcje);
    caFile_->setPlaceholderText(QStringLiteral("systemowe urzędy certyfikacji"));
    auto* browseCa = smallButton(QStringLiteral("..."), opcje);
    browseCa->setToolTip(QStringLiteral("Wybierz plik"));
    browseCa->setFixedWidth(28);
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(caFile_, 1);
    caRow->addWidget(browseCa);
    g->addWidget(new QLabel(QStringLiteral("Dodatkowe certyfikaty CA (plik PEM)"), opcje), row, 0);
    g->addLayout(caRow, row++, 1);
    g->setRowStretch(row, 1);
    g->setColumnStretch(0, 0);
    g->setColumnStretch(1, 1);
    tabs_->addTab(opcje, QStringLiteral("Opcje"));

    ok_ = new QPushButton(QStringLiteral("OK"), this);
    anuluj_ = new QPushButton(QStringLiteral("Anuluj"), this);
    // Neither is bound to Enter or Escape.
    ok_->setAutoDefault(false);
    anuluj_->setAutoDefault(false);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(ok_);
    bottom->addWidget(anuluj_);

    auto* root = new QVBoxLayout(this);
    root->addWidget(tabs_, 1);
    root->addLayout(bottom);
    setFixedSize(660, std::max(430, sizeHint().height()));

    tabs_->setCurrentIndex(0);
    setTabOrder(lv1_, dodaj);
    setTabOrder(dodaj, edytuj);
    setTabOrder(edytuj, usun);
    setTabOrder(usun, odswiez);

    connect(ok_, &QPushButton::clicked, this, &TFormKonfiguracja::OkClick);
    connect(anuluj_, &QPushButton::clicked, this, &QDialog::reject);
    connect(dodaj, &QPushButton::clicked, this, &TFormKonfiguracja::DodajClick);
    connect(edytuj, &QPushButton::clicked, this, &TFormKonfiguracja::EdytujClick);
    connect(lv1_, &QTreeWidget::itemDoubleClicked, this, &TFormKonfiguracja::EdytujClick);
    connect(usun, &QPushButton::clicked, this, &TFormKonfiguracja::UsunClick);
    connect(odswiez, &QPushButton::clicked, this, &TFormKonfiguracja::OdswiezClick);
    connect(play, &QPushButton::clicked, this, &TFormKonfiguracja::PlaySoundClick);
    connect(browseSound, &QPushButton::clicked, this, &TFormKonfiguracja::BrowseSoundClick);
    connect(browseCa, &QPushButton::clicked, this, &TFormKonfiguracja::BrowseCaClick);
}

bool TFormKonfiguracja::ShowModal()
{
    setWindowModality(Qt::ApplicationModal);
    setResult(QDialog::Rejected);
    QEventLoop loop;
    const auto conn = connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    open();
    loop.exec(QEventLoop::DialogExec);
    disconnect(conn);
    return result() == QDialog::Accepted;
}

void TFormKonfiguracja::keyPressEvent(QKeyEvent* event)
{
    // No button answers Escape or Enter from elsewhere in the dialog: a stray key never throws the
    // edits away nor saves them. A focused button is pressed by Enter as by Space.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        auto* button = qobject_cast<QPushButton*>(focusWidget());
        if (button && button->isEnabled())
            button->click();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFormKonfiguracja::showEvent(QShowEvent* event)
{
    // A window manager restoring the minimised dialog shows it again: that is no new opening.
    if (event->spontaneous()) {
        QDialog::showEvent(event);
        return;
    }
    Dialogs::CentreOnFirstShow(this, centred_);
    QDialog::showEvent(event);
    // The editor hides and shows the dialog around itself: that is no new opening.
    if (!editor_.isVisible() && !editor_.UkrycieKonfiguracji) {
        const bool dodajFirst = openOnServers_;
        openOnServers_ = false;
        if (dodajFirst)
            tabs_->setCurrentIndex(0);
        try {
            FormShow();
        } catch (const TError& e) {
            TAplikacja::ShowError(e.message());
        }
        if (dodajFirst)
            dodaj_->setFocus(Qt::OtherFocusReason);
        else
            focusList();
    }
}

void TFormKonfiguracja::FormShow()
{
    // Every control is loaded on its own: a stored number that does not convert leaves its own box
    // as it was and still lets the others show what is stored, so that "OK" never overwrites a key
    // with what an unloaded control happened to show. Each error is shown once all is loaded.
    QStringList errors;
    auto load = [&errors](const std::function<void()>& step) {
        try {
            step();
        } catch (const TError& e) {
            errors << e.message();
        }
    };
    auto text = [this](const char* key, const QString& def) {
        return ini_.ReadKey(kSekcja, QLatin1String(key), def);
    };
    auto number = [&text](const char* key, const char* def) { return StrToInt(text(key, QLatin1String(def))); };
    auto flagSet = [&text](const char* key, const char* def) {
        return text(key, QLatin1String(def)) == QLatin1String("1");
    };
    load([&] { WczytajListeSerwerow(); });
    load([&] { sciezka_->setText(text("Sciezka", QStringLiteral("/velkor-monit-log/"))); });
    load([&] { testTime_->setValue(number("TestTime", "60")); });
    load([&] { repeatTime_->setValue(number("RepeatTime", "10")); });
    load([&] { connectTimeout_->setValue(number("ConnectTimeout", "500")); });
    load([&] { minimalizuj_->setChecked(flagSet("Minimalizuj", "1")); });
    load([&] { sciezkaDzwiek_->setText(text("SciezkaDzwiek", domyslnyDzwiek_())); });
    load([&] { sound_->setChecked(flagSet("Sound", "1")); });
    load([&] { showStyle(styl_, text("Styl", QStringLiteral("Velkor"))); });
    load([&] { autostart_->setChecked(flagSet("Autostart", "0")); });
    load([&] { historia_->setValue(number("Historia", "8")); });
    load([&] { caFile_->setText(text("CAFile", QString())); });
    // The desktop settings. What each control showed before is what counts as loaded when its
    // key cannot be read.
    load([&] {
        loaded_.powiadomienia = powiadomienia_->isChecked();
        loaded_.powiadomieniaPresent = false;
        powiadomienia_->setChecked(text("Powiadomienia", QStringLiteral("1")) != QLatin1String("0"));
        loaded_.powiadomienia = powiadomienia_->isChecked();
        loaded_.powiadomieniaPresent = keyPresent(ini_, kSekcja, QStringLiteral("Powiadomienia"));
    });
    load([&] {
        loaded_.keyring = keyring_->isChecked();
        loaded_.keyringPresent = false;
        keyring_->setChecked(flagSet("Keyring", "0"));
        loaded_.keyring = keyring_->isChecked();
        loaded_.keyringPresent = keyPresent(ini_, kSekcja, QStringLiteral("Keyring"));
    });
    load([&] {
        loaded_.cisza = ciszaNocna_->isChecked();
        loaded_.ciszaOd = ciszaOd_->time();
        loaded_.ciszaDo = ciszaDo_->time();
        // A window is on when both ends are times and differ; what is no time shows as off and
        // stays in the file until the user sets the quiet hours anew.
        const std::optional<QTime> od = hourMinute(text("CiszaOd", QString()));
        const std::optional<QTime> doKonca = hourMinute(text("CiszaDo", QString()));
        if (od)
            ciszaOd_->setTime(*od);
        if (doKonca)
            ciszaDo_->setTime(*doKonca);
        ciszaNocna_->setChecked(od && doKonca && *od != *doKonca);
        loaded_.cisza = ciszaNocna_->isChecked();
        loaded_.ciszaOd = ciszaOd_->time();
        loaded_.ciszaDo = ciszaDo_->time();
    });
    AutorunOnStart = autostart_->isChecked();
    for (const QString& error : errors)
        TAplikacja::ShowError(error);
}

void TFormKonfiguracja::focusList()
{
    if (tabs_->currentIndex() == 0)
        lv1_->setFocus(Qt::OtherFocusReason);
}

void TFormKonfiguracja::WczytajListeSerwerow()
{
    lv1_->setUpdatesEnabled(false);
    lv1_->clear();
    struct Row {
        QString name, id;
        bool inactive;
    };
    std::vector<Row> rows;
    try {
        for (int slot = 1; slot <= MaxSerwerow; ++slot) {
            const QString id = QString::number(slot);
            if (TrimCtl(ini_.ReadSrvKey(id, QStringLiteral("Nazwa"))).isEmpty())
                continue;
            rows.push_back({ini_.ReadSrvKey(id, QStringLiteral("Nazwa")), id,
                            ini_.ReadSrvKey(id, QStringLiteral("Aktywny")) == QLatin1String("0")});
        }
    } catch (...) {
        lv1_->setUpdatesEnabled(true);
        throw;
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseSensitive);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return collator.compare(a.name, b.name) < 0; });
    for (const Row& r : rows)
        new QTreeWidgetItem(lv1_, {r.inactive ? r.name + QStringLiteral(" (wyłączony)") : r.name, r.id});
    lv1_->clearSelection();
    lv1_->setCurrentItem(nullptr);
    lv1_->setUpdatesEnabled(true);
}

void TFormKonfiguracja::OkClick()
{
    // A remote folder that would take the downloads elsewhere is refused: the dialog stays open on it.
    if (const QString fault = PathFault(sciezka_->text()); !fault.isEmpty()) {
        tabs_->setCurrentWidget(sciezka_->parentWidget());
        Dialogs::Warning(this, fault);
        sciezka_->setFocus(Qt::OtherFocusReason);
        return;
    }
    setResult(QDialog::Accepted);
    // A number still being typed counts as typed, clamped, also when the box kept the focus.
    for (QSpinBox* box : {testTime_, repeatTime_, connectTimeout_, historia_})
        box->interpretText();
    try {
        ini_.WriteKey(kSekcja, QStringLiteral("Sciezka"), sciezka_->text());
        ini_.WriteKey(kSekcja, QStringLiteral("TestTime"), QString::number(testTime_->value()));
        ini_.WriteKey(kSekcja, QStringLiteral("RepeatTime"), QString::number(repeatTime_->value()));
        ini_.WriteKey(kSekcja, QStringLiteral("ConnectTimeout"), QString::number(connectTimeout_->value()));
        ini_.WriteKey(kSekcja, QStringLiteral("Minimalizuj"), flag(minimalizuj_));
        ini_.WriteKey(kSekcja, QStringLiteral("SciezkaDzwiek"), sciezkaDzwiek_->text());
        ini_.WriteKey(kSekcja, QStringLiteral("Sound"), flag(sound_));
        ini_.WriteKey(kSekcja, QStringLiteral("Styl"), styl_->currentText());
        ini_.WriteKey(kSekcja, QStringLiteral("Autostart"), flag(autostart_));
        ini_.WriteKey(kSekcja, QStringLiteral("Historia"), QString::number(historia_->value()));
        ini_.WriteKey(kSekcja, QStringLiteral("CAFile"), caFile_->text());
        WriteDesktopKeys();
        if (autostart_->isChecked() != AutorunOnStart) {
            if (autostart_->isChecked())
                AutostartOn();
            else
                AutostartOff();
        }
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());
    }
    done(QDialog::Accepted);
}

void TFormKonfiguracja::WriteDesktopKeys()
{
    // A file from before these settings gains none of their keys while their controls stay as
    // loaded.
    if (loaded_.powiadomieniaPresent || powiadomienia_->isChecked() != loaded_.powiadomienia)
        ini_.WriteKey(kSekcja, QStringLiteral("Powiadomienia"), flag(powiadomienia_));

    bool keyringWrite = loaded_.keyringPresent;
    if (keyring_->isChecked() != loaded_.keyring) {
        keyringWrite = true;
        if (keyringSwitch_) {
            try {
                keyringWrite = keyringSwitch_(keyring_->isChecked());
            } catch (const TError& e) {
                TAplikacja::ShowError(e.message());
                keyringWrite = false;
            }
        }
    }
    if (keyringWrite)
        ini_.WriteKey(kSekcja, QStringLiteral("Keyring"), flag(keyring_));

    const bool cisza = ciszaNocna_->isChecked();
    const bool ciszaChanged = cisza != loaded_.cisza ||
                              (cisza && (ciszaOd_->time() != loaded_.ciszaOd || ciszaDo_->time() != loaded_.ciszaDo));
    if (ciszaChanged) {
        ini_.WriteKey(kSekcja, QStringLiteral("CiszaOd"), cisza ? ciszaOd_->time().toString(kTimeFormat) : QString());
        ini_.WriteKey(kSekcja, QStringLiteral("CiszaDo"), cisza ? ciszaDo_->time().toString(kTimeFormat) : QString());
    }
}

QString TFormKonfiguracja::selectedId() const
{
    const QList<QTreeWidgetItem*> selected = lv1_->selectedItems();
    if (lv1_->topLevelItemCount() == 0 || selected.isEmpty())
        return QString();
    return selected.first()->text(1);
}

void TFormKonfiguracja::DodajClick()
{
    editor_.IDSerwera = QStringLiteral("0");
    if (editor_.exec() != QDialog::Accepted)
        return;
    ApplyStyle(ini_.ReadKey(kSekcja, QStringLiteral("Styl"), QStringLiteral("Velkor")));
    WczytajListeSerwerow();
}

void TFormKonfiguracja::EdytujClick()
{
    const QString id = selectedId();
    if (id.isEmpty())
        return;
    editor_.IDSerwera = id;
    if (editor_.exec() == QDialog::Accepted)
        WczytajListeSerwerow();
}

void TFormKonfiguracja::UsunClick()
{
    const QString id = selectedId();
    if (id.isEmpty())
        return;
    if (!Dialogs::Confirm(this, QStringLiteral("Czy usunąć wybrany serwer z listy?")))
        return;
    QString name;
    bool keyring = false;
    try {
        name = ini_.ReadSrvKey(id, QStringLiteral("Nazwa"));
        keyring = ini_.ReadSrvKey(id, kHasloKeyring) == QLatin1String("1");
        ini_.DeleteSrv(id);
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());
        return;
    }
    WczytajListeSerwerow();
    const auto& forget = editor_.PasswordStore().deleteKeyring;
    if (keyring && forget) {
        try {
            forget(name);
        } catch (const TError& e) {
            TAplikacja::ShowError(e.message());
        }
    }
}

void TFormKonfiguracja::OdswiezClick()
{
    WczytajListeSerwerow();
}

void TFormKonfiguracja::BrowseSoundClick()
{
    const QString path = Dialogs::OpenFileName(
        this, {QString(), QString(), QString(), {QStringLiteral("wav (*.wav)"), QStringLiteral("all (*)")},
               QStringLiteral("wav")});
    if (!path.isEmpty())
        sciezkaDzwiek_->setText(path);
}

void TFormKonfiguracja::PlaySoundClick()
{
    if (sciezkaDzwiek_->text().isEmpty())
        return;
    try {
        PlaySoundFile(sciezkaDzwiek_->text());
    } catch (const std::exception&) {
        Dialogs::Error(this, QStringLiteral("Bład podczas odtwarzania pliku"));
    }
}

void TFormKonfiguracja::BrowseCaClick()
{
    const QString path = Dialogs::OpenFileName(
        this, {QString(), QString(), QString(),
               {QStringLiteral("PEM (*.pem *.crt *.cer)"), QStringLiteral("all (*)")}, QString()});
    if (!path.isEmpty())
        caFile_->setText(path);
}
