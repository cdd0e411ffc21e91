// Analyses running at once share the CPUs.
#include <gtest/gtest.h>

#include <algorithm>

#include "cpu_share.h"

namespace beatcore {
namespace {

TEST(CpuShare, AnalysesRunningAtOnceShareTheCpus) {
    // A batch on every core would otherwise start several threads a core.
    const size_t all = usableCpus();
    EXPECT_EQ(analysisCpus(), all);  // no analysis running: a stage alone
    {
        const RunningAnalysis first;
        EXPECT_EQ(analysisCpus(), all);
        {
            const RunningAnalysis second, third;
            EXPECT_EQ(analysisCpus(), std::max<size_t>(1, all / 3));
        }
        EXPECT_EQ(analysisCpus(), all);
    }
}

}  // namespace
}  // namespace beatcore
