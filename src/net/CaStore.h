#pragma once

#include <QByteArray>
#include <QString>

// The system's trusted authorities plus extra ones from a PEM file, as one in-memory
// bundle: the client's CA file option replaces the default store, so both go in together.
struct TCaBundle {
    QByteArray Pem;
    QString Error;  // why the extra file cannot be used; empty when Pem is good
};

// systemPath: the client's default CA file (may be empty when it has none).
TCaBundle LoadCaBundle(const QString& extraPath, const QString& systemPath);
