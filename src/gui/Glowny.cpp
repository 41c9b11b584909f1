#include "Glowny.h"

#include "Ansi.h"
#include "Aplikacja.h"
#include "AtomicFile.h"
#include "Dialogs.h"
#include "Error.h"
#include "Fetch.h"
#include "FunkcjeIM.h"
#include "Szyfrator.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QSvgRenderer>
#include <QTextBlock>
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

QPixmap renderSvg(const QString& resource, QSize size)
{
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter p(&pm);
    renderer.render(&p);
    return pm;
}

QIcon svgIcon(const QString& name)
{
    QIcon icon;
    for (int s : {16, 32})
        icon.addPixmap(renderSvg(QStringLiteral(":/icons/%1.svg").arg(name), QSize(s, s)));
    return icon;
}

QPlainTextEdit* makePane(int pixelSize, QWidget* parent)
{
    auto* pane = new QPlainTextEdit(parent);
    pane->setReadOnly(true);
    // Selectable with the mouse, but no keyboard cursor: the read-only panes never show a caret.
    pane->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pane->setFocusPolicy(Qt::ClickFocus);
    pane->setLineWrapMode(QPlainTextEdit::NoWrap);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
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
    b->setIcon(svgIcon(icon));
    b->setIconSize(QSize(16, 16));
    b->setToolButtonStyle(caption.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedSize(width, kToolbarHeight - 4);
    return b;
}

// A pane's text with CR LF between its lines.
QString paneText(const QPlainTextEdit* pane)
{
    QString raw = pane->document()->toRawText();
    QString out;
    out.reserve(raw.size() + raw.size() / 40);
    for (QChar c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == u'\n')
            out += QStringLiteral("\r\n");
        else
            out += c;
    }
    return out;
}

// Tells the window's watchers that a cycle has ended, on every way out (errors included).
struct CycleFinishedOnExit {
    TFormGlowny* w;
    ~CycleFinishedOnExit() { emit w->cycleFinished(); }
};

// CR LF, a lone CR and a lone LF each end one line; a break at the very end adds no empty line.
QStringList breakLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            lines << text.mid(start, i - start);
            if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

}  // namespace

TFormGlowny::TFormGlowny(const QString& appDir, TLogFetcher& fetcher, const TClock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window), appDir_(appDir), ini_(appDir), clock_(clock)
{
    initGuiResources();
    monitor_ = std::make_unique<TMonitor>(ini_, clock_, *this, fetcher,
                                          [this](const QString& haslo) { return Deszyfruj(haslo); });
    buildUi();
    try {
        FormCreate();
    } catch (const TError& e) {
        TAplikacja::ShowError(e.message());
    }
}

TFormGlowny::~TFormGlowny()
{
    if (tray_)
        tray_->hide();
}

void TFormGlowny::buildUi()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowIcon(svgIcon(QStringLiteral("app")));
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
    auto* logo = new QLabel(panel1_);
    logo->setPixmap(renderSvg(QStringLiteral(":/icons/logo.svg"), QSize(130, 19)));
    logo->setAlignment(Qt::AlignCenter);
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

    trayIcons_[0] = svgIcon(QStringLiteral("tray0"));
    trayIcons_[1] = svgIcon(QStringLiteral("tray1"));
    tray_ = new QSystemTrayIcon(trayIcons_[0], this);
    trayMenu_ = new QMenu(this);
    QAction* est1 = trayMenu_->addAction(QStringLiteral("Konfiguracja"));
    QAction* pokaz = trayMenu_->addAction(QStringLiteral("Pokaż"));
    trayMenu_->addSeparator();
    QAction* zakocz1 = trayMenu_->addAction(QStringLiteral("Zakończ"));
    tray_->setContextMenu(trayMenu_);

    connect(konfiguracja, &QToolButton::clicked, this, &TFormGlowny::SpeedButton1Click);
    connect(wyczysc, &QToolButton::clicked, this, &TFormGlowny::SpeedButton4Click);
    connect(zapisz, &QToolButton::clicked, this, &TFormGlowny::SpeedButton6Click);
    connect(sprawdzaj_, &QToolButton::clicked, this, &TFormGlowny::SpeedButton5Click);
    connect(doIkonki, &QToolButton::clicked, this, &TFormGlowny::SpeedButton3Click);
    connect(zakoncz, &QToolButton::clicked, this, &TFormGlowny::Zakocz1Click);
    connect(est1, &QAction::triggered, this, &TFormGlowny::SpeedButton1Click);
    connect(pokaz, &QAction::triggered, this, &TFormGlowny::TrayIcon1Click);
    connect(zakocz1, &QAction::triggered, this, &TFormGlowny::Zakocz1Click);
    // Both are queued: restoring hides the tray icon, which must not happen inside the icon's own
    // mouse handler (Qt destroys the icon's window there and crashes).
    connect(
        tray_, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                TrayIcon1Click();
        },
        Qt::QueuedConnection);
    // Qt reports any click on the icon while a balloon shows as a balloon click; a right click then
    // opens the menu and must not restore the window under it.
    connect(
        tray_, &QSystemTrayIcon::messageClicked, this,
        [this]() {
            if (!QApplication::activePopupWidget())
                TrayIcon1BalloonClick();
        },
        Qt::QueuedConnection);

    timerMonitoruj_.setInterval(10000);
    connect(&timerMonitoruj_, &QTimer::timeout, this, &TFormGlowny::TimerMonitorujTimer);
    timerAnimacja_.setInterval(10000);
    connect(&timerAnimacja_, &QTimer::timeout, this, &TFormGlowny::TimerAnimacjaTimer);
    animation_.setInterval(500);
    connect(&animation_, &QTimer::timeout, this, &TFormGlowny::TrayAnimationStep);
    trayRetry_.setInterval(1000);
    connect(&trayRetry_, &QTimer::timeout, this, &TFormGlowny::TryTray);
}

