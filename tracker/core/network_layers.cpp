// network_layers.cpp: the beat network's layers, a few output rows at a
// time with Eigen's packet operations: each row's sums stay in registers
// through the bias, the pooling, the ELU and the residual sum, and only the
// layer's output is stored. The weights are read as they lie (patch rows
// of outputs, network_layers.h), so nothing is packed or copied per call.
//
// Compiled as it is for any x86-64 (namespace portable), and included by
// network_layers_avx2.cpp for AVX2 with FMA, which first renames Eigen's
// namespace and this file's (BEATCORE_LAYERS_NAMESPACE): no function
// compiled for AVX2 then shares a name, and with it the linker's one copy,
// with the portable code.
//
// The order of the sums. The activation was first computed with Eigen's
// matrix products, and a beat on the peak between two near-equal frames
// moves with the last bit, so the sums here are formed as those products
// formed them (Eigen 3.4's kernel, with its operands swapped for the
// row-major output):
// - an output's products over a patch summed in patch order from zero, by
//   fused multiply-adds where the CPU has them, then added to what the
//   output holds (the bias, or the earlier frame offsets' or taps' sums);
// - the outputs covered in panels of three packets (with fused
//   multiply-adds), then two, then one; in
//   a one-packet panel, for the rows of a product in whole groups of four,
//   the patch's even and odd steps summed apart over its whole steps of
//   eight, the two added before the rest of the patch (every other row and
//   every other panel sums straight through);
#include "network_layers.h"

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <utility>

#ifndef BEATCORE_LAYERS_NAMESPACE
#define BEATCORE_LAYERS_NAMESPACE portable
#endif

