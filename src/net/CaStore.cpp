#include "CaStore.h"

#include <QFile>

TCaBundle LoadCaBundle(const QString& extraPath, const QString& systemFile, const QString& systemDir)
{
    QFile extra(extraPath);
    if (!extra.open(QIODevice::ReadOnly))
        return {{}, {}, QStringLiteral("Cannot read the CA file %1").arg(extraPath)};
    const QByteArray extraPem = extra.readAll();
    if (!extraPem.contains("-----BEGIN CERTIFICATE-----"))
        return {{}, {}, QStringLiteral("No certificate in the CA file %1").arg(extraPath)};
    if (!systemDir.isEmpty())
        return {QFile::encodeName(extraPath), {}, {}};

    QByteArray pem;
    if (!systemFile.isEmpty()) {
        QFile system(systemFile);
        if (system.open(QIODevice::ReadOnly))
            pem = system.readAll();
    }
    if (!pem.isEmpty() && !pem.endsWith('\n'))
        pem += '\n';
    pem += extraPem;
    return {{}, pem, {}};
}
