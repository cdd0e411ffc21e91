// network_layers.h: the beat network's weights as plain floats and its layers'
// arithmetic, compiled once for any x86-64 and once for AVX2 with FMA
// (network_layers_avx2.cpp); network.cpp picks what the CPU runs.
//
// Nothing but floats, sizes and this header's plain structs cross between the
// two: each compilation has Eigen to itself.
#ifndef BEATCORE_NETWORK_LAYERS_H
#define BEATCORE_NETWORK_LAYERS_H

#include <array>
#include <cstddef>
#include <vector>

#include "aligned_vector.h"

namespace beatcore {

inline constexpr size_t network_input_planes = 2;
inline constexpr size_t network_bands = 81;
inline constexpr size_t network_pool = 3;
inline constexpr size_t network_pooled_bands = network_bands / network_pool;      // after the first convolution: 27
inline constexpr size_t network_front_bands = network_pooled_bands / network_pool;  // after the second: 9
inline constexpr size_t network_front_channels = 16;
inline constexpr size_t network_channels = 32;
inline constexpr size_t network_kernel = 5;
inline constexpr size_t network_dilated_layers = 10;
/// Rows a residual layer reads either side of a row, at most (its last layer's).
inline constexpr size_t network_dilated_reach = network_kernel / 2 << (network_dilated_layers - 1);

/// A convolution as a matrix product: patches (one per row) times weights
/// (patch length x outputs, row-major), plus bias.
struct NetworkLayer {
    std::vector<float> weights;
    std::vector<float> bias;
};

/// Patch rows: conv1 and conv2 (frame offset, band offset, input); conv3
/// (input, band); dilated layer d (tap, input), dilation 2^d; out (input).
struct NetworkWeights {
    NetworkLayer conv1, conv2, conv3;
    std::array<NetworkLayer, network_dilated_layers> dilated;
    NetworkLayer out;  ///< the beat, then the downbeat
};

/// The front's intermediate results, kept from one piece to the next:
/// allocated anew for every piece, they would be mapped and zeroed by the
/// kernel each time wherever malloc returns large blocks to it at once (as
/// under Dask, which sets MALLOC_TRIM_THRESHOLD_). The analysis owns one for
/// each thread it runs the front on, and hands it down. Not a thread_local:
/// in a mingw-w64 build the storage of a thread_local object is freed at the
/// thread's exit before its destructor runs, which then frees what it reads
/// from freed memory (beatcore.dll crashed so in 11 to 17 of 50 runs under
/// Wine).
/// Plain buffers, shaped by the layers: the first convolution's pooled
/// output and the second's.
struct FrontScratch {
    AlignedVector<float> hidden, pooled;
};

/// The start of `buffer`, grown (never shrunk) to hold at least `count`
/// floats. Defined with the portable code (network.cpp): vector code
/// instantiated in the AVX2 compilation might be the copy the linker keeps.
float *roomFor(AlignedVector<float> &buffer, size_t count);

/// The layers' arithmetic for one instruction set.
struct NetworkLayers {
    const char *instruction_set;
    /// Front outputs (frames x network_channels) of frames [first, first +
    /// frames) from the input planes of frames first - 2 .. first + frames + 1:
    /// rows (frame, band) over network_bands + 2 bands a frame, a zero band
    /// either side; network_input_planes columns. Frames before 0 or from
    /// file_frames on are the second convolution's zero padding. The call
    /// has `scratch` to itself while it runs.
    void (*front)(const NetworkWeights &weights, const float *planes, long long first, size_t frames,
                  long long file_frames, FrontScratch &scratch, float *out);
    /// Rows [first_row, end_row) of residual layer `layer`'s output y = x +
    /// ELU(dilated convolution of x), both row_count rows x network_channels;
    /// x reads up to network_dilated_reach rows before first_row and after
    /// end_row, zero rows where they lie beyond the input. A row's sums
    /// depend on its place among the row_count rows only, not on the range
    /// asked for (network_layers.cpp).
    void (*residualRows)(const NetworkWeights &weights, size_t layer, const float *x, float *y, size_t first_row,
                        size_t end_row, size_t row_count);
};

namespace portable {
extern const NetworkLayers layers;  ///< SSE2, as any x86-64 runs
}
namespace avx2 {
extern const NetworkLayers layers;  ///< AVX2 and FMA; in x86-64 builds only
}

/// The compilations of the layers that this CPU (and its OS) runs, the
/// portable first, the fastest last.
std::vector<const NetworkLayers *> runnableNetworkLayers();

}  // namespace beatcore

#endif
