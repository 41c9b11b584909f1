// The main window and what the desktop says about sleep and the network.

#include "Glowny.h"

#include "Pulpit.h"

void TFormGlowny::SetPulpit(TPulpit* pulpit)
{
    // Direct: the monitor's state changes in the order the desktop told it, and going to sleep has
    // made the running cycle give way before the sleep's delay lock is released. The cycles they
    // ask for run from events of their own.
    connect(pulpit, &TPulpit::zasypia, this, &TFormGlowny::Usypia, Qt::DirectConnection);
    connect(pulpit, &TPulpit::obudzony, this, &TFormGlowny::Obudzony, Qt::DirectConnection);
    connect(pulpit, &TPulpit::siec, this, &TFormGlowny::UstawSiec, Qt::DirectConnection);
}

void TFormGlowny::Usypia()
{
    monitor_->Usypia();
}

void TFormGlowny::Obudzony()
{
    monitor_->Obudzony();
    // Queued: a sleep told meanwhile holds it, and an error of the cycle reaches the top-level
    // handler as a timer's would.
    QMetaObject::invokeMethod(this, &TFormGlowny::Monitoruj, Qt::QueuedConnection);
}

void TFormGlowny::UstawSiec(bool jest)
{
    const bool wraca = jest && !monitor_->Siec();
    monitor_->UstawSiec(jest);
    RefreshTrayHint();
    if (wraca)
        QMetaObject::invokeMethod(this, &TFormGlowny::Monitoruj, Qt::QueuedConnection);
}

QStringList TFormGlowny::PulpitHintLines() const
{
    if (!monitor_->Siec())
        return {QStringLiteral("Brak połączenia z siecią")};
    return {};
}
