#include "Konfiguracja.h"

#include "Aplikacja.h"
#include "Dialogs.h"
#include "DodajSerwer.h"
#include "Error.h"
#include "FunkcjeIM.h"
#include "INI.h"
#include "Proxy.h"
#include "Reguly.h"
#include "Serwery.h"
#include "UrlText.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCollator>
#include <QDateTime>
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
#include <initializer_list>
#include <optional>
#include <utility>

namespace {

const QString kSekcja = QStringLiteral("0");

const QString kHasloKeyring = QStringLiteral("HasloKeyring");
const QString kPomijaj = QStringLiteral("Pomijaj");
const QString kLogBezZmian = QStringLiteral("LogBezZmian");
const QString kTimeFormat = QStringLiteral("HH:mm");

// What a row of the page "Reguły" keeps beside its texts.
constexpr int kRolaSerwer = Qt::UserRole;          // mutes, acknowledgements: the server's name
constexpr int kRolaUrzadzenie = Qt::UserRole + 1;  // mutes, acknowledgements: the device
constexpr int kRolaSlot = Qt::UserRole;            // server rules: the slot
constexpr int kRolaPomijaj = Qt::UserRole + 1;     // server rules: it has patterns
constexpr int kRolaLimit = Qt::UserRole + 2;       // server rules: it has a limit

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

// The proxy's ways as the list shows them, in the order of their stored values.
constexpr int kProxySystemowe = static_cast<int>(TTrybProxy::Systemowy);
constexpr int kProxyAdres = static_cast<int>(TTrybProxy::Adres);

// Where the authority of an address begins: after "scheme://" when the text has a scheme, else at
// its start (a colon or '@' before "://" is a user name and password, not a scheme).
qsizetype authorityStart(const QString& address)
{
    const qsizetype sep = address.indexOf(QLatin1String("://"));
    if (sep <= 0)
        return 0;
    for (qsizetype i = 0; i < sep; ++i) {
        const QChar c = address[i];
        const bool schemeChar = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                                c == u'+' || c == u'-' || c == u'.';
        if (!schemeChar)
            return 0;
    }
    return sep + 3;
}

// The address without its user-info part: everything up to the last '@' after the scheme goes, so
// that no piece of a password shows, whatever characters it holds.
QString withoutUserInfo(const QString& address)
{
    const qsizetype start = authorityStart(address);
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    if (at < start)
        return address;
    return address.left(start) + address.mid(at + 1);
}

// What the environment tells a download about a proxy right now, as libcurl reads it: the variable
// for https:// servers, the one for http:// servers (one line when they are the same) and the
// exceptions. Values are shown without user names and passwords.
QString proxyFromEnvironment()
{
    auto firstSet = [](std::initializer_list<const char*> names) -> std::pair<QString, QString> {
        for (const char* name : names) {
            const QString value = qEnvironmentVariable(name);
            if (!value.trimmed().isEmpty())
                return {QLatin1String(name), value};
        }
        return {};
    };
    QStringList lines;
    auto add = [&lines](const std::pair<QString, QString>& variable) {
        if (variable.first.isEmpty())
            return;
        const QString line = variable.first + QStringLiteral(" = ") + Printable(withoutUserInfo(variable.second));
        if (!lines.contains(line))
            lines << line;
    };
    add(firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}));
    add(firstSet({"http_proxy", "all_proxy", "ALL_PROXY"}));
    if (lines.isEmpty())
        return QStringLiteral("zmienne środowiska nie wskazują proxy");
    add(firstSet({"no_proxy", "NO_PROXY"}));
    return lines.join(u'\n');
}

bool validPort(QStringView port)
{
    if (port.isEmpty() || port.size() > 5)
        return false;
    for (QChar c : port)
        if (c < u'0' || c > u'9')
            return false;
    const int n = port.toInt();
    return n >= 1 && n <= 65535;
}

// host[:port] of a proxy: a name or IPv4 address, or an IPv6 address in brackets, and a port.
bool validHostPort(QStringView text)
{
    qsizetype colon = -1;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 2 || close + 1 >= text.size() || text[close + 1] != u':')
            return false;
        for (QChar c : text.mid(1, close - 1))
            if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.'))
                return false;
        colon = close + 1;
    } else {
        colon = text.lastIndexOf(u':');
        if (colon <= 0)
            return false;
        for (QChar c : text.left(colon))
            if (!(c.isLetterOrNumber() || c == u'-' || c == u'.' || c == u'_'))
                return false;
    }
    return validPort(text.mid(colon + 1));
}

