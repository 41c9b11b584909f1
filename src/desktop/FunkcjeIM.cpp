#include "FunkcjeIM.h"

#include "AtomicFile.h"
#include "Dialogs.h"
#include "Error.h"

#include <QApplication>
#include <QAudioDevice>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QPalette>
#include <QSoundEffect>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QUrl>
#include <QWidget>

#include <array>

namespace {

const QString kAutostartName = QStringLiteral("VelkorMonitor");

// Exec= value: the path in double quotes, with the escapes of the desktop entry format.
QString desktopExec(const QString& path)
{
    QString quoted;
    for (QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    quoted.replace(u'%', QStringLiteral("%%"));
    // The value itself is a string: its backslashes are escaped once more.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return quoted;
}

struct StyleDef {
    const char* name;
    // window, window text, base, alternate base, text, button, button text, highlight, highlighted text
    std::array<const char*, 9> colours;
};

// "Windows" is the platform's own look and is not in this table.
const StyleDef kStyles[] = {
    {"Carbon", {"#2b2b2b", "#e0e0e0", "#1e1e1e", "#262626", "#e8e8e8", "#353535", "#e0e0e0", "#5a8dd6", "#ffffff"}},
    {"Light", {"#f7f7f7", "#202020", "#ffffff", "#f0f0f0", "#202020", "#ececec", "#202020", "#3d7fd9", "#ffffff"}},
    {"Obsidian", {"#1b1d23", "#d7dae0", "#121419", "#1e2128", "#dfe2e8", "#262a33", "#d7dae0", "#6c5ce7", "#ffffff"}},
    {"Ruby Graphite", {"#3a3a3e", "#ececec", "#2a2a2d", "#323236", "#f0f0f0", "#46464b", "#ececec", "#b3203a", "#ffffff"}},
    {"Silver", {"#e3e5e8", "#1c1c1c", "#f8f9fa", "#eceef0", "#1c1c1c", "#d5d8dc", "#1c1c1c", "#7a8591", "#ffffff"}},
    {"Sky", {"#e6f2fb", "#10324a", "#ffffff", "#eef6fc", "#10324a", "#cfe6f7", "#10324a", "#2f8fd8", "#ffffff"}},
    {"Tablet Light", {"#fafafa", "#222222", "#ffffff", "#f3f3f3", "#222222", "#eeeeee", "#222222", "#00897b", "#ffffff"}},
    {"Windows10", {"#f0f0f0", "#000000", "#ffffff", "#f7f7f7", "#000000", "#e1e1e1", "#000000", "#0078d7", "#ffffff"}},
    {"Windows10 Blue", {"#d6e6f5", "#0b2540", "#ffffff", "#eaf2fa", "#0b2540", "#b9d3ee", "#0b2540", "#1e63b5", "#ffffff"}},
};

QPalette makePalette(const StyleDef& s)
{
    auto c = [&](int i) { return QColor(QString::fromLatin1(s.colours[static_cast<size_t>(i)])); };
    QPalette p;
    p.setColor(QPalette::Window, c(0));
    p.setColor(QPalette::WindowText, c(1));
    p.setColor(QPalette::Base, c(2));
    p.setColor(QPalette::AlternateBase, c(3));
    p.setColor(QPalette::Text, c(4));
    p.setColor(QPalette::Button, c(5));
    p.setColor(QPalette::ButtonText, c(6));
    p.setColor(QPalette::Highlight, c(7));
    p.setColor(QPalette::HighlightedText, c(8));
    p.setColor(QPalette::ToolTipBase, c(2));
    p.setColor(QPalette::ToolTipText, c(4));
    const QColor disabled = c(1).lightness() > 128 ? c(1).darker(170) : c(1).lighter(250);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

QString& activeStyle()
{
    static QString name = QStringLiteral("Windows");
    return name;
}

const QString& platformStyleName()
{
    static const QString name = QApplication::style() ? QApplication::style()->name() : QStringLiteral("fusion");
    return name;
}

void switchTo(const QString& canonical)
{
    platformStyleName();  // remember the platform's look before the first switch
    if (canonical == u"Windows") {
        QStyle* style = QStyleFactory::create(platformStyleName());
        if (!style)
            throw TError(QStringLiteral("Style '%1' cannot be loaded").arg(canonical));
        QApplication::setStyle(style);
        QApplication::setPalette(style->standardPalette());
    } else {
        const StyleDef* def = nullptr;
        for (const StyleDef& s : kStyles)
            if (canonical == QLatin1String(s.name))
                def = &s;
        QStyle* style = def ? QStyleFactory::create(QStringLiteral("Fusion")) : nullptr;
        if (!style)
            throw TError(QStringLiteral("Style '%1' cannot be loaded").arg(canonical));
        QApplication::setStyle(style);
        QApplication::setPalette(makePalette(*def));
    }
    activeStyle() = canonical;
}

// Switches with error reporting: false when no style bears the name (the box has been shown).
bool switchByName(const QString& name)
{
    for (const QString& s : StyleNames()) {
        if (s.compare(name, Qt::CaseInsensitive) == 0) {
            switchTo(s);
            return true;
        }
    }
    Dialogs::Show(nullptr, {Dialogs::Kind::Error, QString(), QStringLiteral("Style '%1' not found").arg(name),
                            QMessageBox::Close});
    return false;
}

}  // namespace

QString AutostartDir()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart");
}

void AutostartOn()
{
    AutostartOn(QCoreApplication::applicationFilePath(), AutostartDir());
}

void AutostartOn(const QString& exePath, const QString& autostartDir)
{
    if (!QDir().mkpath(autostartDir))
        throw TError(QStringLiteral("Failed to create key %1").arg(autostartDir));
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=VelkorMonitor\n"
                                         "Comment=Server event monitor\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(desktopExec(exePath));
    if (!WriteFileAtomically(QDir(autostartDir).filePath(kAutostartName + QStringLiteral(".desktop")), entry.toUtf8(),
                             false))
        throw TError(QStringLiteral("Failed to set data for '%1'").arg(kAutostartName));
}

void AutostartOff()
{
    AutostartOff(AutostartDir());
}

void AutostartOff(const QString& autostartDir)
{
    QFile::remove(QDir(autostartDir).filePath(kAutostartName + QStringLiteral(".desktop")));
}

QStringList StyleNames()
{
    QStringList names;
    for (const StyleDef& s : kStyles)
        names << QString::fromLatin1(s.name);
    names << QStringLiteral("Windows");
    return names;
}

QString ActiveStyleName()
{
    return activeStyle();
}

void ApplyStyle(const QString& name)
{
    QString wanted = name;
    if (wanted == u"Velkor")
        wanted = QStringLiteral("Ruby Graphite");
    if (wanted == u"Blue")
        wanted = QStringLiteral("Windows10 Blue");
    try {
        if (ActiveStyleName() == wanted)
            return;
        switchByName(wanted);
    } catch (const std::exception&) {
        try {
            switchByName(QStringLiteral("Windows"));
        } catch (const std::exception&) {
        }
    }
}

bool SoundFileAccepted(const QString& path)
{
    return !path.isEmpty() && path.size() <= 1000 && QFileInfo(path).isFile();
}

void PlaySoundFile(const QString& path)
{
    if (!SoundFileAccepted(path) || QMediaDevices::audioOutputs().isEmpty())
        return;
    // One effect per playback, kept alive until it has played (or failed).
    auto* effect = new QSoundEffect(qApp);
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect]() {
        if (effect->status() == QSoundEffect::Error)
            effect->deleteLater();
    });
    QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect]() {
        if (!effect->isPlaying())
            effect->deleteLater();
    });
    // A sound server that never reports the end must not keep the effect for ever.
    QTimer::singleShot(5 * 60 * 1000, effect, &QObject::deleteLater);
    effect->setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    effect->play();
}

void Delay(int ms)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

TFlasher::TFlasher(QWidget* window, std::function<bool()> closing)
    : QObject(window), window_(window), closing_(std::move(closing))
{
    timer_.setInterval(kPassMs);
    connect(&timer_, &QTimer::timeout, this, &TFlasher::nextPass);
}

void TFlasher::nextPass()
{
    ++pass_;
    if (pass_ % 2 == 1 && window_)
        QApplication::alert(window_, kPassMs);
    const bool stop = (closing_ && closing_() && pass_ % 2 == 0) || pass_ >= kPasses;
    emit flashed(pass_);
    if (stop) {
        timer_.stop();
        emit finished();
        deleteLater();
        return;
    }
    if (!timer_.isActive())
        timer_.start();
}

TFlasher* StartFlash(QWidget* window, std::function<bool()> closing)
{
    if (!window)
        return nullptr;
    auto* flasher = new TFlasher(window, std::move(closing));  // owned by the window
    QMetaObject::invokeMethod(flasher, [flasher]() { flasher->nextPass(); }, Qt::QueuedConnection);
    return flasher;
}
