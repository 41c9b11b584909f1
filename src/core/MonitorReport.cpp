// What a cycle shows: the status pane and the tray hint once its servers are walked, the status
// bar, and the final report with its alerts.

#include "MonitorImpl.h"
#include "logformat/LogFormat.h"

#include <cmath>

using namespace monitor;

namespace {

// Puts the results of a cycle on the view: the status pane and tray hint, the status bar, and the
// event pane with its balloon, tray icon, flash and sound. The status pane is built from the Down
// list, while the event pane gets the lines gathered in CycleLists. The counter Licznik steers all
// of it: the first cycle is shown as history and its errors raise no alert. FinalReport empties
// the lists it is given, so whatever is needed from them must be taken before it runs.
QString Separator()
{
    return QString(113, u'-');
}

QString HistoryHeader(int historia)
{
    return QStringLiteral("---- historia - ") + QString::number(historia) + QStringLiteral(" h ") + QString(92, u'-');
}

// "#0.00": at least one integer digit, two decimals, "," as the decimal separator; halves round
// away from zero.
QString FormatSeconds(double s)
{
    // Rounding comes before the split, so a carry reaches the whole part: 1.999 becomes 200
    // hundredths and prints as "2,00".
    const double hundredths = std::round(s * 100.0);
    // Tested after rounding, so -0.001 prints as "0,00" without a minus.
    const bool negative = hundredths < 0;
    const double a = std::fabs(hundredths);
    const double whole = std::floor(a / 100.0);
    const int frac = int(a - whole * 100.0);
    QString out = negative ? QStringLiteral("-") : QString();
    out += QString::number(whole, 'f', 0);
    out += u',';
    // Keeps two decimals: 305 hundredths split into 3 and 5 and print as "3,05".
    if (frac < 10)
        out += u'0';
    out += QString::number(frac);
    return out;
}

}  // namespace

QString TMonitor::Impl::StatusText() const
{
    // From the last entry to the first, acknowledged ones marked.
    QString text;
    for (const Entry* e = down.Back(); e; e = e->prev) {
        if (!text.isEmpty())
            text += u'\n';
        text += e->text;
        // The emptiness test spares building a key of two strings for each entry when nothing is
        // acknowledged.
        if (!potwierdzone.empty() && potwierdzone.count({e->Server().toString(), e->Device().toString()}) > 0)
            text += kPotwierdzone;
    }
    return text;
}

void TMonitor::Impl::ServerStatus()
{
    const QString now = FormatDateTime(clock.Now());
    // Until the second cycle the pane only says that it is waiting, even if the Down list has
    // entries, and the hint counts the remembered events instead.
    if (m.Licznik <= 1) {
        view.SetStatusText(now + QStringLiteral(" Czekam na zakończenie najbliższego testu przez Velkora....."));
        view.SetTrayHint(mem.empty() ? QStringLiteral("Velkor Monitor - status: OK")
                                     : QStringLiteral("Velkor Monitor - są archiwalen zdarzenia (") +
                                           QString::number(mem.size()) + u')');
    } else if (!down.empty()) {
        view.SetStatusText(StatusText());
        view.SetTrayHint(QStringLiteral("Velkor Monitor (") + QString::number(down.size()) + u')');
    } else {
        view.SetStatusText(now + QStringLiteral("  Brak urządzeń ze statusem \"Down\""));
        view.SetTrayHint(QStringLiteral("Velkor Monitor - status: OK"));
    }
}

void TMonitor::Impl::StatusBar(int R)
{
    view.SetStatusPanel(0, QStringLiteral("Testów: ") + QString::number(m.Licznik));
    // In the first cycle this panel is left as it was, in line with the status pane, which shows
    // no Down devices then either.
    if (m.Licznik > 1)
        view.SetStatusPanel(1, QStringLiteral("Down: ") + QString::number(down.size()) +
                                   (pominiete > 0 ? QStringLiteral(", pominięto ") + QString::number(pominiete) : QString()));
    const TDateTime now = clock.Now();
    // Times are in days, hence the 86400: a difference of 0.00002 is 1.728 s and shows as "1,73".
    view.SetStatusPanel(2, QStringLiteral("t = ") + FormatSeconds((now - m.Start) * 86400.0) + QStringLiteral(" [s]"));
    view.SetStatusPanel(3, QStringLiteral("Test: ") + FormatDateTime(clock.Now()));
    view.SetStatusPanel(4, QStringLiteral("Powtórzenie komunikatu co: ") + QString::number(R) + QStringLiteral(" [min]"));
}

