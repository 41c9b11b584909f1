#pragma once

#include "CycleView.h"

#include <QStringList>

#include <functional>

// The window as the cycle's report sees it: panes as lists of lines, the tray as fields, and a
// log of the alerting calls in the order they came.
class FakeView : public CycleView {
public:
    QStringList pane;    // event pane, one entry per line
    QStringList status;  // status pane
    QString panel[5];
    QString hint, balloonTitle, balloonText;
    BalloonKind kind = BalloonKind::Information;
    bool minimized = false;
    bool paneFocused = false;
    int statusSets = 0;     // SetStatusText calls
    int scrolledTo = -1;
    QStringList calls;  // ShowBalloon, StartFlash, PlaySound:<path>, Animation:<0|1>, Icon:<i>, AnimationDelay

    void AppendEvent(const QString& line) override { pane << line.split(QStringLiteral("\r\n")); }
    int EventLineCount() const override { return int(pane.size()); }
    void ScrollEventPane(int lines) override { scrolledTo = lines; }
    bool IsEventPaneFocused() const override { return paneFocused; }

    void SetStatusText(const QString& text) override
    {
        status = text.split(u'\n');
        ++statusSets;
    }

    void SetStatusPanel(int k, const QString& text) override { panel[k] = text; }

    void SetTrayHint(const QString& h) override { hint = h; }
    void SetBalloonTitle(const QString& t) override { balloonTitle = t; }
    void SetBalloonText(const QString& t) override { balloonText = t; }
    QString BalloonText() const override { return balloonText; }
    void SetBalloonKind(BalloonKind k) override { kind = k; }
    void ShowBalloon() override { calls << QStringLiteral("ShowBalloon"); }
    void SetTrayAnimation(bool on) override { calls << QStringLiteral("Animation:%1").arg(on ? 1 : 0); }
    void SetTrayIconIndex(int i) override { calls << QStringLiteral("Icon:%1").arg(i); }
    void StartAnimationDelay() override { calls << QStringLiteral("AnimationDelay"); }

    bool IsMinimized() const override { return minimized; }
    void StartFlash() override { calls << QStringLiteral("StartFlash"); }
    void PlaySoundFile(const QString& path) override { calls << QStringLiteral("PlaySound:") + path; }
};