namespace beatcore::BEATCORE_LAYERS_NAMESPACE {
namespace {

namespace packets = Eigen::internal;
using Packet = packets::packet_traits<float>::type;
using Index = std::ptrdiff_t;
constexpr Index packet_size = packets::packet_traits<float>::size;

constexpr Index bands = network_bands, pooled_bands = network_pooled_bands, front_bands = network_front_bands;
constexpr Index pool = network_pool, front_channels = network_front_channels, channels = network_channels;
constexpr Index planes_in = network_input_planes, kernel = network_kernel;
constexpr Index pitch = bands + 2, pooled_pitch = pooled_bands + 2;  // rows a frame, with a zero band either side

/// Eigen's kernel takes a patch in steps of this many, and a product's rows
/// in groups of this many.
constexpr Index depth_step = 8, row_group = 4;

/// Packets of `outputs` in Eigen's panels of three packets (where the CPU
/// has fused multiply-adds) and of two, summed straight through; the rest,
/// in one-packet panels, sum even and odd steps apart.
constexpr Index straightPackets(Index outputs) {
    const Index all = outputs / packet_size;
#ifdef EIGEN_HAS_SINGLE_INSTRUCTION_MADD
    const Index in_threes = all / 3 * 3;
#else
    const Index in_threes = 0;
#endif
    return in_threes + (all - in_threes) / 2 * 2;
}

/// The first rows of a product of `rows` rows, the whole groups of four,
/// whose one-packet panels sum apart.
constexpr Index apartRows(Index rows) { return rows / row_group * row_group; }

template <Index Outputs>
using Row = Packet[static_cast<size_t>(Outputs / packet_size)];

/// The patch sums of `Rows` rows, row i's patch the Depth values from
/// in + i * stride, with the weights' rows of Outputs values: each output
/// from zero, through the patch in order; with Apart, the one-packet
/// panels' even and odd steps apart.
template <Index Rows, Index Outputs, Index Depth, bool Apart>
inline void patchSums(const float *in, Index stride, const float *weights, Row<Outputs> (&sum)[static_cast<size_t>(Rows)]) {
    constexpr Index all = Outputs / packet_size, straight = straightPackets(Outputs);
    constexpr Index apart = Apart ? all - straight : 0;
    Packet odd[static_cast<size_t>(Rows)][static_cast<size_t>(apart > 0 ? apart : 1)];
    for (Index i = 0; i < Rows; ++i) {
        for (Index p = 0; p < all; ++p) sum[i][p] = packets::pset1<Packet>(0.0f);
        for (Index p = 0; p < apart; ++p) odd[i][p] = packets::pset1<Packet>(0.0f);
    }
    const auto step = [&](Index k, bool odd_step) {
        const float *taps = weights + k * Outputs;
        for (Index i = 0; i < Rows; ++i) {
            const Packet value = packets::pset1<Packet>(in[i * stride + k]);
            for (Index p = 0; p < all; ++p) {
                const Packet tap = packets::ploadu<Packet>(taps + p * packet_size);
                if (p >= straight && odd_step)
                    odd[i][p - straight] = packets::pmadd(tap, value, odd[i][p - straight]);
                else
                    sum[i][p] = packets::pmadd(tap, value, sum[i][p]);
            }
        }
    };
    Index k = 0;
    if constexpr (apart > 0) {
        for (; k < (Depth & ~(depth_step - 1)); k += 2) {
            step(k, false);
            step(k + 1, true);
        }
        for (Index i = 0; i < Rows; ++i)
            for (Index p = 0; p < apart; ++p) sum[i][straight + p] = packets::padd(sum[i][straight + p], odd[i][p]);
    }
    for (; k < Depth; ++k) step(k, false);
}

/// ELU, exactly as Eigen's array expression max(x, 0) + (exp(min(x, 0)) - 1)
/// computes it (exp(x) - 1 below 0 differs from expm1 by far less than the
/// tolerance the outputs are checked to).
inline Packet elu(Packet x) {
    const Packet zero = packets::pset1<Packet>(0.0f);
    return packets::padd(packets::pmax(x, zero),
                         packets::psub(packets::pexp(packets::pmin(x, zero)), packets::pset1<Packet>(1.0f)));
}

/// ELU of the maximum of three rows, stored at `to`: pooling before the ELU
/// equals pooling after it (ELU rises), at a third of the exponentials.
template <Index Outputs>
inline void storePooled(const Row<Outputs> *rows, float *to) {
    for (Index p = 0; p < Outputs / packet_size; ++p)
        packets::pstoreu(to + p * packet_size,
                         elu(packets::pmax(packets::pmax(rows[0][p], rows[1][p]), rows[2][p])));
}

/// Both 3x3 convolutions' 16 outputs lie in Eigen's panels of two or three
/// packets, summed straight through.
static_assert(straightPackets(front_channels) == front_channels / packet_size);

/// Output rows row .. row + Rows - 1 of a 3x3 convolution over `padded`
/// (rows of `row_pitch` bands, In channels), before the ELU: the bias, plus
/// each frame offset's patch sums in turn. With a zero band either side, a
/// frame offset's patch is 3 x In consecutive values of the input, from
/// the row's own on, and the next row's starts In values later: the tile's
/// rows take a step each after the step's weights are loaded, once for all
/// of them (the loads, not the multiply-adds, were the limit when each
/// input value was broadcast once for the three rows reading it).
template <Index Rows, Index In, Index Outputs>
inline void convolve3x3(const NetworkLayer &layer, const float *padded, Index row_pitch, Index row,
                        Row<Outputs> (&out)[static_cast<size_t>(Rows)]) {
    constexpr Index patch = 3 * In;
    for (Index i = 0; i < Rows; ++i)
        for (Index p = 0; p < Outputs / packet_size; ++p)
            out[i][p] = packets::ploadu<Packet>(layer.bias.data() + p * packet_size);
    for (Index dt = 0; dt < 3; ++dt) {
        const float *in = padded + (dt * row_pitch + row) * In;
        const float *weights = layer.weights.data() + dt * patch * Outputs;
        Row<Outputs> sum[static_cast<size_t>(Rows)];
        patchSums<Rows, Outputs, patch, false>(in, In, weights, sum);
        for (Index i = 0; i < Rows; ++i)
            for (Index p = 0; p < Outputs / packet_size; ++p) out[i][p] = packets::padd(out[i][p], sum[i][p]);
    }
}

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<Matrix>;
using ConstMatrixMap = Eigen::Map<const Matrix>;

/// conv3 of `frames` frames' pooled rows (front_bands x front_channels
/// values each), with its bias and ELU, into rows of `out`. Eigen's
/// product, whose column-major result takes the frames in packets and its
/// sums in an order that depends on their number and the CPU's caches, as
/// before: this layer is a thirtieth of the network's arithmetic.
void convolveAcrossBands(const NetworkLayer &layer, const float *pooled, Index frames, float *out) {
    const auto outputs = static_cast<Index>(layer.bias.size());
    const ConstMatrixMap weights(layer.weights.data(), static_cast<Index>(layer.weights.size()) / outputs, outputs);
    MatrixMap result(out, frames, outputs);
    result = (ConstMatrixMap(pooled, frames, front_bands * front_channels) * weights).rowwise() +
             Eigen::Map<const Eigen::RowVectorXf>(layer.bias.data(), outputs);
    for (Index value = 0; value < frames * outputs; value += packet_size)
        packets::pstoreu(out + value, elu(packets::ploadu<Packet>(out + value)));
}

/// Pool groups of tile_groups at a time in a 3x3 convolution's tile: with
/// AVX's 8-float packets, six rows' 16 outputs are 12 running sums, enough
/// to keep the fused multiply-adds of both ports busy.
constexpr Index tile_groups = packet_size == 8 ? 2 : 1;

/// A 3x3 convolution over `padded` for `count` bands from `row` on, pooled
/// and through the ELU, a pool group's outputs after another's from `to`.
template <Index In, Index Outputs>
inline void convolvePooled(const NetworkLayer &layer, const float *padded, Index row_pitch, Index row, Index count,
                           float *to) {
    Index band = 0;
    for (; band + tile_groups * pool <= count; band += tile_groups * pool) {
        Row<Outputs> rows[tile_groups * pool];
        convolve3x3<tile_groups * pool, In, Outputs>(layer, padded, row_pitch, row + band, rows);
        for (Index group = 0; group < tile_groups; ++group)
            storePooled<Outputs>(rows + group * pool, to + (band / pool + group) * Outputs);
    }
    for (; band < count; band += pool) {
        Row<Outputs> rows[pool];
        convolve3x3<pool, In, Outputs>(layer, padded, row_pitch, row + band, rows);
        storePooled<Outputs>(rows, to + band / pool * Outputs);
    }
}

void front(const NetworkWeights &weights, const float *planes, long long first, size_t frame_count,
           long long file_frames, FrontScratch &scratch, float *out) {
    const auto frames = static_cast<Index>(frame_count);
    // The first convolution, pooled, for frames first - 1 .. first +
    // frames: rows (frame, band) with a zero band either side; frames
    // outside the file stay zero, the second's padding as in training.
    float *hidden = roomFor(scratch.hidden, static_cast<size_t>((frames + 2) * pooled_pitch * front_channels));
    for (Index t = 0; t < frames + 2; ++t) {
        float *frame_rows = hidden + t * pooled_pitch * front_channels;
        const long long frame = first - 1 + t;
        if (frame < 0 || frame >= file_frames) {
            std::fill_n(frame_rows, pooled_pitch * front_channels, 0.0f);
            continue;
        }
        std::fill_n(frame_rows, front_channels, 0.0f);
        std::fill_n(frame_rows + (pooled_pitch - 1) * front_channels, front_channels, 0.0f);
        convolvePooled<planes_in, front_channels>(weights.conv1, planes, pitch, t * pitch, bands,
                                                  frame_rows + front_channels);
    }
    // The second, pooled: rows (frame, band), which read one frame after
    // another are conv3's patches (band, channel).
    float *pooled = roomFor(scratch.pooled, static_cast<size_t>(frames * front_bands * front_channels));
    for (Index t = 0; t < frames; ++t)
        convolvePooled<front_channels, front_channels>(weights.conv2, hidden, pooled_pitch, t * pooled_pitch,
                                                       pooled_bands, pooled + t * front_bands * front_channels);
    // The third, across the nine bands left.
    convolveAcrossBands(weights.conv3, pooled, frames, out);
}

/// Rows row .. row + Rows - 1 of a residual layer: x + ELU(bias + each
/// tap's sums in turn).
template <Index Rows, bool Apart>
inline void residualTile(const NetworkLayer &layer, Index dilation, const float *x, float *y, Index row) {
    constexpr Index all = channels / packet_size;
    Row<channels> out[static_cast<size_t>(Rows)];
    for (Index i = 0; i < Rows; ++i)
        for (Index p = 0; p < all; ++p) out[i][p] = packets::ploadu<Packet>(layer.bias.data() + p * packet_size);
    for (Index tap = 0; tap < kernel; ++tap) {
        const Index shift = (tap - kernel / 2) * dilation;
        Row<channels> sum[static_cast<size_t>(Rows)];
        patchSums<Rows, channels, channels, Apart>(x + (row + shift) * channels, channels,
                                                   layer.weights.data() + tap * channels * channels, sum);
        for (Index i = 0; i < Rows; ++i)
            for (Index p = 0; p < all; ++p) out[i][p] = packets::padd(out[i][p], sum[i][p]);
    }
    for (Index i = 0; i < Rows; ++i)
        for (Index p = 0; p < all; ++p) {
            const Index at = (row + i) * channels + p * packet_size;
            packets::pstoreu(y + at, packets::padd(elu(out[i][p]), packets::ploadu<Packet>(x + at)));
        }
}

/// Rows a residual tile holds in registers: with AVX's 8-float packets two
/// rows' 32 outputs are 8 accumulators and 2 more summing apart, of 16
/// registers.
constexpr Index residual_tile_rows = packet_size == 8 ? 2 : 1;

void residualRows(const NetworkWeights &weights, size_t layer, const float *x, float *y, size_t first_row,
                  size_t end_row, size_t row_count) {
    const NetworkLayer &taps = weights.dilated[layer];
    const Index dilation = Index{1} << layer, end = static_cast<Index>(end_row);
    const Index apart_end = apartRows(static_cast<Index>(row_count));
    constexpr Index tile = residual_tile_rows;
    Index row = static_cast<Index>(first_row);
    for (; row + tile <= std::min(end, apart_end); row += tile) residualTile<tile, true>(taps, dilation, x, y, row);
    for (; row < std::min(end, apart_end); ++row) residualTile<1, true>(taps, dilation, x, y, row);
    for (; row + tile <= end; row += tile) residualTile<tile, false>(taps, dilation, x, y, row);
    for (; row < end; ++row) residualTile<1, false>(taps, dilation, x, y, row);
}

}  // namespace

#define BEATCORE_STRING(name) #name
#define BEATCORE_NAME(name) BEATCORE_STRING(name)
const NetworkLayers layers = {BEATCORE_NAME(BEATCORE_LAYERS_NAMESPACE), front, residualRows};

}  // namespace beatcore::BEATCORE_LAYERS_NAMESPACE