// Why the proxy's address cannot be used: a sentence for the box, empty when it can. It is an
// http:// address or a bare host:port, with the port given (libcurl would assume 1080); a user name
// and password go into their own fields, never into the address, where they would be stored in clear.
QString proxyFault(const QString& address)
{
    if (address.isEmpty())
        return QStringLiteral("Proszę podać adres proxy");
    const QString what = QStringLiteral("Adres proxy nie może zawierać ");
    for (QChar c : address) {
        const char16_t u = c.unicode();
        if (u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029)
            return what + QStringLiteral("końca wiersza.");
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            return what + QStringLiteral("znaków sterujących.");
        if (c.isSpace())
            return what + QStringLiteral("spacji.");
        if (c == u'@')
            return what + QStringLiteral("znaku „@”: login i hasło wpisz w polach „Login proxy” i „Hasło proxy”.");
    }
    const QString form = QStringLiteral("Adres proxy musi mieć postać http://host:port lub host:port");
    QStringView rest(address);
    if (const qsizetype sep = address.indexOf(QLatin1String("://")); sep >= 0) {
        const QString scheme = address.left(sep);
        if (scheme.isEmpty())
            return form + u'.';
        if (scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
            return form + QStringLiteral(" (proxy „") + scheme + QStringLiteral("://” nie jest obsługiwane).");
        rest = rest.mid(sep + 3);
        if (rest.endsWith(u'/'))
            rest.chop(1);
    }
    if (!validHostPort(rest))
        return form + u'.';
    // What the monitor itself would refuse is refused here too.
    return BladAdresuProxy(address);
}

// A list of the page "Reguły": three of them share the page's height, whatever their rows.
class TListaRegul : public QTreeWidget {
public:
    explicit TListaRegul(const QStringList& columns, QWidget* parent) : QTreeWidget(parent)
    {
        setColumnCount(int(columns.size()));
        setHeaderLabels(columns);
        setRootIsDecorated(false);
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::SingleSelection);
        setSortingEnabled(false);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
    }
    QSize sizeHint() const override { return {300, 80}; }
};

// The hours of LogBezZmian as the monitor takes them: anything outside 1..kLogBezZmianMax is "never".
int logLimitHours(const QString& stored)
{
    bool ok = false;
    const int hours = stored.trimmed().toInt(&ok);
    return ok && hours >= 1 && hours <= kLogBezZmianMax ? hours : 0;
}

