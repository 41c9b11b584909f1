// The main window: how it is built and set up at start, and the monitoring commands (the
// timer's tick, "Sprawdzaj", "Konfiguracja") that hand over to the cycle. Its panes, its tray
// and alerts, and its place on screen and ways out are in the GlownyPanele, GlownyZasobnik and
// GlownyZamykanie files.
#include "Glowny.h"

#include "Aplikacja.h"
#include "Error.h"
#include "Fetch.h"
#include "FunkcjeIM.h"
#include "Alerty.h"
#include "Serwery.h"
#include "Szyfrator.h"
#include "Zasobnik.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

static void initGuiResources()
{
    Q_INIT_RESOURCE(gui);
}

namespace {

constexpr int kToolbarHeight = 34;
constexpr int kStatusBarHeight = 19;
constexpr int kBorder = 5;
constexpr int kSplitterWidth = 5;
constexpr int kPanel2Height = TFormGlowny::kClientHeight - 2 * kBorder - kToolbarHeight - kStatusBarHeight;
constexpr int kMemo1Min = 60;
constexpr int kMemo2Min = 45;
const QColor kNavy(0, 0, 128);

// The toolbar's logo, painted from its SVG each time: sharp at any pixel ratio, and right after the
// window moves to a screen of another scale.
class TLogo final : public QWidget {
public:
    TLogo(const QString& resource, QSize size, QWidget* parent) : QWidget(parent), renderer_(resource), size_(size)
    {
        setObjectName(QStringLiteral("logo"));
        setMinimumSize(size);
    }
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QPoint corner((width() - size_.width()) / 2, (height() - size_.height()) / 2);
        renderer_.render(&p, QRectF(corner, size_));
    }

private:
    QSvgRenderer renderer_;
    QSize size_;
};

QPlainTextEdit* makePane(int pixelSize, QWidget* parent)
{
    auto* pane = new QPlainTextEdit(parent);
    pane->setReadOnly(true);
    // Selectable with the mouse, but no keyboard cursor: the read-only panes never show a caret.
    pane->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pane->setFocusPolicy(Qt::ClickFocus);
    // Long lines wrap at the pane's width: only a vertical scroll bar, dates always in sight.
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pane->setUndoRedoEnabled(false);
    QFont f(QStringLiteral("Courier New"));
    f.setStyleHint(QFont::TypeWriter);
    f.setPixelSize(pixelSize);
    pane->setFont(f);
    QPalette pal = pane->palette();
    pal.setColor(QPalette::Text, kNavy);
    pal.setColor(QPalette::Base, Qt::white);
    // The selection stays visible when the pane loses the focus.
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
    pane->setPalette(pal);
    return pane;
}

QToolButton* makeButton(const QString& caption, const QString& icon, int width, QWidget* parent)
{
    auto* b = new QToolButton(parent);
    b->setText(caption);
    b->setIcon(SvgIcon(icon));
    b->setIconSize(QSize(16, 16));
    b->setToolButtonStyle(caption.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedSize(width, kToolbarHeight - 4);
    return b;
}

}  // namespace

TFormGlowny::TFormGlowny(const QString& appDir, TLogFetcher& fetcher, const TClock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window), appDir_(appDir), ini_(appDir), clock_(clock), fetcher_(fetcher)
{
    initGuiResources();
    monitor_ = std::make_unique<TMonitor>(ini_, clock_, *this, fetcher,
                                          [this](const QString& haslo) { return Deszyfruj(haslo); });
    monitor_->UstawObslugeCyklu([this]() { CycleEnded(); },
                                [](std::exception_ptr e) {
                                    // A cycle that ended from the event loop: its error as a handler's would be.
                                    try {
                                        std::rethrow_exception(e);
                                    } catch (const TError& x) {
                                        TAplikacja::ShowErrorLater(x.message());
                                    } catch (const std::exception& x) {
                                        TAplikacja::ShowErrorLater(QString::fromLocal8Bit(x.what()));
                                    }
                                });
    buildUi();
    try {
        FormCreate();
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());
    }
}

TFormGlowny::~TFormGlowny() = default;

void TFormGlowny::CycleEnded()
{
    // Every cycle that reported: reachability, the badge and the hint, then the window's watchers.
    AfterCycle();
    emit cycleFinished();
}

