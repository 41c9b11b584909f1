// The cycle against the literal rendering of its rules in CycleOracle.h, on generated logs:
// the window edges, malformed lines, failed downloads, lines that do not convert and long lists.

#include "CycleOracle.h"

using namespace cycle_oracle;

TEST(CycleOracle, WellFormedLogsAroundTheWindowEdges)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        Scenario s(seed, Mix{0, 0, 0, 0, 30, 8, 6});
        s.Run(60);
        EXPECT_GT(s.events_, 0);
        EXPECT_GT(s.recoveries_, 0) << "the scenario reaches the recovery rule";
    }
}

TEST(CycleOracle, MalformedLinesAndFailedDownloads)
{
    for (unsigned seed = 100; seed <= 111; ++seed) {
        SCOPED_TRACE(seed);
        Scenario s(seed, Mix{150, 0, 0, 0, 80, 8, 5});
        s.Run(60);
    }
}

TEST(CycleOracle, LinesThatDoNotConvert)
{
    qsizetype badLines = 0;
    for (unsigned seed = 200; seed <= 215; ++seed) {
        SCOPED_TRACE(seed);
        Scenario s(seed, Mix{60, 15, 15, 15, 30, 6, 5, 160, 400, 150});
        s.Run(50);
        EXPECT_EQ(s.errors_, 0) << "a line never ends a cycle";
        badLines += s.badLines_;
    }
    EXPECT_GT(badLines, 50) << "the scenarios reach lines that do not convert";
}

TEST(CycleOracle, ManyDevicesAndLongLists)
{
    Scenario s(300, Mix{20, 0, 0, 0, 10, 120, 300, 2, 50, 0});
    s.Run(40);
    EXPECT_GT(s.maxDown_, 100);
}
