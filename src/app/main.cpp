#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "VelkorMonitor: the configuration store and the password scrambler are built; "
                           "the log fetcher, the monitoring cycle and the main window are not built yet.\n";
    return 0;
}