void TFormGlowny::buildUi()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    appIcon_ = SvgIcon(QStringLiteral("app"));
    setWindowIcon(appIcon_);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(kClientWidth, kClientHeight);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(kBorder, kBorder, kBorder, kBorder);
    root->setSpacing(0);

    panel1_ = new QWidget(this);
    panel1_->setFixedHeight(kToolbarHeight);
    auto* bar = new QHBoxLayout(panel1_);
    bar->setContentsMargins(2, 2, 2, 2);
    bar->setSpacing(0);
    auto* konfiguracja = makeButton(QStringLiteral("Konfiguracja"), QStringLiteral("konfiguracja"), 106, panel1_);
    auto* wyczysc = makeButton(QStringLiteral("Wyczyść"), QStringLiteral("wyczysc"), 106, panel1_);
    auto* zapisz = makeButton(QStringLiteral("Zapisz"), QStringLiteral("zapisz"), 106, panel1_);
    sprawdzaj_ = makeButton(QStringLiteral("Sprawdzaj"), QStringLiteral("sprawdzaj"), 106, panel1_);
    auto* doIkonki = makeButton(QStringLiteral("Do ikonki"), QStringLiteral("do_ikonki"), 182, panel1_);
    auto* zakoncz = makeButton(QString(), QStringLiteral("zakoncz"), 30, panel1_);
    zakoncz->setToolTip(QStringLiteral("Zakończ"));
    auto* logo = new TLogo(QStringLiteral(":/icons/logo.svg"), QSize(130, 19), panel1_);
    bar->addWidget(konfiguracja);
    bar->addWidget(wyczysc);
    bar->addWidget(zapisz);
    bar->addWidget(logo, 1);
    bar->addWidget(sprawdzaj_);
    bar->addWidget(doIkonki);
    bar->addWidget(zakoncz);
    root->addWidget(panel1_);

    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->setHandleWidth(kSplitterWidth);
    splitter_->setChildrenCollapsible(false);
    splitter_->setOpaqueResize(true);
    memo1_ = makePane(11, splitter_);
    memo2_ = makePane(12, splitter_);
    memo1_->setMinimumHeight(kMemo1Min);
    memo2_->setMinimumHeight(kMemo2Min);
    splitter_->addWidget(memo1_);
    splitter_->addWidget(memo2_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    root->addWidget(splitter_, 1);

    auto* status = new QFrame(this);
    status->setFixedHeight(kStatusBarHeight);
    auto* sl = new QHBoxLayout(status);
    sl->setContentsMargins(0, 1, 0, 0);
    sl->setSpacing(2);
    const int widths[5] = {90, 90, 120, 180, 80};
    for (size_t k = 0; k < panels_.size(); ++k) {
        panels_[k] = new QLabel(status);
        panels_[k]->setFrameShape(QFrame::Panel);
        panels_[k]->setFrameShadow(QFrame::Sunken);
        if (k + 1 < panels_.size())
            panels_[k]->setFixedWidth(widths[k]);
        else
            panels_[k]->setMinimumWidth(widths[k]);  // the last field runs on to the end of the bar
        sl->addWidget(panels_[k], k + 1 < panels_.size() ? 0 : 1);
    }
    root->addWidget(status);

    layout()->activate();
    splitter_->setSizes({kDesignMemo1Height, kPanel2Height - kSplitterWidth - kDesignMemo1Height});

    memo1_->setMaximumBlockCount(kMaxEventLines);
    memo2_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(memo2_, &QWidget::customContextMenuRequested, this, &TFormGlowny::StatusMenu);

    tray_ = new TZasobnik(this);
    alerty_ = new TAlerty(ini_, clock_, *tray_, this);
    // "Pokaż" on a notification restores the window as a balloon click does.
    connect(alerty_, &TAlerty::showRequested, this, &TFormGlowny::TrayIcon1BalloonClick);
    connect(alerty_, &TAlerty::muteChanged, this, &TFormGlowny::RefreshTrayHint);

    connect(konfiguracja, &QToolButton::clicked, this, &TFormGlowny::SpeedButton1Click);
    connect(wyczysc, &QToolButton::clicked, this, &TFormGlowny::SpeedButton4Click);
    connect(zapisz, &QToolButton::clicked, this, &TFormGlowny::SpeedButton6Click);
    connect(sprawdzaj_, &QToolButton::clicked, this, &TFormGlowny::SpeedButton5Click);
    connect(doIkonki, &QToolButton::clicked, this, &TFormGlowny::SpeedButton3Click);
    connect(zakoncz, &QToolButton::clicked, this, &TFormGlowny::Zakocz1Click);
    connect(tray_, &TZasobnik::optionsRequested, this, &TFormGlowny::SpeedButton1Click);
    connect(tray_, &TZasobnik::clicked, this, &TFormGlowny::TrayIcon1Click);
    connect(tray_, &TZasobnik::exitRequested, this, &TFormGlowny::Zakocz1Click);
    connect(tray_, &TZasobnik::balloonClicked, this, &TFormGlowny::TrayIcon1BalloonClick);
    connect(tray_, &TZasobnik::muteRequested, alerty_, &TAlerty::Wycisz);
    connect(tray_, &TZasobnik::unmuteRequested, alerty_, &TAlerty::WlaczPowiadomienia);
    connect(tray_, &TZasobnik::serverToggled, this, &TFormGlowny::PrzelaczSerwer);
    connect(tray_, &TZasobnik::confirmAllRequested, this, &TFormGlowny::PotwierdzWszystkie);
    connect(tray_, &TZasobnik::menuAboutToShow, this, [this]() {
        tray_->SetMuted(alerty_->Wyciszone());
        tray_->confirmAllAction()->setEnabled(monitor_->Licznik > 1 && !monitor_->slDown().isEmpty());
    });
    tray_->SetServerItems([this]() {
        QList<TZasobnik::TServerItem> items;
        for (int i = 1; i <= MaxSerwerow; ++i) {
            const QString slot = QString::number(i);
            const QString nazwa = ini_.ReadSrvKey(slot, QStringLiteral("Nazwa"));
            if (TrimCtl(nazwa).isEmpty())
                continue;
            items.push_back({i, nazwa, ini_.ReadSrvKey(slot, QStringLiteral("Aktywny")) != QLatin1String("0")});
        }
        return items;
    });
    hintTimer_.setInterval(30000);
    connect(&hintTimer_, &QTimer::timeout, this, [this]() {
        if (!monitor_->TrwaMonitoring())
            RefreshTrayHint();
    });
    hintTimer_.start();
    // Without a tray host the window must not stay out of reach.
    connect(tray_, &TZasobnik::gaveUp, this, [this]() {
        if (inTray_)
            TrayIcon1Click();
    });

    timerMonitoruj_.setInterval(10000);
    connect(&timerMonitoruj_, &QTimer::timeout, this, &TFormGlowny::TimerMonitorujTimer);
    timerAnimacja_.setInterval(10000);
    connect(&timerAnimacja_, &QTimer::timeout, this, &TFormGlowny::TimerAnimacjaTimer);
}