void TFormGlowny::FormCreate()
{
    monitor_->Licznik = 0;
    memo1_->clear();
    memo1Lines_ = 0;
    setWindowState(windowState() | Qt::WindowMinimized);
    SetTrayHint(QStringLiteral("Velkor Monitor"));
    animation_.setInterval(450);
    Zamykanie = false;
    WczytajDaneSerwerow();
    timerMonitoruj_.setInterval(1000);
    timerMonitoruj_.start();
    setWindowTitle(QStringLiteral("Velkor Monitor ") + QLatin1String(kWersja));
    saveFolder_ = appDir_;
    move(StrToInt(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("_OknoLeft"), QStringLiteral("100"))), y());
    move(x(), StrToInt(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("_OknoTop"), QStringLiteral("100"))));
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
    return ::Szyfruj(LoadOrCreateKey(appDir_), haslo);
}

QString TFormGlowny::Deszyfruj(const QString& haslo) const
{
    return ::Deszyfruj(LoadOrCreateKey(appDir_), haslo);
}

int TFormGlowny::memo1Height() const
{
    return splitter_->sizes().value(0);
}

QString TFormGlowny::statusPanel(int k) const
{
    return panels_.at(static_cast<size_t>(k))->text();
}

// ---- tray and window states

void TFormGlowny::ShowTray(bool show)
{
    trayShown_ = show;
    tray_->setVisible(show);
}

void TFormGlowny::ApplicationEvents1Minimize()
{
    hide();
    setWindowState(windowState() | Qt::WindowMinimized);
    inTray_ = true;
    SetTrayIconIndex(-1);
    ShowTray(true);
    SetTrayIconIndex(0);
    // The tray host may come late after log-in; without one the window must not stay out of reach.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && trayFallbackTries > 0 && !trayRetry_.isActive()) {
        trayTries_ = 0;
        trayRetry_.start();
    }
}

void TFormGlowny::TryTray()
{
    if (!inTray_ || QSystemTrayIcon::isSystemTrayAvailable()) {
        trayRetry_.stop();
        if (inTray_)
            ShowTray(true);
        return;
    }
    if (++trayTries_ >= trayFallbackTries) {
        trayRetry_.stop();
        TrayIcon1Click();
    }
}

void TFormGlowny::SpeedButton3Click()
{
    Zamykanie = false;
    setWindowState(windowState() | Qt::WindowMinimized);
    ApplicationEvents1Minimize();
}

void TFormGlowny::TrayIcon1Click()
{
    timerAnimacja_.stop();
    ShowTray(false);
    SetTrayAnimation(false);
    SetTrayIconIndex(-1);
    SetTrayIconIndex(0);
    inTray_ = false;
    show();
    Delay(10);
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
    memo1_->setFocus(Qt::OtherFocusReason);
}

void TFormGlowny::TrayIcon1BalloonClick()
{
    TrayIcon1Click();
    Delay(100);
    raise();
    activateWindow();
}

