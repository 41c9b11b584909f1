// The cycle against the literal rendering of its rules in CycleOracle.h, on generated logs with
// what a real network and real agents bring: last lines still being written, writers that stop
// mid-line, entries that do not convert, lines at the length limit and large wrong answers.

#include "CycleOracle.h"

using namespace cycle_oracle;

TEST(CycleOracle, TornLastLinesAndWritersThatStop)
{
    qsizetype torn = 0;
    for (unsigned seed = 400; seed <= 415; ++seed) {
        SCOPED_TRACE(seed);
        Mix mix{40, 5, 5, 5, 60, 6, 5};
        mix.torn = 400;
        mix.stuck = 250;
        Scenario s(seed, mix);
        s.Run(50);
        torn += s.torn_;
    }
    EXPECT_GT(torn, 200) << "the scenarios reach torn lines";
}

TEST(CycleOracle, EntriesThatDoNotConvertAreDropped)
{
    qsizetype dropped = 0;
    for (unsigned seed = 500; seed <= 507; ++seed) {
        SCOPED_TRACE(seed);
        Mix mix{20, 0, 0, 0, 30, 6, 5};
        mix.inject = 300;
        Scenario s(seed, mix);
        s.Run(40);
        dropped += s.dropped_;
    }
    EXPECT_GT(dropped, 20) << "the scenarios drop entries";
}

TEST(CycleOracle, LongLinesAndLargeAnswers)
{
    qsizetype cut = 0, longShown = 0;
    for (unsigned seed = 600; seed <= 602; ++seed) {
        SCOPED_TRACE(seed);
        Mix mix{100, 0, 0, 0, 30, 6, 5};
        mix.page = 120;
        mix.longLines = 60;
        Scenario s(seed, mix);
        s.Run(30);
        cut += s.cutAnswers_;
        longShown += s.longShown_;
    }
    EXPECT_GT(cut, 5) << "the scenarios reach answers over the bound";
    EXPECT_GT(longShown, 5) << "and lines at the limit";
}
