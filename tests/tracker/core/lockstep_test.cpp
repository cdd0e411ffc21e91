// Steps shared among threads: each taken by every part before the next, and
// a failure stopping them all.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "lockstep.h"

namespace beatcore {
namespace {

constexpr size_t parts = 4;
constexpr size_t steps = 300;
constexpr size_t repeats = 20;  // the threads meet in a different order each run

TEST(Lockstep, EveryPartFinishesAStepBeforeAnyStartsTheNext) {
    for (size_t repeat = 0; repeat < repeats; ++repeat) {
        std::vector<std::atomic<size_t>> finished(steps);
        std::atomic<size_t> early{0};
        inLockstep(parts, steps, [&](size_t, size_t step) {
            if (step > 0 && finished[step - 1].load() != parts) ++early;
            ++finished[step];
        });
        EXPECT_EQ(early.load(), 0u);
        for (size_t step = 0; step < steps; ++step) ASSERT_EQ(finished[step].load(), parts) << "step " << step;
    }
}

TEST(Lockstep, AFailureStopsEveryPartAndIsRethrown) {
    // One part fails part way; none may hang waiting for it, nor go on
    // past the step after.
    constexpr size_t failing_step = 37;
    for (size_t repeat = 0; repeat < repeats; ++repeat) {
        std::atomic<size_t> beyond{0};
        EXPECT_THROW(inLockstep(parts, steps,
                                [&](size_t part, size_t step) {
                                    if (step > failing_step) ++beyond;
                                    if (part == repeat % parts && step == failing_step)
                                        throw std::runtime_error("failed");
                                }),
                     std::runtime_error);
        EXPECT_EQ(beyond.load(), 0u);
    }
}

TEST(Lockstep, OnePartRunsOnTheCallingThread) {
    std::vector<size_t> order;
    inLockstep(1, 5, [&](size_t part, size_t step) { order.push_back(part * 10 + step); });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace beatcore