QTreeWidgetItem* selectedRow(const QTreeWidget* list)
{
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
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

    proxyTryb_ = new QComboBox(opcje);
    proxyTryb_->addItems({QStringLiteral("Bez proxy"), QStringLiteral("Systemowe (zmienne środowiska)"),
                          QStringLiteral("Adres:")});
    addRow(QStringLiteral("Proxy"), proxyTryb_);
    proxyPodpowiedz_ = new QLabel(opcje);
    proxyPodpowiedz_->setTextFormat(Qt::PlainText);
    proxyPodpowiedz_->setStyleSheet(QStringLiteral("color: gray;"));
    // A long value is cut at the page's edge rather than widening the page; the tip shows it whole.
    proxyPodpowiedz_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    proxyPodpowiedz_->setText(QStringLiteral("\n\n"));  // room for three lines in the dialog's height
    g->addWidget(proxyPodpowiedz_, row++, 1);
    proxyAdres_ = new QLineEdit(opcje);
    proxyAdres_->setPlaceholderText(QStringLiteral("http://host:port"));
    g->addWidget(proxyAdres_, row++, 1);
    proxyLogin_ = new QLineEdit(opcje);
    proxyLogin_->setMinimumWidth(200);
    addRow(QStringLiteral("Login proxy"), proxyLogin_);
    proxyHaslo_ = new QLineEdit(opcje);
    proxyHaslo_->setEchoMode(QLineEdit::Password);
    proxyHaslo_->setMinimumWidth(200);
    addRow(QStringLiteral("Hasło proxy"), proxyHaslo_);
    g->setRowStretch(row, 1);
    g->setColumnStretch(0, 0);
    g->setColumnStretch(1, 1);
    tabs_->addTab(opcje, QStringLiteral("Opcje"));

    // Page "Reguły": each list with its buttons beside it.
    regulyPage_ = new QWidget(tabs_);
    auto* rg = new QGridLayout(regulyPage_);
    rg->setVerticalSpacing(2);
    int regulyRow = 0;
    auto addList = [&](const QString& caption, QTreeWidget* list, std::initializer_list<QPushButton*> buttons) {
        auto* label = new QLabel(caption, regulyPage_);
        label->setBuddy(list);
        if (regulyRow > 0)
            rg->setRowMinimumHeight(regulyRow++, 6);
        rg->addWidget(label, regulyRow++, 0, 1, 2);
        auto* column = new QVBoxLayout;
        for (QPushButton* b : buttons)
            column->addWidget(b);
        column->addStretch(1);
        rg->addWidget(list, regulyRow, 0);
        rg->addLayout(column, regulyRow, 1);
        rg->setRowStretch(regulyRow++, 1);
    };
    wyciszone_ = new TListaRegul({QStringLiteral("Urządzenie"), QStringLiteral("Serwer"), QStringLiteral("Do")},
                                 regulyPage_);
    wyciszone_->setColumnWidth(0, 200);
    wyciszone_->setColumnWidth(1, 160);
    zakonczWyciszenie_ = smallButton(QStringLiteral("Zakończ wyciszenie"), regulyPage_);
    addList(QStringLiteral("Wyciszone urządzenia"), wyciszone_, {zakonczWyciszenie_});
    potwierdzone_ = new TListaRegul({QStringLiteral("Urządzenie"), QStringLiteral("Serwer")}, regulyPage_);
    potwierdzone_->setColumnWidth(0, 200);
    cofnijPotwierdzenie_ = smallButton(QStringLiteral("Cofnij potwierdzenie"), regulyPage_);
    addList(QStringLiteral("Potwierdzone urządzenia"), potwierdzone_, {cofnijPotwierdzenie_});
    regulySerwerow_ = new TListaRegul(
        {QStringLiteral("Serwer"), QStringLiteral("Pomijane wiersze"), QStringLiteral("Log bez zmian")}, regulyPage_);
    regulySerwerow_->setColumnWidth(0, 160);
    regulySerwerow_->setColumnWidth(1, 200);
    usunPomijanie_ = smallButton(QStringLiteral("Usuń pomijanie"), regulyPage_);
    wylaczLimit_ = smallButton(QStringLiteral("Wyłącz limit"), regulyPage_);
    addList(QStringLiteral("Reguły serwerów"), regulySerwerow_, {usunPomijanie_, wylaczLimit_});
    rg->setColumnStretch(0, 1);
    tabs_->addTab(regulyPage_, QStringLiteral("Reguły"));
    UstawPrzyciskiRegul();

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
    ProxyTrybChanged();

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
    connect(proxyTryb_, &QComboBox::currentIndexChanged, this, &TFormKonfiguracja::ProxyTrybChanged);
    connect(zakonczWyciszenie_, &QPushButton::clicked, this, &TFormKonfiguracja::ZakonczWyciszenieClick);
    connect(cofnijPotwierdzenie_, &QPushButton::clicked, this, &TFormKonfiguracja::CofnijPotwierdzenieClick);
    connect(usunPomijanie_, &QPushButton::clicked, this, &TFormKonfiguracja::UsunPomijanieClick);
    connect(wylaczLimit_, &QPushButton::clicked, this, &TFormKonfiguracja::WylaczLimitClick);
    for (QTreeWidget* list : {wyciszone_, potwierdzone_, regulySerwerow_})
        connect(list, &QTreeWidget::itemSelectionChanged, this, &TFormKonfiguracja::UstawPrzyciskiRegul);
    // Mutes and acknowledgements change while the dialog is open (cycles go on): the page shows
    // them as they are whenever it is turned to.
    connect(tabs_, &QTabWidget::currentChanged, this, [this]() {
        if (tabs_->currentWidget() == regulyPage_)
            OdswiezReguly();
    });
}

