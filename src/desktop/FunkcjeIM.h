#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QWidget;

// Start with the desktop session: an XDG autostart entry VelkorMonitor.desktop whose Exec is the
// quoted full path of the executable. Failures raise TError ("Failed to create key <folder>",
// "Failed to set data for 'VelkorMonitor'").
QString AutostartDir();  // $XDG_CONFIG_HOME/autostart, default ~/.config/autostart
void AutostartOn();
void AutostartOn(const QString& exePath, const QString& autostartDir);
// Removes the entry; never reports anything.
void AutostartOff();
void AutostartOff(const QString& autostartDir);

// Visual styles: "Velkor" and "Blue" are aliases; names match without regard to case; an unknown
// name shows "Style '<name>' not found" with one Close button and changes nothing.
QStringList StyleNames();      // the ten styles
QString ActiveStyleName();     // "Windows" until another has been applied
void ApplyStyle(const QString& name);

// Plays a WAV file without waiting. An empty, missing or unplayable file, a path of more than
// 1000 characters or a machine without audio output give silence and no message.
void PlaySoundFile(const QString& path);
// Whether PlaySoundFile tries a path at all: not empty, at most 1000 characters, a file.
bool SoundFileAccepted(const QString& path);

// Waits ms milliseconds while the event loop goes on; handles pending events at least once.
void Delay(int ms);

class TFlasher;
TFlasher* StartFlash(QWidget* window, std::function<bool()> closing);

// Flashes window: ten passes 500 ms apart, an attention request on every odd pass; stops at the
// first even pass once closing() is true. Runs on the UI thread and dies with the window.
class TFlasher : public QObject {
    Q_OBJECT
public:
    static constexpr int kPasses = 10;
    static constexpr int kPassMs = 500;

    TFlasher(QWidget* window, std::function<bool()> closing);
    int pass() const { return pass_; }

signals:
    void flashed(int pass);  // after each pass
    void finished();

private:
    friend TFlasher* StartFlash(QWidget* window, std::function<bool()> closing);
    void nextPass();

    QPointer<QWidget> window_;
    std::function<bool()> closing_;
    QTimer timer_;
    int pass_ = 0;
};

TFlasher* StartFlash(QWidget* window, std::function<bool()> closing);