void TFormGlowny::TimerAnimacjaTimer()
{
    timerAnimacja_.stop();
    if (!trayAnimating())
        SetTrayAnimation(true);
}

void TFormGlowny::TrayAnimationStep()
{
    SetTrayIconIndex(trayIndex_ >= 1 ? 0 : trayIndex_ + 1);
}

void TFormGlowny::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Minimising through the window manager sends the window to the tray as well.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && isVisible() &&
        !inTray_)
        QTimer::singleShot(0, this, [this]() {
            if ((windowState() & Qt::WindowMinimized) && !inTray_)
                ApplicationEvents1Minimize();
        });
}

// ---- panes

void TFormGlowny::SpeedButton4Click()
{
    if (EventLineCount() == 0)
        return;
    if (!Dialogs::Confirm(this, QStringLiteral("Czy chcesz wyczyścić logi?")))
        return;
    memo1_->clear();
    memo1Lines_ = 0;
    memo2_->clear();
}

QString TFormGlowny::Memo1Text() const
{
    return memo1Lines_ == 0 ? QString() : paneText(memo1_) + QStringLiteral("\r\n");
}

QString TFormGlowny::Memo2Text() const
{
    return paneText(memo2_);
}

int TFormGlowny::StatusLineCount() const
{
    return memo2_->document()->isEmpty() ? 0 : memo2_->document()->blockCount();
}

void TFormGlowny::SpeedButton6Click()
{
    if (EventLineCount() == 0 && StatusLineCount() == 0)
        return;
    const QString text = FormatDateTime(clock_.Now()) + QStringLiteral("\r\r") + Memo1Text() + QStringLiteral("\r\r") +
                         Memo2Text();
    const QStringList lines = breakLines(text);
    const QString path = Dialogs::SaveFileName(
        this, {QStringLiteral("Zapisz"), saveFolder_, QStringLiteral("VelkorMonitorLog"),
               {QStringLiteral("txt (*.txt)"), QStringLiteral("wszytkie pliki (*)")}, QStringLiteral("txt")});
    if (path.isEmpty())
        return;
    QByteArray bytes;
    for (const QString& l : lines) {
        bytes += AnsiEncode(l);
        bytes += "\r\n";
    }
    if (!WriteFileAtomically(path, bytes, false))
        throw TError(QStringLiteral("Cannot create file \"%1\"").arg(QDir::toNativeSeparators(path)));
}

// ---- monitoring

void TFormGlowny::WczytajDaneSerwerow()
{
    monitor_->WczytajDaneSerwerow();
}

void TFormGlowny::Monitoruj()
{
    const CycleFinishedOnExit done{this};
    monitor_->Monitoruj();
}