void TFormGlowny::FormCreate()
{
    monitor_->Licznik = 0;
    memo1_->clear();
    memo1Lines_ = 0;
    setWindowState(windowState() | Qt::WindowMinimized);
    SetTrayHint(QStringLiteral("Velkor Monitor"));
    tray_->animationTimer().setInterval(450);
    Zamykanie = false;
    WczytajDaneSerwerow();
    // Acknowledged Down devices stay acknowledged over a restart.
    monitor_->UstawPlikPotwierdzen(QDir(appDir_).filePath(QStringLiteral("potwierdzenia.json")));
    // So do the mutes of single devices, until their time.
    monitor_->UstawPlikWyciszen(QDir(appDir_).filePath(QStringLiteral("wyciszenia.json")));
    timerMonitoruj_.setInterval(1000);
    timerMonitoruj_.start();
    setWindowTitle(QStringLiteral("Velkor Monitor ") + QLatin1String(kWersja));
    saveFolder_ = appDir_;
    // The stored corner is the frame's: the window manager's frame goes there, not the client area.
    PlaceWindow(QPoint(StrToInt(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("_OknoLeft"), QStringLiteral("100"))),
                       framePos_.y()));
    PlaceWindow(QPoint(framePos_.x(),
                       StrToInt(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("_OknoTop"), QStringLiteral("100")))));
    const int h = StrToInt(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("_Memo1"), QStringLiteral("435")));
    const int memo1 = std::clamp(h, kMemo1Min, kPanel2Height - kSplitterWidth - kMemo2Min);
    splitter_->setSizes({memo1, kPanel2Height - kSplitterWidth - memo1});
    // balloon.wav beside the program's files; an installed program also finds the one it ships.
    QString wav = QDir(appDir_).filePath(QStringLiteral("balloon.wav"));
    if (!QFileInfo::exists(wav))
        wav = QDir(QCoreApplication::applicationDirPath())
                  .filePath(QStringLiteral("../share/velkor-monitor/balloon.wav"));
    monitor_->DomyslnyDzwiek = QFileInfo::exists(wav) ? QFileInfo(wav).absoluteFilePath() : QString();
}

QString TFormGlowny::Szyfruj(const QString& haslo) const
{
    return SzyfrujHaslo(appDir_, haslo);  // makes the installation's key when there is none yet
}

QString TFormGlowny::Deszyfruj(const QString& haslo) const
{
    return DeszyfrujHaslo(appDir_, haslo);  // never makes a key: that would strand the stored passwords
}

void TFormGlowny::WczytajDaneSerwerow()
{
    monitor_->WczytajDaneSerwerow();
}

void TFormGlowny::Monitoruj()
{
    monitor_->Monitoruj();
}

void TFormGlowny::TimerMonitorujTimer()
{
    monitor_->TimerMonitorujTimer(monitorTimer_);
}

void TFormGlowny::SpeedButton5Click()
{
    TimerMonitorujTimer();
}

void TFormGlowny::SpeedButton1Click()
{
    // The tray menu stays usable while the dialog is open: a second request only brings it up.
    if (optionsOpen_) {
        if (QWidget* w = QApplication::activeModalWidget()) {
            w->raise();
            w->activateWindow();
        }
        return;
    }
    optionsOpen_ = true;
    struct Open {
        bool& flag;
        ~Open() { flag = false; }
    } open{optionsOpen_};
    monitor_->OptionsCommand(
        monitorTimer_, [this]() { return optionsDialog_ ? optionsDialog_() : false; },
        [this]() { ApplyStyle(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Styl"), QStringLiteral("Velkor"))); });
}
