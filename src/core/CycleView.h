#pragma once

#include <QString>
#include <QStringList>

// What the monitoring cycle and its report need of the main window and the desktop helpers.
// The main window implements it; tests use a fake.
class CycleView {
public:
    enum class BalloonKind { Information, Warning, Error };

    virtual ~CycleView() = default;

    // Event pane (Memo1). A line may hold line breaks; they start new lines.
    virtual void AppendEvent(const QString& line) = 0;
    // A cycle's lines at once, in this order.
    virtual void AppendEvents(const QStringList& lines)
    {
        for (const QString& line : lines)
            AppendEvent(line);
    }
    virtual int EventLineCount() const = 0;
    virtual void ScrollEventPane(int lines) = 0;
    virtual bool IsEventPaneFocused() const = 0;

    // Status pane (Memo2): its whole text, set once per cycle; "\n" starts a new line. Setting the
    // text it already shows changes nothing.
    virtual void SetStatusText(const QString& text) = 0;

    // Status bar panel 0..4.
    virtual void SetStatusPanel(int panel, const QString& text) = 0;

    // Tray icon.
    virtual void SetTrayHint(const QString& hint) = 0;
    virtual void SetBalloonTitle(const QString& title) = 0;
    virtual void SetBalloonText(const QString& text) = 0;
    virtual QString BalloonText() const = 0;
    virtual void SetBalloonKind(BalloonKind kind) = 0;
    virtual void ShowBalloon() = 0;
    virtual void SetTrayAnimation(bool on) = 0;
    virtual void SetTrayIconIndex(int index) = 0;  // -1 none, 0 normal, 1 alert
    virtual void StartAnimationDelay() = 0;        // enables TimerAnimacja

    // Window and desktop.
    virtual bool IsMinimized() const = 0;  // hidden in the tray
    virtual void StartFlash() = 0;
    virtual void PlaySoundFile(const QString& path) = 0;
};
