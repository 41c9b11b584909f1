#pragma once

#include <QByteArray>
#include <QString>

// The system's trusted authorities plus extra ones from a PEM file. The client's CA file
// option replaces its default bundle file, so:
//  - where the client also has the system's hashed CA directory, the extra file is named as
//    the CA file and the directory stays: both are trusted, and the directory is only read
//    for the authorities a handshake needs;
//  - elsewhere the system's bundle and the extra file go in together, as one bundle in memory.
struct TCaBundle {
    QByteArray File;  // the extra file, to name as the CA file, or
    QByteArray Pem;   // the combined bundle
    QString Error;    // why the extra file cannot be used; empty when one of the above is set
};

// systemFile, systemDir: the client's defaults (either may be empty when it has none).
TCaBundle LoadCaBundle(const QString& extraPath, const QString& systemFile, const QString& systemDir);
