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

/// Max over each run of `pool` bands, then ELU (which equals ELU, then
/// pooling, ELU rising monotonically, at a third of the exponentials):
/// rows are (frame, band), columns channels.
Matrix pooledElu(const Matrix &values) {
    Matrix out(values.rows() / pool, values.cols());
    for (Index row = 0; row < out.rows(); ++row)
        out.row(row) = values.middleRows(row * pool, pool).colwise().maxCoeff();
    elu(out);
    return out;
}

/// The 3x3 convolution's patches: for each output (frame t in [0, frames),
/// band), the inputs at frames t..t+2 of `input` and the band's neighbours,
/// in the order (frame offset, band offset, channel); bands outside are 0.
/// input: rows (frame, band), columns channels; frames + 2 frames of it.
Matrix patches3x3(const Matrix &input, Index frames, Index band_count) {
    const Index in_channels = input.cols(), patch = in_channels * 9;
    Matrix patches = Matrix::Zero(frames * band_count, patch);
    const float *in = input.data();
    for (Index t = 0; t < frames; ++t)
        for (Index band = 0; band < band_count; ++band) {
            // The band and its neighbours lie side by side in each frame.
            const Index low = band == 0 ? 1 : 0, high = band + 1 == band_count ? 2 : 3;
            float *row = patches.data() + (t * band_count + band) * patch;
            for (Index dt = 0; dt < 3; ++dt) {
                const float *source = in + ((t + dt) * band_count + band + low - 1) * in_channels;
                std::copy_n(source, (high - low) * in_channels, row + (dt * 3 + low) * in_channels);
            }
        }
    return patches;
}

Matrix convolve(const NetworkLayer &layer, const Matrix &patches) {
    Matrix out = patches * weightsOf(layer);
    out.rowwise() += biasOf(layer);
    return out;
}

void front(const NetworkWeights &weights, const float *planes, long long first, size_t frame_count,
           long long file_frames, float *out) {
    const auto frames = static_cast<Index>(frame_count);
    const ConstMatrixMap input(planes, (frames + 4) * bands, static_cast<Index>(network_input_planes));
    // First convolution for frames first - 1 .. end; frames outside the
    // file are zero padding for the second, as in training.
    Matrix hidden = pooledElu(convolve(weights.conv1, patches3x3(input, frames + 2, bands)));
    for (Index t = 0; t < frames + 2; ++t) {
        const long long frame = first - 1 + t;
        if (frame < 0 || frame >= file_frames) hidden.middleRows(t * pooled_bands, pooled_bands).setZero();
    }
    hidden = pooledElu(convolve(weights.conv2, patches3x3(hidden, frames, pooled_bands)));
    // Rows (frame, band) x channels are, read as one row per frame, conv3's
    // patches (band, channel).
    MatrixMap result(out, frames, channels);
    result = (ConstMatrixMap(hidden.data(), frames, front_bands * front_channels) * weightsOf(weights.conv3))
                 .rowwise() + biasOf(weights.conv3);
    elu(result);
}

void dilatedRows(const NetworkWeights &weights, size_t layer, const float *x_data, float *y_data, size_t row_count,
                 size_t first_row, size_t end_row) {
    const auto rows = static_cast<Index>(row_count), first = static_cast<Index>(first_row),
               end = static_cast<Index>(end_row);
    const ConstMatrixMap x(x_data, rows, channels);
    const ConstMatrixMap taps = weightsOf(weights.dilated[layer]);
    const Index dilation = Index{1} << layer;
    MatrixMap out(y_data + first * channels, end - first, channels);
    out.rowwise() = biasOf(weights.dilated[layer]);
    for (Index tap = 0; tap < kernel; ++tap) {
        const Index shift = (tap - kernel / 2) * dilation;
        // Output rows whose input row (row + shift) lies inside x.
        const Index low = std::max(first, -shift), high = std::min(end, rows - shift);
        if (low >= high) continue;
        out.middleRows(low - first, high - low).noalias() +=
            x.middleRows(low + shift, high - low) * taps.middleRows(tap * channels, channels);
    }
    elu(out);
}

}  // namespace

#define BEATCORE_STRING(name) #name
#define BEATCORE_NAME(name) BEATCORE_STRING(name)
const NetworkLayers layers = {BEATCORE_NAME(BEATCORE_LAYERS_NAMESPACE), front, dilatedRows};

}  // namespace beatcore::BEATCORE_LAYERS_NAMESPACE
