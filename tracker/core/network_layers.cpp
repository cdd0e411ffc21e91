// network_layers.cpp: the beat network's layers as Eigen matrix products.
//
// Compiled as it is for any x86-64 (namespace portable), and included by
// network_layers_avx2.cpp for AVX2 with FMA, which first renames Eigen's
// namespace and this file's (BEATCORE_LAYERS_NAMESPACE): no function
// compiled for AVX2 then shares a name, and with it the linker's one copy,
// with the portable code.
#include "network_layers.h"

#include <Eigen/Core>

#include <algorithm>

#ifndef BEATCORE_LAYERS_NAMESPACE
#define BEATCORE_LAYERS_NAMESPACE portable
#endif

namespace beatcore::BEATCORE_LAYERS_NAMESPACE {
namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<Matrix>;
using ConstMatrixMap = Eigen::Map<const Matrix>;
using Index = Eigen::Index;

constexpr Index bands = network_bands, pooled_bands = network_pooled_bands, front_bands = network_front_bands;
constexpr Index pool = network_pool, front_channels = network_front_channels, channels = network_channels;
constexpr Index kernel = network_kernel;

ConstMatrixMap weightsOf(const NetworkLayer &layer) {
    const auto outputs = static_cast<Index>(layer.bias.size());
    return {layer.weights.data(), static_cast<Index>(layer.weights.size()) / outputs, outputs};
}

Eigen::Map<const Eigen::RowVectorXf> biasOf(const NetworkLayer &layer) {
    return {layer.bias.data(), static_cast<Index>(layer.bias.size())};
}

/// ELU, vectorised: exp(x) - 1 below 0 differs from expm1 by far less than
/// the tolerance the outputs are checked to.
template <typename Derived>
void elu(Eigen::MatrixBase<Derived> &values) {
    values = values.array().max(0.0f) + (values.array().min(0.0f).exp() - 1.0f);
}

/// Max over each run of `pool` bands of one frame's convolution output
/// (`values` from row `first` on, one row per band) into `pooled` rows.
template <typename Rows>
void poolBands(const MatrixMap &values, Index first, Rows pooled) {
    for (Index band = 0; band < pooled.rows(); ++band) {
        const Index row = first + band * pool;
        pooled.row(band) = values.row(row).cwiseMax(values.row(row + 1)).cwiseMax(values.row(row + 2));
    }
}

/// `buffer` as a rows x columns matrix (its values left from earlier use).
MatrixMap shaped(AlignedVector<float> &buffer, Index rows, Index columns) {
    return {roomFor(buffer, static_cast<size_t>(rows * columns)), rows, columns};
}

/// The 3x3 convolution, for frames [0, frames), of `padded`: rows (frame,
/// band) over band_count + 2 bands a frame, the first and the last zero;
/// columns in_channels; frames + 2 frames. With a zero band either side, a
/// frame offset's patches are overlapping rows of the input (three bands
/// side by side, one band apart), so three products read the input as it
/// lies. Output rows (frame, band) over band_count + 2 bands a frame, of
/// which the last two are spare (and missing after the last frame), in
/// `buffer`.
MatrixMap convolve3x3(const NetworkLayer &layer, const float *padded, Index in_channels, Index frames,
                      Index band_count, AlignedVector<float> &buffer) {
    const Index pitch = band_count + 2, rows = frames * pitch - 2, patch = 3 * in_channels;
    const ConstMatrixMap weights = weightsOf(layer);
    MatrixMap out = shaped(buffer, rows, weights.cols());
    out.rowwise() = biasOf(layer);
    for (Index dt = 0; dt < 3; ++dt) {
        const Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> patches(padded + dt * pitch * in_channels, rows, patch,
                                                                        Eigen::OuterStride<>(in_channels));
        out.noalias() += patches * weights.middleRows(dt * patch, patch);
    }
    return out;
}

namespace packets = Eigen::internal;
using Packet = packets::packet_traits<float>::type;
constexpr Index packet_size = packets::packet_traits<float>::size;
/// Eigen's matrix kernel takes the depth in steps of this many, and a
/// shallower product one step at a time.
constexpr Index product_depth_step = 8;

/// The first 3x3 convolution as convolve3x3 computes it, row by row: its
/// patches (3 x 2 values) are shallower than a step of Eigen's kernel, so
/// Eigen sums each frame offset's products from zero in patch order (fused
/// where the CPU has FMA) and adds the sum to the output, and so does this,
/// with the same packet operations: the same bits, without packing the
/// patches into a copy first or passing over the output three times.
MatrixMap convolveShallow3x3(const NetworkLayer &layer, const float *padded, Index in_channels, Index frames,
                             Index band_count, AlignedVector<float> &buffer) {
    constexpr Index outputs = front_channels, per_row = outputs / packet_size;
    static_assert(outputs % packet_size == 0);
    const Index pitch = band_count + 2, rows = frames * pitch - 2, patch = 3 * in_channels;
    MatrixMap out = shaped(buffer, rows, outputs);
    for (Index row = 0; row < rows; ++row) {
        Packet sum[per_row];
        for (Index j = 0; j < per_row; ++j) sum[j] = packets::ploadu<Packet>(layer.bias.data() + j * packet_size);
        for (Index dt = 0; dt < 3; ++dt) {
            const float *values = padded + (dt * pitch + row) * in_channels;
            const float *taps = layer.weights.data() + dt * patch * outputs;
            Packet partial[per_row];
            for (Index j = 0; j < per_row; ++j) partial[j] = packets::pset1<Packet>(0.0f);
            for (Index k = 0; k < patch; ++k) {
                const Packet value = packets::pset1<Packet>(values[k]);
                for (Index j = 0; j < per_row; ++j)
                    partial[j] = packets::pmadd(packets::ploadu<Packet>(taps + k * outputs + j * packet_size), value,
                                                partial[j]);
            }
            for (Index j = 0; j < per_row; ++j) sum[j] = packets::padd(sum[j], partial[j]);
        }
        for (Index j = 0; j < per_row; ++j) packets::pstoreu(out.data() + row * outputs + j * packet_size, sum[j]);
    }
    return out;
}

void front(const NetworkWeights &weights, const float *planes, long long first, size_t frame_count,
           long long file_frames, FrontScratch &scratch, float *out) {
    const auto frames = static_cast<Index>(frame_count);
    constexpr Index pitch = bands + 2, pooled_pitch = pooled_bands + 2;
    // First convolution for frames first - 1 .. end; frames outside the
    // file stay zero, the second's padding as in training.
    static_assert(3 * network_input_planes < product_depth_step);
    const MatrixMap conv1 = convolveShallow3x3(weights.conv1, planes, static_cast<Index>(network_input_planes),
                                               frames + 2, bands, scratch.conv1);
    MatrixMap hidden = shaped(scratch.hidden, (frames + 2) * pooled_pitch, front_channels);
    hidden.setZero();
    for (Index t = 0; t < frames + 2; ++t) {
        const long long frame = first - 1 + t;
        if (frame >= 0 && frame < file_frames)
            poolBands(conv1, t * pitch, hidden.middleRows(t * pooled_pitch + 1, pooled_bands));
    }
    elu(hidden);  // ELU after pooling equals pooling after ELU (ELU rises), at a third of the exponentials
    const MatrixMap conv2 = convolve3x3(weights.conv2, hidden.data(), front_channels, frames, pooled_bands,
                                        scratch.conv2);
    // Rows (frame, band) x channels are, read as one row per frame, conv3's
    // patches (band, channel).
    MatrixMap pooled = shaped(scratch.pooled, frames * front_bands, front_channels);
    for (Index t = 0; t < frames; ++t) poolBands(conv2, t * pooled_pitch, pooled.middleRows(t * front_bands, front_bands));
    elu(pooled);
    MatrixMap result(out, frames, channels);
    result = (ConstMatrixMap(pooled.data(), frames, front_bands * front_channels) * weightsOf(weights.conv3))
                 .rowwise() + biasOf(weights.conv3);
    elu(result);
}

void residualRows(const NetworkWeights &weights, size_t layer, const float *x_data, float *y_data, size_t first_row,
                  size_t end_row) {
    const auto first = static_cast<Index>(first_row), end = static_cast<Index>(end_row);
    const ConstMatrixMap taps = weightsOf(weights.dilated[layer]);
    const Index dilation = Index{1} << layer;
    MatrixMap out(y_data + first * channels, end - first, channels);
    out.rowwise() = biasOf(weights.dilated[layer]);
    // Every tap over all the rows, the zero rows beyond x included: each
    // row then goes through the same products whatever rows are asked for.
    for (Index tap = 0; tap < kernel; ++tap) {
        const Index shift = (tap - kernel / 2) * dilation;
        out.noalias() += ConstMatrixMap(x_data + (first + shift) * channels, end - first, channels) *
                         taps.middleRows(tap * channels, channels);
    }
    elu(out);
    out += ConstMatrixMap(x_data + first * channels, end - first, channels);
}

}  // namespace

#define BEATCORE_STRING(name) #name
#define BEATCORE_NAME(name) BEATCORE_STRING(name)
const NetworkLayers layers = {BEATCORE_NAME(BEATCORE_LAYERS_NAMESPACE), front, residualRows};

}  // namespace beatcore::BEATCORE_LAYERS_NAMESPACE
