// The Viterbi's source search: each build this CPU runs (the portable one
// and the AVX2 one) finds each interval's first source of the greatest sum,
// as one source after another would, over sums equal in many blocks and
// -inf in many places, in runs of one block of sources to many.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "aligned_vector.h"
#include "source_search.h"

namespace beatcore {
namespace {

constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

/// A row of beat ends and a block of intervals' weights from its blocks
/// first_block .. end_block, of few levels, so that equal sums lie in many
/// blocks; -inf where a source is out of reach or no beat ends.
struct Case {
    size_t first_block, end_block;
    AlignedVector<double> ends, weights;

    Case(size_t first, size_t end, std::mt19937 &random)
        : first_block(first), end_block(end), ends((end + 1) * source_block),
          weights((end - first) * source_block * source_block) {
        std::uniform_int_distribution<int> level(-4, 0), chance(0, 9);
        for (double &end_score : ends) end_score = chance(random) == 0 ? minus_infinity : level(random);
        for (double &weight : weights) weight = chance(random) == 0 ? minus_infinity : 0.5 * level(random);
    }

    /// Interval i's source and sum, one source after another.
    std::pair<size_t, double> plainBest(size_t i) const {
        size_t best = first_block * source_block;
        const auto sum = [&](size_t source) {
            return ends[source] + weights[(source - first_block * source_block) * source_block + i];
        };
        for (size_t source = best + 1; source < end_block * source_block; ++source)
            if (sum(source) > sum(best)) best = source;
        return {best, sum(best)};
    }
};

TEST(SourceSearch, EveryBuildFindsTheFirstGreatestSum) {
    std::vector<const SourceSearch *> searches{&portable::source_search};
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) searches.push_back(&avx2::source_search);
#endif
    std::mt19937 random(5);
    for (size_t first = 0; first < 3; ++first) {
        for (size_t blocks = 1; blocks <= 12; ++blocks) {
            for (size_t trial = 0; trial < 100; ++trial) {
                const Case test(first, first + blocks, random);
                for (const SourceSearch *search : searches) {
                    size_t sources[source_block];
                    double sums[source_block];
                    search->best({test.weights.data(), test.first_block, test.end_block}, test.ends.data(), sources,
                                 sums);
                    for (size_t i = 0; i < source_block; ++i) {
                        const auto [source, sum] = test.plainBest(i);
                        ASSERT_EQ(sources[i], source) << "blocks " << first << ".." << first + blocks << ", trial "
                                                      << trial << ", interval " << i;
                        ASSERT_EQ(sums[i], sum) << "blocks " << first << ".." << first + blocks << ", trial " << trial
                                                << ", interval " << i;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace beatcore
