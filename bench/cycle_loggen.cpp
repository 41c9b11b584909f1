// Writes a synthetic monit_log.txt for demos and measurements.
// usage: cycle_loggen [lines] [devices] [hours] [file]
// Defaults: 30000 lines, 500 devices, the last 8 hours up to now, ./monit_log.txt.

#include "cycle_loggen.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    LogGenOptions o;
    if (argc > 1)
        o.lines = std::atoi(argv[1]);
    if (argc > 2)
        o.devices = std::atoi(argv[2]);
    const double hours = argc > 3 ? std::atof(argv[3]) : 8.0;
    const QString path = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QStringLiteral("monit_log.txt");
    if (o.lines < 1 || o.devices < 1 || hours < 0) {
        std::fprintf(stderr, "usage: cycle_loggen [lines] [devices] [hours] [file]\n");
        return 2;
    }
    o.to = TSystemClock().Now();
    o.from = o.to - hours / 24.0;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(GenerateMonitLog(o)) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    return 0;
}
