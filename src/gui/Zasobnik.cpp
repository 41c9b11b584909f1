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

TZasobnik::TZasobnik(QObject* parent) : QObject(parent)
{
    images_[0] = SvgIcon(QStringLiteral("tray0"));
    images_[1] = SvgIcon(QStringLiteral("tray1"));
    tray_ = new QSystemTrayIcon(images_[0], this);
    menu_ = new QMenu();
    QAction* est1 = menu_->addAction(QStringLiteral("Konfiguracja"));
    QAction* pokaz = menu_->addAction(QStringLiteral("Pokaż"));
    menu_->addSeparator();
    QAction* zakocz1 = menu_->addAction(QStringLiteral("Zakończ"));
    tray_->setContextMenu(menu_);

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
        tray_->setIcon(images_[static_cast<size_t>(index)]);
    }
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
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (balloonKind_ == BalloonKind::Warning)
        icon = QSystemTrayIcon::Warning;
    else if (balloonKind_ == BalloonKind::Error)
        icon = QSystemTrayIcon::Critical;
    QString text = balloonText_;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    tray_->showMessage(balloonTitle_, text, icon, 3000);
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
