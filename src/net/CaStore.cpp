#include "CaStore.h"

#include <QFile>

TCaBundle LoadCaBundle(const QString& extraPath, const QString& systemPath)
{
    QFile extra(extraPath);
    if (!extra.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("Cannot read the CA file %1").arg(extraPath)};
    const QByteArray extraPem = extra.readAll();
    if (!extraPem.contains("-----BEGIN CERTIFICATE-----"))
        return {{}, QStringLiteral("No certificate in the CA file %1").arg(extraPath)};

    QByteArray pem;
    if (!systemPath.isEmpty()) {
        QFile system(systemPath);
        if (system.open(QIODevice::ReadOnly))
            pem = system.readAll();
    }
    if (!pem.isEmpty() && !pem.endsWith('\n'))
        pem += '\n';
    pem += extraPem;
    return {pem, {}};
}
