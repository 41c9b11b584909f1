/*
 * Runs the GoogleTest suite while one TAplikacja exists, created before any test.
 */
#include "Aplikacja.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    TAplikacja app(argc, argv);
    TAplikacja::setApplicationName(QStringLiteral("VelkorMonitor"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