void TFormGlowny::TimerMonitorujTimer()
{
    const CycleFinishedOnExit done{this};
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
    const CycleFinishedOnExit done{this};
    monitor_->OptionsCommand(
        monitorTimer_, [this]() { return optionsDialog_ ? optionsDialog_() : false; },
        [this]() { ApplyStyle(ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Styl"), QStringLiteral("Velkor"))); });
}

// ---- closing

void TFormGlowny::StoreGeometry()
{
    // pos() is the outer top-left corner of the window's normal state, also while it is hidden.
    ini_.WriteKey(QStringLiteral("0"), QStringLiteral("_OknoLeft"), QString::number(pos().x()));
    ini_.WriteKey(QStringLiteral("0"), QStringLiteral("_OknoTop"), QString::number(pos().y()));
    ini_.WriteKey(QStringLiteral("0"), QStringLiteral("_Memo1"), QString::number(memo1Height()));
}

void TFormGlowny::WriteLastLog()
{
    // A failure is ignored: the exit goes on.
    WriteFileAtomically(QDir(appDir_).filePath(QStringLiteral("lastlog.txt")), AnsiEncode(Memo1Text()), false);
}

void TFormGlowny::closeEvent(QCloseEvent* event)
{
    if (!Zamykanie &&
        ini_.ReadKey(QStringLiteral("0"), QStringLiteral("Minimalizuj"), QStringLiteral("1")) != QLatin1String("0")) {
        event->ignore();
        setWindowState(windowState() | Qt::WindowMinimized);
        ApplicationEvents1Minimize();
        return;
    }
    try {
        StoreGeometry();
    } catch (const TError& e) {
        event->ignore();
        TAplikacja::ShowError(e.message());
        return;
    }
    event->accept();
    timerMonitoruj_.stop();
    timerAnimacja_.stop();
    animation_.stop();
    ShowTray(false);
    emit programEnds();
}

void TFormGlowny::Zakocz1Click()
{
    // Reached from the tray while the options dialog is open, the timer stays off for it.
    const bool running = timerMonitoruj_.isActive() || !optionsOpen_;
    timerMonitoruj_.stop();
    if (!Dialogs::Confirm(this, QStringLiteral("Czy chcesz zamknąć program?"))) {
        if (running)
            monitorTimer_.SetEnabled(true);
        return;
    }
    Zamykanie = true;
    WriteLastLog();
    if (!close()) {
        // The geometry could not be stored: the program goes on, and so does the monitoring.
        Zamykanie = false;
        if (running)
            monitorTimer_.SetEnabled(true);
    }
}

void TFormGlowny::SessionEnding()
{
    // The desktop session (or a signal) ends the program: its record is kept, without a question.
    try {
        StoreGeometry();
    } catch (const TError&) {
    }
    WriteLastLog();
}

// ---- CycleView

void TFormGlowny::AppendEvent(const QString& line)
{
    QString text = line;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    memo1_->appendPlainText(text);
    memo1Lines_ += static_cast<int>(text.count(u'\n')) + 1;
}

int TFormGlowny::EventLineCount() const
{
    return memo1Lines_;
}

void TFormGlowny::ScrollEventPane(int lines)
{
    QScrollBar* sb = memo1_->verticalScrollBar();
    sb->setValue(std::min(sb->maximum(), sb->value() + lines));
}

bool TFormGlowny::IsEventPaneFocused() const
{
    return memo1_->hasFocus();
}

void TFormGlowny::BeginStatusUpdate()
{
    memo2_->setUpdatesEnabled(false);
}

void TFormGlowny::EndStatusUpdate()
{
    memo2_->setUpdatesEnabled(true);
}

void TFormGlowny::ClearStatus()
{
    memo2_->clear();
}

void TFormGlowny::SetStatusText(const QString& text)
{
    memo2_->setPlainText(text);
}

void TFormGlowny::AppendStatus(const QString& line)
{
    memo2_->appendPlainText(line);
}

void TFormGlowny::SetStatusPanel(int panel, const QString& text)
{
    if (panel >= 0 && panel < 5)
        panels_[static_cast<size_t>(panel)]->setText(text);
}

void TFormGlowny::SetTrayHint(const QString& hint)
{
    trayHint_ = hint;
    tray_->setToolTip(hint);
}

void TFormGlowny::SetBalloonTitle(const QString& title)
{
    balloonTitle_ = title;
}

void TFormGlowny::SetBalloonText(const QString& text)
{
    balloonText_ = text;
}

QString TFormGlowny::BalloonText() const
{
    return balloonText_;
}

void TFormGlowny::SetBalloonKind(BalloonKind kind)
{
    balloonKind_ = kind;
}

void TFormGlowny::ShowBalloon()
{
    ++balloonsShown_;

    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (balloonKind_ == BalloonKind::Warning)
        icon = QSystemTrayIcon::Warning;
    else if (balloonKind_ == BalloonKind::Error)
        icon = QSystemTrayIcon::Critical;
    QString text = balloonText_;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    tray_->showMessage(balloonTitle_, text, icon, 3000);
}

void TFormGlowny::SetTrayAnimation(bool on)
{
    if (on && !animation_.isActive())
        animation_.start();
    else if (!on)
        animation_.stop();
}

void TFormGlowny::SetTrayIconIndex(int index)
{
    // -1 only marks "no image": Qt loads an image afresh whenever it is set, so the old one may stay.
    trayIndex_ = index;
    if (index >= 0 && index < 2 && index != trayImage_) {
        trayImage_ = index;
        tray_->setIcon(trayIcons_[static_cast<size_t>(index)]);
    }
}

void TFormGlowny::StartAnimationDelay()
{
    // An alert while the delay runs keeps its first schedule.
    if (!timerAnimacja_.isActive())
        timerAnimacja_.start();
}

bool TFormGlowny::IsMinimized() const
{
    return inTray_ || (windowState() & Qt::WindowMinimized);
}

void TFormGlowny::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TFormGlowny::StartFlash()
{
    ::StartFlash(this, [this]() { return Zamykanie.load(); });
}

void TFormGlowny::PlaySoundFile(const QString& path)
{
    ::PlaySoundFile(path);
}
