// source_search.cpp: a block of intervals' best sources, the intervals
// side by side in Eigen's packets of two doubles, or of four where
// source_search_avx2.cpp compiles this file for AVX2 (renaming Eigen's
// namespace, as network_layers_avx2.cpp does, so that no Eigen function
// compiled for AVX2 stands in for a portable one).
//
// Each source's beat end is added to its weights into all the intervals at
// once. The sums are compared a block of sources at a time: each interval's
// greatest sum in the block, and whether it exceeds the greatest of the
// blocks before, are vector operations; only in the first block holding an
// interval's greatest sum is its first source of that sum looked for, one
// source after another.
#include "source_search.h"

#include <Eigen/Core>

#include "cpu_features.h"

#ifndef BEATCORE_SEARCH_NAMESPACE
#define BEATCORE_SEARCH_NAMESPACE portable
#endif

namespace beatcore::BEATCORE_SEARCH_NAMESPACE {
namespace {

namespace packets = Eigen::internal;
using Packet = packets::packet_traits<double>::type;
constexpr size_t lanes = packets::packet_traits<double>::size;
constexpr size_t packets_per_block = source_block / lanes;
static_assert(source_block % lanes == 0);

/// A value for each interval of the block.
struct Intervals {
    Packet packet[packets_per_block];
};

/// Each interval's greatest sum over the sources of one block.
Intervals blockTop(const double *ends, const double *weights) {
    Intervals top;
    for (size_t p = 0; p < packets_per_block; ++p)
        top.packet[p] = packets::padd(packets::pset1<Packet>(ends[0]), packets::pload<Packet>(weights + p * lanes));
    for (size_t k = 1; k < source_block; ++k) {
        const Packet end = packets::pset1<Packet>(ends[k]);
        for (size_t p = 0; p < packets_per_block; ++p)
            top.packet[p] = packets::pmax(
                top.packet[p], packets::padd(end, packets::pload<Packet>(weights + (k * source_block + p * lanes))));
    }
    return top;
}

void best(const IntervalBlock &intervals, const double *beat_end, size_t *sources, double *sums) {
    constexpr size_t block_weights = source_block * source_block;
    const auto weightsOf = [&](size_t b) { return intervals.weights + (b - intervals.first_block) * block_weights; };
    // Each interval's greatest sum so far, and the block of sources where it was first reached.
    Intervals greatest = blockTop(beat_end + intervals.first_block * source_block, weightsOf(intervals.first_block));
    Intervals reached_in;
    for (Packet &block : reached_in.packet) block = packets::pset1<Packet>(static_cast<double>(intervals.first_block));
    for (size_t b = intervals.first_block + 1; b < intervals.end_block; ++b) {
        const Intervals top = blockTop(beat_end + b * source_block, weightsOf(b));
        const Packet block = packets::pset1<Packet>(static_cast<double>(b));
        for (size_t p = 0; p < packets_per_block; ++p) {
            const Packet above = packets::pcmp_lt(greatest.packet[p], top.packet[p]);
            greatest.packet[p] = packets::pmax(greatest.packet[p], top.packet[p]);
            reached_in.packet[p] = packets::pselect(above, block, reached_in.packet[p]);
        }
    }
    alignas(sizeof(Packet)) double blocks[source_block];
    for (size_t p = 0; p < packets_per_block; ++p) {
        packets::pstoreu(sums + p * lanes, greatest.packet[p]);
        packets::pstore(blocks + p * lanes, reached_in.packet[p]);
    }
    for (size_t interval = 0; interval < source_block; ++interval) {
        const auto b = static_cast<size_t>(blocks[interval]);
        const double *weights = weightsOf(b) + interval;
        size_t k = 0;
        while (beat_end[b * source_block + k] + weights[k * source_block] != sums[interval]) ++k;
        sources[interval] = b * source_block + k;
    }
}

}  // namespace

const SourceSearch source_search = {best};

}  // namespace beatcore::BEATCORE_SEARCH_NAMESPACE

#ifndef BEATCORE_SEARCH_AVX2
namespace beatcore {

const SourceSearch &fastestSourceSearch() {
#if BEATCORE_AVX2_LAYERS
    if (cpuHasAvx2()) return avx2::source_search;
#endif
    return portable::source_search;
}

}  // namespace beatcore
#endif
