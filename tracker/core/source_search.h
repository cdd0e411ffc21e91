// source_search.h: the Viterbi's search for the best source of each
// interval change, once in portable vectors (source_search.cpp) and once
// for AVX2 (source_search_avx2.cpp); tempo_model.cpp picks what the CPU
// runs. Both find the same sources and sums: a sum of two doubles and a
// maximum are exact whichever lanes hold them, and both keep the first
// source of equal sums.
#ifndef BEATCORE_SOURCE_SEARCH_H
#define BEATCORE_SOURCE_SEARCH_H

#include <cstddef>

namespace beatcore {

/// Intervals searched together, and sources compared together: a block of
/// beat ends, or of one source's weights into a block of intervals, is one
/// cache line of doubles.
inline constexpr size_t source_block = 8;

/// A block of source_block intervals and the sources that may enter them:
/// the blocks of sources first_block .. end_block of a row of beat ends.
struct IntervalBlock {
    /// The weight from each of those sources into each interval of the
    /// block, source after source, source_block a source (-inf from a source
    /// out of an interval's reach, and into intervals past the last); on a
    /// cache line.
    const double *weights;
    size_t first_block, end_block;
};

struct SourceSearch {
    /// For each interval of the block, the first source whose beat end
    /// (beat_end: a row of whole blocks, on a cache line) plus its weight is
    /// greatest, and that sum: source_block of each.
    void (*best)(const IntervalBlock &intervals, const double *beat_end, size_t *sources, double *sums);
};

namespace portable {
extern const SourceSearch source_search;
}
namespace avx2 {
extern const SourceSearch source_search;
}

/// The fastest search this CPU runs.
const SourceSearch &fastestSourceSearch();

}  // namespace beatcore

#endif