void TMonitor::Impl::FinalReport(CycleLists& lists, int historia)
{
    // The cycle's lines go into the event pane in one go.
    QStringList pane;
    if (!lists.Recoveries.isEmpty()) {
        // Each group is printed backwards, so the line added last stands on top.
        for (qsizetype p = lists.Recoveries.size() - 1; p >= 0; --p)
            pane << lists.Recoveries[p];
        pane << Separator();
    }
    if (!lists.NewEvents.isEmpty()) {
        if (m.Licznik == 1)
            pane << HistoryHeader(historia);
        for (qsizetype p = lists.NewEvents.size() - 1; p >= 0; --p)
            pane << lists.NewEvents[p];
        // The first cycle gives the number of all remembered events, later ones only the number of
        // new lines.
        view.SetBalloonText(m.Licznik == 1 ? QStringLiteral("Wykryto archiwalne zdarzenie monitoringu \r\nIlość zdarzeń: ") +
                                                 QString::number(mem.size())
                                           : QStringLiteral("Wykryto zdarzenie monitoringu \r\nIlość zdarzeń: ") +
                                                 QString::number(lists.NewEvents.size()));
        view.SetBalloonKind(CycleView::BalloonKind::Warning);
    }
    if (!lists.FetchErrors.isEmpty()) {
        for (qsizetype p = lists.FetchErrors.size() - 1; p >= 0; --p)
            pane << lists.FetchErrors[p];
        // When there were new events, the balloon already holds their text, and the error notice
        // goes on a line below it.
        QString text = view.BalloonText();
        if (!text.isEmpty())
            text += QStringLiteral("\r\n");
        text += QStringLiteral("Wykryto błąd");
        view.SetBalloonText(text);
        // Set after the events' Warning, so a cycle with both shows as an error.
        view.SetBalloonKind(CycleView::BalloonKind::Error);
    }
    // Errors of the first cycle are printed but neither alert nor, on their own, get a closing
    // separator.
    const bool errorsAlert = !lists.FetchErrors.isEmpty() && m.Licznik > 1;
    if (!lists.NewEvents.isEmpty() || errorsAlert)
        pane << Separator();
    if (!pane.isEmpty())
        view.AppendEvents(pane);
    // Repeats of acknowledged devices alone are printed, and that is all.
    if ((!lists.NewEvents.isEmpty() && lists.Alert) || errorsAlert) {
        // A minimized window alerts through the tray. An open one flashes and plays the sound,
        // unless the event pane has the focus, when the new lines are simply there to be read.
        if (view.IsMinimized()) {
            view.SetTrayAnimation(false);
            view.SetTrayIconIndex(-1);
            view.SetTrayIconIndex(1);
            view.ShowBalloon();
            view.StartAnimationDelay();
            try {
                if (Read(QStringLiteral("Sound"), QStringLiteral("1")) == QLatin1String("1"))
                    view.PlaySoundFile(Read(QStringLiteral("SciezkaDzwiek"), m.DomyslnyDzwiek));
            } catch (...) {
                // A sound that cannot be read or played leaves the report as it is.
            }
        } else if (!view.IsEventPaneFocused()) {
            view.StartFlash();
            // A failure to read the setting or play the sound must not get out, or the lists below
            // would keep this cycle's lines and the next report would print them again.
            try {
                view.PlaySoundFile(Read(QStringLiteral("SciezkaDzwiek"), m.DomyslnyDzwiek));
            } catch (...) {
            }
        }
    }
    // Comes after the last use of the lists; it also resets Alert and the per-server reports.
    lists = CycleLists();
    view.ScrollEventPane(view.EventLineCount());
    // The history is dropped once it has been shown. This has to follow the balloon text above,
    // which counts these entries.
    if (m.Licznik == 1)
        mem.clear();
}
