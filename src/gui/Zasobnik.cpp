#include "Zasobnik.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSvgRenderer>

QIcon SvgIcon(const QString& name)
{
    QIcon icon;
    for (int s : {16, 32}) {
        QPixmap pm(s, s);
        pm.fill(Qt::transparent);
        QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
        QPainter p(&pm);
        renderer.render(&p);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QIcon WithBadge(const QIcon& icon)
{
    QIcon out;
    for (int s : {16, 32}) {
        QPixmap pm = icon.pixmap(s, s);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // A slate disc with a white cross: the server is out of reach (not a device event).
        const qreal d = s * 0.56;
        const QRectF disc(s - d, s - d, d - 0.5, d - 0.5);
        p.setPen(QPen(Qt::white, s / 16.0));
        p.setBrush(QColor(0x37, 0x47, 0x4f));
        p.drawEllipse(disc);
        const qreal m = d * 0.3;
        p.setPen(QPen(Qt::white, s / 10.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(disc.topLeft() + QPointF(m, m), disc.bottomRight() - QPointF(m, m));
        p.drawLine(disc.topRight() + QPointF(-m, m), disc.bottomLeft() + QPointF(m, -m));
        p.end();
        out.addPixmap(pm);
    }
    return out;
}

TZasobnik::TZasobnik(QObject* parent) : QObject(parent)
{
    images_[0] = SvgIcon(QStringLiteral("tray0"));
    images_[1] = SvgIcon(QStringLiteral("tray1"));
    badged_[0] = WithBadge(images_[0]);
    badged_[1] = WithBadge(images_[1]);
    tray_ = new QSystemTrayIcon(images_[0], this);
    menu_ = new QMenu();
    QAction* est1 = menu_->addAction(QStringLiteral("Konfiguracja"));
    QAction* pokaz = menu_->addAction(QStringLiteral("Pokaż"));
    menu_->addSeparator();
    servers_ = menu_->addMenu(QStringLiteral("Serwery"));
    mute_ = menu_->addMenu(QStringLiteral("Wycisz"));
    for (const auto& [label, minutes] : {std::pair{QStringLiteral("15 min"), 15}, std::pair{QStringLiteral("1 h"), 60},
                                         std::pair{QStringLiteral("4 h"), 240},
                                         std::pair{QStringLiteral("do odwołania"), -1}}) {
        QAction* a = mute_->addAction(label);
        connect(a, &QAction::triggered, this, [this, m = minutes]() { emit muteRequested(m); });
    }
    unmute_ = menu_->addAction(QStringLiteral("Włącz powiadomienia"));
    unmute_->setVisible(false);
    confirmAll_ = menu_->addAction(QStringLiteral("Potwierdź wszystkie"));
    menu_->addSeparator();
    QAction* zakocz1 = menu_->addAction(QStringLiteral("Zakończ"));
    tray_->setContextMenu(menu_);
    connect(unmute_, &QAction::triggered, this, &TZasobnik::unmuteRequested);
    connect(confirmAll_, &QAction::triggered, this, &TZasobnik::confirmAllRequested);
    connect(menu_, &QMenu::aboutToShow, this, [this]() {
        FillServers();
        emit menuAboutToShow();
    });

    connect(est1, &QAction::triggered, this, &TZasobnik::optionsRequested);
    connect(pokaz, &QAction::triggered, this, &TZasobnik::clicked);
    connect(zakocz1, &QAction::triggered, this, &TZasobnik::exitRequested);
    // Both are queued: restoring hides the icon, which must not happen inside the icon's own
    // mouse handler (Qt destroys the icon's window there and crashes).
    connect(
        tray_, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                emit clicked();
        },
        Qt::QueuedConnection);
    // Qt reports any click on the icon while a balloon shows as a balloon click; a right click then
    // opens the menu and must not restore the window under it.
    connect(
        tray_, &QSystemTrayIcon::messageClicked, this,
        [this]() {
            if (!QApplication::activePopupWidget())
                emit balloonClicked();
        },
        Qt::QueuedConnection);

    animation_.setInterval(450);
    connect(&animation_, &QTimer::timeout, this, &TZasobnik::AnimationStep);
    retry_.setInterval(1000);
    connect(&retry_, &QTimer::timeout, this, &TZasobnik::Retry);
}

TZasobnik::~TZasobnik()
{
    tray_->hide();
    delete menu_;
}

void TZasobnik::Show(bool show)
{
    shown_ = show;
    tray_->setVisible(show);
    if (!show)
        retry_.stop();
}

void TZasobnik::SetIconIndex(int index)
{
    index_ = index;
    if (index >= 0 && index < 2 && index != image_) {
        image_ = index;
        ApplyImage();
    }
}

void TZasobnik::ApplyImage()
{
    tray_->setIcon((badge_ ? badged_ : images_)[static_cast<size_t>(image_)]);
}

void TZasobnik::SetBadge(bool on)
{
    if (on == badge_)
        return;
    badge_ = on;
    ApplyImage();
}

void TZasobnik::SetMuted(bool muted)
{
    unmute_->setVisible(muted);
}

void TZasobnik::FillServers()
{
    servers_->clear();
    const QList<TServerItem> items = serverItems_ ? serverItems_() : QList<TServerItem>();
    for (const TServerItem& item : items) {
        QAction* a = servers_->addAction(item.name);
        a->setCheckable(true);
        a->setChecked(item.active);
        connect(a, &QAction::toggled, this, [this, slot = item.slot](bool on) { emit serverToggled(slot, on); });
    }
    if (items.isEmpty())
        servers_->addAction(QStringLiteral("(brak serwerów)"))->setEnabled(false);
}

void TZasobnik::SetAnimation(bool on)
{
    if (on && !animation_.isActive())
        animation_.start();
    else if (!on)
        animation_.stop();
}

void TZasobnik::AnimationStep()
{
    SetIconIndex(index_ >= 1 ? 0 : index_ + 1);
}

void TZasobnik::SetHint(const QString& hint)
{
    hint_ = hint;
    tray_->setToolTip(hint);
}

void TZasobnik::ShowBalloon()
{
    ++balloonsShown_;
    ShowMessage(balloonTitle_, balloonText_, balloonKind_);
}

void TZasobnik::ShowMessage(const QString& title, const QString& text, BalloonKind kind)
{
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (kind == BalloonKind::Warning)
        icon = QSystemTrayIcon::Warning;
    else if (kind == BalloonKind::Error)
        icon = QSystemTrayIcon::Critical;
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    tray_->showMessage(title, t, icon, 3000);
}

void TZasobnik::WaitForHost(int tries)
{
    if (QSystemTrayIcon::isSystemTrayAvailable() || tries <= 0 || retry_.isActive())
        return;
    tries_ = 0;
    maxTries_ = tries;
    retry_.start();
}

void TZasobnik::Retry()
{
    if (!shown_ || QSystemTrayIcon::isSystemTrayAvailable()) {
        retry_.stop();
        if (shown_)
            tray_->setVisible(true);  // the host has come: embed the icon now
        return;
    }
    if (++tries_ >= maxTries_) {
        retry_.stop();
        emit gaveUp();
    }
}