void TFormKonfiguracja::ProxyTrybChanged()
{
    const int tryb = proxyTryb_->currentIndex();
    for (QLineEdit* field : {proxyAdres_, proxyLogin_, proxyHaslo_})
        field->setEnabled(tryb == kProxyAdres);
    if (tryb == kProxySystemowe) {
        const QString shown = proxyFromEnvironment();
        proxyPodpowiedz_->setText(shown);
        proxyPodpowiedz_->setToolTip(shown);
    }
    proxyPodpowiedz_->setVisible(tryb == kProxySystemowe);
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
    load([&] { WczytajReguly(); });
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
    // The proxy: a file without its keys is "no proxy", every field empty.
    load([&] {
        loaded_.proxyTryb = proxyTryb_->currentIndex();
        loaded_.proxyTrybPresent = false;
        proxyTryb_->setCurrentIndex(static_cast<int>(TrybProxy(text("Proxy", QStringLiteral("0")))));
        loaded_.proxyTryb = proxyTryb_->currentIndex();
        loaded_.proxyTrybPresent = keyPresent(ini_, kSekcja, QStringLiteral("Proxy"));
    });
    load([&] {
        loaded_.proxyAdres = proxyAdres_->text();
        loaded_.proxyAdresPresent = false;
        proxyAdres_->setText(text("ProxyAdres", QString()));
        loaded_.proxyAdres = proxyAdres_->text();
        loaded_.proxyAdresPresent = keyPresent(ini_, kSekcja, QStringLiteral("ProxyAdres"));
    });
    load([&] {
        loaded_.proxyLogin = proxyLogin_->text();
        loaded_.proxyLoginPresent = false;
        proxyLogin_->setText(text("ProxyLogin", QString()));
        loaded_.proxyLogin = proxyLogin_->text();
        loaded_.proxyLoginPresent = keyPresent(ini_, kSekcja, QStringLiteral("ProxyLogin"));
    });
    load([&] {
        loaded_.proxyHaslo = proxyHaslo_->text();
        loaded_.proxyHasloUnreadable = false;
        const QString stored = text("ProxyHaslo", QString());
        proxyHaslo_->clear();
        loaded_.proxyHaslo.clear();
        if (stored.isEmpty())
            return;
        // A password that cannot be unscrambled shows as an empty field.
        loaded_.proxyHasloUnreadable = true;
        proxyHaslo_->setText(editor_.Deszyfruj()(stored));
        loaded_.proxyHaslo = proxyHaslo_->text();
        loaded_.proxyHasloUnreadable = false;
    });
    ProxyTrybChanged();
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
    // The proxy's address is checked only when it is used; another way keeps it as typed.
    if (proxyTryb_->currentIndex() == kProxyAdres) {
        if (const QString fault = proxyFault(proxyAdres_->text()); !fault.isEmpty()) {
            tabs_->setCurrentWidget(proxyAdres_->parentWidget());
            Dialogs::Warning(this, fault);
            proxyAdres_->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // The password is scrambled before any key is written: when it cannot be, nothing is.
    std::optional<QString> proxyHaslo;
    try {
        proxyHaslo = ProxyHasloToWrite();
    } catch (const TError& e) {
        tabs_->setCurrentWidget(proxyHaslo_->parentWidget());
        TAplikacja::ShowError(e.message());
        proxyHaslo_->setFocus(Qt::OtherFocusReason);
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
        WriteProxyKeys(proxyHaslo);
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

std::optional<QString> TFormKonfiguracja::ProxyHasloToWrite() const
{
    const QString haslo = proxyHaslo_->text();
    if (haslo == loaded_.proxyHaslo && !loaded_.proxyHasloUnreadable)
        return std::nullopt;
    if (haslo.isEmpty())
        return QString();
    return editor_.Szyfruj()(haslo);
}

void TFormKonfiguracja::WriteProxyKeys(const std::optional<QString>& haslo)
{
    // As the desktop settings: a key is written when it was in the file or its field has changed.
    const int tryb = proxyTryb_->currentIndex();
    if (loaded_.proxyTrybPresent || tryb != loaded_.proxyTryb)
        ini_.WriteKey(kSekcja, QStringLiteral("Proxy"), QString::number(tryb));
    if (loaded_.proxyAdresPresent || proxyAdres_->text() != loaded_.proxyAdres)
        ini_.WriteKey(kSekcja, QStringLiteral("ProxyAdres"), proxyAdres_->text());
    if (loaded_.proxyLoginPresent || proxyLogin_->text() != loaded_.proxyLogin)
        ini_.WriteKey(kSekcja, QStringLiteral("ProxyLogin"), proxyLogin_->text());
    if (haslo)
        ini_.WriteKey(kSekcja, QStringLiteral("ProxyHaslo"), *haslo);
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

void TFormKonfiguracja::WczytajReguly()
{
    wyciszone_->clear();
    potwierdzone_->clear();
    regulySerwerow_->clear();
    auto device = [](QTreeWidget* list, const QString& serwer, const QString& urzadzenie, const QStringList& texts) {
        auto* item = new QTreeWidgetItem(list, texts);
        item->setData(0, kRolaSerwer, serwer);
        item->setData(0, kRolaUrzadzenie, urzadzenie);
    };
    if (reguly_.wyciszenia) {
        for (const TWyciszenieUrzadzenia& w : reguly_.wyciszenia()) {
            const QString until = w.Do == 0 ? QStringLiteral("do odwołania")
                                            : FromDayCount(w.Do).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            device(wyciszone_, w.Serwer, w.Urzadzenie, {w.Urzadzenie, w.Serwer, until});
        }
    }
    if (reguly_.potwierdzenia) {
        for (const auto& [serwer, urzadzenie] : reguly_.potwierdzenia())
            device(potwierdzone_, serwer, urzadzenie, {urzadzenie, serwer});
    }
    UstawPrzyciskiRegul();

    struct Row {
        QString name, id;
        QStringList patterns;
        int hours;
    };
    std::vector<Row> rows;
    for (int slot = 1; slot <= MaxSerwerow; ++slot) {
        const QString id = QString::number(slot);
        const QString name = ini_.ReadSrvKey(id, QStringLiteral("Nazwa"));
        if (TrimCtl(name).isEmpty())
            continue;
        Row r{name, id, WzorceZKlucza(ini_.ReadSrvKey(id, kPomijaj)), logLimitHours(ini_.ReadSrvKey(id, kLogBezZmian))};
        if (!r.patterns.isEmpty() || r.hours > 0)
            rows.push_back(std::move(r));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseSensitive);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return collator.compare(a.name, b.name) < 0; });
    const QString none = QStringLiteral("—");
    for (const Row& r : rows) {
        auto* item = new QTreeWidgetItem(
            regulySerwerow_, {r.name, r.patterns.isEmpty() ? none : r.patterns.join(QStringLiteral(", ")),
                              r.hours > 0 ? QStringLiteral("%1 h").arg(r.hours) : none});
        item->setToolTip(1, r.patterns.join(u'\n'));
        item->setData(0, kRolaSlot, r.id);
        item->setData(0, kRolaPomijaj, !r.patterns.isEmpty());
        item->setData(0, kRolaLimit, r.hours > 0);
    }
    UstawPrzyciskiRegul();
}

void TFormKonfiguracja::OdswiezReguly()
{
    try {
        WczytajReguly();
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());
    }
}

void TFormKonfiguracja::UstawPrzyciskiRegul()
{
    const QTreeWidgetItem* mute = selectedRow(wyciszone_);
    zakonczWyciszenie_->setEnabled(mute && reguly_.odwolaj);
    const QTreeWidgetItem* ack = selectedRow(potwierdzone_);
    cofnijPotwierdzenie_->setEnabled(ack && reguly_.cofnij);
    const QTreeWidgetItem* rule = selectedRow(regulySerwerow_);
    usunPomijanie_->setEnabled(rule && rule->data(0, kRolaPomijaj).toBool());
    wylaczLimit_->setEnabled(rule && rule->data(0, kRolaLimit).toBool());
}

void TFormKonfiguracja::ZakonczWyciszenieClick()
{
    const QTreeWidgetItem* item = selectedRow(wyciszone_);
    if (!item || !reguly_.odwolaj)
        return;
    // False when it has ended meanwhile: the list shows that at once either way.
    reguly_.odwolaj(item->data(0, kRolaSerwer).toString(), item->data(0, kRolaUrzadzenie).toString());
    OdswiezReguly();
}

void TFormKonfiguracja::CofnijPotwierdzenieClick()
{
    const QTreeWidgetItem* item = selectedRow(potwierdzone_);
    if (!item || !reguly_.cofnij)
        return;
    reguly_.cofnij(item->data(0, kRolaSerwer).toString(), item->data(0, kRolaUrzadzenie).toString());
    OdswiezReguly();
}

void TFormKonfiguracja::UsunPomijanieClick()
{
    const QTreeWidgetItem* item = selectedRow(regulySerwerow_);
    if (!item || !item->data(0, kRolaPomijaj).toBool())
        return;
    // The patterns were typed by hand: they go only when the user says so.
    if (!Dialogs::Confirm(this, QStringLiteral("Czy usunąć pomijane wiersze serwera „%1”?").arg(item->text(0))))
        return;
    UsunKluczReguly(kPomijaj);
}

void TFormKonfiguracja::WylaczLimitClick()
{
    const QTreeWidgetItem* item = selectedRow(regulySerwerow_);
    if (!item || !item->data(0, kRolaLimit).toBool())
        return;
    UsunKluczReguly(kLogBezZmian);
}

void TFormKonfiguracja::UsunKluczReguly(const QString& key)
{
    const QTreeWidgetItem* item = selectedRow(regulySerwerow_);
    if (!item)
        return;
    try {
        ini_.DeleteKey(item->data(0, kRolaSlot).toString(), key);
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());
        return;
    }
    OdswiezReguly();
}
