// velkor-demo-agent: plays the monitoring agent of a watched server. It appends event lines in
// the agent's format to a monit_log.txt for a few simulated devices that go down, repeat and fall
// silent, and can write a demo server into a config.ini. It never sends anything anywhere.

#include "Ansi.h"
#include "DateTime.h"
#include "INI.h"
#include "Szyfrator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <vector>

namespace {

// A device is in one of three states held by two fields: up while down is false, down and
// reporting while down is true with quietSteps at 0, and down but silent while quietSteps is above
// 0. The main loop moves it through them in that order and back to up.
struct Device {
    QString name;
    QString detail;
    QString event;
    QString message;
    int period = 0;  // minutes between the agent's reports while the device is down
    bool down = false;
    // Counts from 1 to 30 while silent and is left at 31 when the device comes up again, so the
    // next failure has to clear it before down is read together with it.
    int quietSteps = 0;
};

// Goes round the table of kinds until count devices exist. A count of 0 or less gives an empty
// vector, which the random pick of a device in main could not work with; main therefore asks for
// at least one.
std::vector<Device> makeDevices(int count)
{
    // The two state fields are left out of each row, so their defaults apply and each device
    // starts up.
    const Device kinds[] = {
        {"router-core", "port 1", "Brak odpowiedzi", "ping: 100% strat", 0},
        {"switch-a2", "port 17", "Port nieaktywny", "łącze w dół", 0},
        {"ups-serwerownia", "bateria", "Praca na baterii", "zasilanie sieciowe: brak", 1},
        {"nas-01", "dysk 3", "Błąd dysku", "SMART: relokowane sektory", 0},
        {"kamera-wejście", "rtsp", "Brak obrazu", "strumień przerwany", 0},
        {"drukarka-księgowość", "toner", "Niski poziom tonera", "pozostało 5%", 1},
        {"serwer-www", "https", "Certyfikat wygasa", "za 7 dni", 0},
        {"czujnik-temp", "szafa R2", "Przekroczony próg temperatury", "31,5 °C", 0},
    };
    std::vector<Device> devices;
    for (int i = 0; i < count; ++i) {
        Device d = kinds[i % std::size(kinds)];
        // From the second round on, a number keeps the names distinct: with 8 kinds, index 8
        // becomes router-core-2 and index 16 router-core-3.
        if (i >= static_cast<int>(std::size(kinds)))
            d.name += QStringLiteral("-%1").arg(i / std::size(kinds) + 1);
        devices.push_back(d);
    }
    return devices;
}

// Builds seven fields, each closed by a bar, the last one too; a line for the UPS ends in
// "|zasilanie sieciowe: brak|1|".
QString agentLine(const Device& d, const QDateTime& when)
{
    // The first arg call fills %1 to %6 in one pass, and the second fills the lowest marker still
    // there, normally %7. Device texts may hold a percent sign, as in "100% strat", but not one
    // followed by a digit, or the period would land there.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|")
        .arg(d.name, d.detail, d.event, when.toString(QStringLiteral("dd.MM.yyyy")),
             when.toString(QStringLiteral("HH:mm:ss")), d.message)
        .arg(d.period);
}

bool appendLines(const QString& path, const QStringList& lines)
{
    // Many steps produce no event. They count as success and leave the file untouched, or not
    // created at all.
    if (lines.isEmpty())
        return true;
    QFile f(path);
    // Without the Text flag no line ends are translated, so the "\r\n" added below reaches the
    // file unchanged on each platform.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    QByteArray bytes;
    for (const QString& l : lines)
        bytes += AnsiEncode(l) + "\r\n";
    // A failed write returns -1 and a partial one a smaller count, so both come out as false.
    return f.write(bytes) == bytes.size();
}

// Has no failure result of its own: an exception from a call in here passes to the handler in
// main, which prints it and exits with 1.
int writeConfig(const QCommandLineParser& p)
{
    const QString dir = p.value(QStringLiteral("write-config"));
    const TIni ini(dir);
    const QString slot = p.value(QStringLiteral("slot"));
    // Fetched before the first WriteKey, so an exception here leaves the settings unwritten. The
    // password below is scrambled with this folder's key.
    const QString key = LoadOrCreateKey(dir);
    ini.WriteKey(slot, QStringLiteral("Nazwa"), p.value(QStringLiteral("server-name")));
    ini.WriteKey(slot, QStringLiteral("IP"), p.value(QStringLiteral("address")));
    ini.WriteKey(slot, QStringLiteral("Login"), p.value(QStringLiteral("login")));
    ini.WriteKey(slot, QStringLiteral("Haslo"), Szyfruj(key, p.value(QStringLiteral("password"))));
    ini.WriteKey(slot, QStringLiteral("Uwagi"), QStringLiteral("serwer demonstracyjny"));
    ini.WriteKey(slot, QStringLiteral("SSL"), p.isSet(QStringLiteral("ssl")) ? QStringLiteral("1") : QStringLiteral("0"));
    // Pairs of option and setting name. These go to section "0" rather than the server's slot, and
    // only when given: "--sound 1" writes Sound=1 there, while an option left out causes no write.
    const std::pair<const char*, const char*> options[] = {
        {"ca-file", "CAFile"},     {"test-time", "TestTime"}, {"repeat-time", "RepeatTime"},
        {"connect-timeout", "ConnectTimeout"},
        {"historia", "Historia"},  {"sound", "Sound"},        {"sound-file", "SciezkaDzwiek"},
        {"path", "Sciezka"},       {"minimalizuj", "Minimalizuj"}};
    for (const auto& [option, name] : options)
        if (p.isSet(QString::fromLatin1(option)))
            ini.WriteKey(QStringLiteral("0"), QString::fromLatin1(name), p.value(QString::fromLatin1(option)));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velkor-demo-agent"));
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Plays a monitoring agent: appends event lines to a monit_log.txt for simulated devices.\n"
        "With --write-config it writes a demo server into the config.ini of the given folder instead."));
    p.addHelpOption();
    p.addOptions({
        {QStringLiteral("log"), QStringLiteral("The monit_log.txt to append to."), QStringLiteral("file")},
        {QStringLiteral("devices"), QStringLiteral("Number of simulated devices (default 6)."), QStringLiteral("n"), QStringLiteral("6")},
        {QStringLiteral("interval"), QStringLiteral("Seconds between two steps (default 10)."), QStringLiteral("s"), QStringLiteral("10")},
        {QStringLiteral("duration"), QStringLiteral("Seconds to run; 0 runs until stopped (default 600)."), QStringLiteral("s"), QStringLiteral("600")},
        {QStringLiteral("history"), QStringLiteral("Lines of past events written at start (default 5)."), QStringLiteral("n"), QStringLiteral("5")},
        {QStringLiteral("seed"), QStringLiteral("Random seed, for repeatable runs."), QStringLiteral("n")},
        {QStringLiteral("once"), QStringLiteral("Write one line per device now and exit.")},
        {QStringLiteral("verbose"), QStringLiteral("Say what is written.")},
        {QStringLiteral("write-config"), QStringLiteral("Write a demo server into DIR/config.ini and exit."), QStringLiteral("dir")},
        {QStringLiteral("slot"), QStringLiteral("Server slot 1-5 (default 1)."), QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("server-name"), QStringLiteral("Server name (default demo)."), QStringLiteral("name"), QStringLiteral("demo")},
        {QStringLiteral("address"), QStringLiteral("Server address, host[:port]."), QStringLiteral("addr"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("login"), QStringLiteral("User name."), QStringLiteral("login"), QStringLiteral("demo")},
        {QStringLiteral("password"), QStringLiteral("Password (stored scrambled)."), QStringLiteral("password"), QStringLiteral("demo")},
        {QStringLiteral("ssl"), QStringLiteral("Use HTTPS.")},
        {QStringLiteral("ca-file"), QStringLiteral("CAFile setting."), QStringLiteral("pem")},
        {QStringLiteral("test-time"), QStringLiteral("TestTime setting."), QStringLiteral("s")},
        {QStringLiteral("repeat-time"), QStringLiteral("RepeatTime setting."), QStringLiteral("min")},
        {QStringLiteral("connect-timeout"), QStringLiteral("ConnectTimeout setting."), QStringLiteral("ms")},
        {QStringLiteral("historia"), QStringLiteral("Historia setting."), QStringLiteral("h")},
        {QStringLiteral("sound"), QStringLiteral("Sound setting (1 or 0)."), QStringLiteral("flag")},
        {QStringLiteral("sound-file"), QStringLiteral("SciezkaDzwiek setting."), QStringLiteral("wav")},
        {QStringLiteral("path"), QStringLiteral("Sciezka setting."), QStringLiteral("path")},
        {QStringLiteral("minimalizuj"), QStringLiteral("Minimalizuj setting."), QStringLiteral("flag")},
    });
    // Ends the program itself for --help and for unknown options, so the code below sees only a
    // command line that parsed.
    p.process(app);

    try {
        if (p.isSet(QStringLiteral("write-config")))
            return writeConfig(p);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkor-demo-agent: %s\n", e.what());
        return 1;
    }
    // Checked after --write-config, which needs no log. Exit code 2 marks wrong usage, 1 a failed
    // write or configuration.
    if (!p.isSet(QStringLiteral("log"))) {
        std::fprintf(stderr, "velkor-demo-agent: --log FILE is required (see --help)\n");
        return 2;
    }
    const QString log = p.value(QStringLiteral("log"));
    // toInt gives 0 for text that is not a number, so such an interval becomes 1 second. A
    // duration that is negative or not a number becomes 0, which the loop below takes as no end.
    const int interval = std::max(1, p.value(QStringLiteral("interval")).toInt());
    const int duration = std::max(0, p.value(QStringLiteral("duration")).toInt());
    const bool verbose = p.isSet(QStringLiteral("verbose"));
    // One generator serves both the history and the steps, so a seed repeats the same events only
    // with the same --devices and --history; the times still come from the clock.
    QRandomGenerator rng(p.isSet(QStringLiteral("seed")) ? p.value(QStringLiteral("seed")).toUInt()
                                                         : QRandomGenerator::system()->generate());
    std::vector<Device> devices = makeDevices(std::clamp(p.value(QStringLiteral("devices")).toInt(), 1, 500));

    // Shared by all three ways of writing below; on false the caller exits with 1. The echo is
    // UTF-8, whereas the file gets the bytes of AnsiEncode.
    auto write = [&](const QStringList& lines) {
        if (!appendLines(log, lines)) {
            std::fprintf(stderr, "velkor-demo-agent: cannot write %s\n", qPrintable(log));
            return false;
        }
        if (verbose)
            for (const QString& l : lines)
                std::printf("%s\n", l.toUtf8().constData());
        // Shows the lines at once even when the output goes to a pipe, which would otherwise be
        // buffered across the sleeps.
        std::fflush(stdout);
        return true;
    };

    const QDateTime start = QDateTime::currentDateTime();
    if (p.isSet(QStringLiteral("once"))) {
        QStringList lines;
        for (const Device& d : devices)
            lines << agentLine(d, start);
        return write(lines) ? 0 : 1;
    }

    // Past events, spread over the last hours, for the watcher's first look back.
    QStringList history;
    const int past = std::max(0, p.value(QStringLiteral("history")).toInt());
    // Runs from the oldest to the newest so the log stays in time order. With 5 lines the step is
    // 21600 / 6 = 3600 seconds, giving 5, 4, 3, 2 and 1 hours ago. The devices' states are not
    // changed by these lines.
    for (int i = past; i > 0; --i)
        history << agentLine(devices[static_cast<size_t>(rng.bounded(static_cast<int>(devices.size())))],
                             start.addSecs(-i * 3600 * 6 / (past + 1)));
    if (!write(history))
        return 1;

    // Time is counted in steps, not read from the clock: 600 seconds at 10 each give steps 0 to
    // 59, and 25 seconds give three.
    for (int step = 0; duration == 0 || step * interval < duration; ++step) {
        QStringList lines;
        const QDateTime now = QDateTime::currentDateTime();
        for (Device& d : devices) {
            if (!d.down) {
                // An up device goes down now and then.
                if (rng.bounded(100) < 12) {
                    d.down = true;
                    d.quietSteps = 0;
                    lines << agentLine(d, now);
                }
            } else if (d.quietSteps > 0) {
                // Fallen silent: after a while it is up again and may fail later.
                if (++d.quietSteps > 30)
                    d.down = false;
            } else if (rng.bounded(100) < 25) {
                // A 25% chance per step. The count then rises by one each step and passes 30 on
                // the 30th step after this one, about 300 seconds at the default interval. No line
                // tells of the recovery.
                d.quietSteps = 1;
            } else if (rng.bounded(100) < 50) {
                // Reached with a fresh draw after the 75% that did not fall silent, so a repeat
                // comes in about 37.5% of the steps and nothing happens in as many.
                lines << agentLine(d, now);  // still down: the agent reports it again
            }
        }
        if (!write(lines))
            return 1;
        // Also follows the last step, so a run lasts its full duration before it exits.
        QThread::sleep(static_cast<unsigned long>(interval));
    }
    return 0;
}
