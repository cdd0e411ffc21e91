// network.cpp: the beat network's weights and its streaming, chunking and
// threads (the layers' arithmetic: network_layers.cpp).
#include "network.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

#include "aligned_vector.h"
#include "cpu_features.h"
#include "cpu_share.h"
#include "network_layers.h"
#include "filterbank.h"
#include "network_weights.h"
#include "parallel.h"
#include "spectrogram.h"

namespace beatcore {
namespace {

constexpr size_t bands = network_bands;
constexpr size_t channels = network_channels;

/// Consecutive values of the trained weights.
class WeightReader {
public:
    std::span<const float> next(size_t count) {
        const std::span<const float> values = rest_.first(count);
        rest_ = rest_.subspan(count);
        return values;
    }

private:
    std::span<const float> rest_{trained_weights, network_weight_count};
};

/// PyTorch's (outputs, inputs, positions...) weights and the bias as a
/// layer whose patch rows go (position, input).
NetworkLayer readLayer(WeightReader &reader, LayerShape shape) {
    const auto [outputs, inputs, positions] = shape;
    const std::span<const float> weights = reader.next(outputs * inputs * positions);
    NetworkLayer layer{std::vector<float>(weights.size()), {}};
    for (size_t out = 0; out < outputs; ++out)
        for (size_t in = 0; in < inputs; ++in)
            for (size_t position = 0; position < positions; ++position)
                layer.weights[(position * inputs + in) * outputs + out] = weights[(out * inputs + in) * positions + position];
    const std::span<const float> bias = reader.next(outputs);
    layer.bias.assign(bias.begin(), bias.end());
    return layer;
}

NetworkWeights trainedNetworkWeights() {
    WeightReader reader;
    NetworkWeights weights;
    weights.conv1 = readLayer(reader, conv1_shape);
    weights.conv2 = readLayer(reader, conv2_shape);
    weights.conv3 = readLayer(reader, conv3_shape);
    for (NetworkLayer &layer : weights.dilated) layer = readLayer(reader, dilated_shape);
    weights.out = readLayer(reader, out_shape);
    return weights;
}

}  // namespace

std::vector<const NetworkLayers *> runnableNetworkLayers() {
    std::vector<const NetworkLayers *> runnable{&portable::layers};
#if BEATCORE_AVX2_LAYERS
    if (cpuHasAvx2AndFma()) runnable.push_back(&avx2::layers);
#endif
    return runnable;
}

float *roomFor(AlignedVector<float> &buffer, size_t count) {
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

const NetworkLayers &fastestNetworkLayers() {
    static const NetworkLayers &fastest = *runnableNetworkLayers().back();
    return fastest;
}

namespace {

/// Threads for the network: the analysis's CPUs, at most network_threads
/// (pinned to one core, one).
size_t threadCount() { return std::min(analysisCpus(), network_threads); }

/// Ranges that [0, count) is split into for up to `threads` threads, each
/// at least min_share long.
size_t partsFor(size_t threads, size_t count, size_t min_share) {
    return std::clamp<size_t>(count / std::max<size_t>(1, min_share), 1, threads);
}

/// Spectrogram frames handed to the front's thread at once.
constexpr size_t spectra_batch_frames = 64;
/// Frames below which a share of work is not worth a thread.
constexpr size_t min_frames_per_thread = 512;
/// The dilated layers' rows are shared among threads in blocks of this
/// many (a row's sums are the same whatever range it is computed in).
constexpr size_t dilated_row_block = 48;
/// Frames of the front computed at once by one thread: its buffers (about
/// 160 kB) stay in the cache, and what each thread's allocator keeps small.
/// The third convolution's sums (Eigen's product) are ordered by the
/// piece's frames: another length would change the activation's last bits.
constexpr size_t front_piece_frames = 64;

float sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-logit)); }

}  // namespace

const NetworkWeights &builtInWeights() {
    static const NetworkWeights weights = trainedNetworkWeights();
    return weights;
}

/// The streaming state: spectra waiting for the convolutional front, front
/// outputs waiting for the dilated layers, and the activation so far.
struct NetworkActivation::State {
    State(size_t chunk, const NetworkWeights &network, const NetworkLayers &arithmetic)
        : chunk_frames(static_cast<long long>(chunk)), weights(network), layers(arithmetic) {}

    const float *spectrum(long long frame) const {
        return &spectra[static_cast<size_t>(frame - spectra_origin) * bands];
    }
    long long spectra_end() const { return spectra_origin + static_cast<long long>(spectra.size() / bands); }

    /// Front outputs of frames [first, end), appended to `front`, shared
    /// among the threads.
    void runFront(long long first, long long end) {
        const auto frames = static_cast<size_t>(end - first);
        const size_t old_size = front.size();
        front.resize(old_size + frames * channels);
        // In pieces, which bounds the intermediate matrices' memory, each
        // thread a run of whole pieces: a piece's arithmetic, and so its
        // rounding, is the same whatever the threads and however the input
        // arrived.
        const size_t pieces = (frames + front_piece_frames - 1) / front_piece_frames;
        const size_t parts = partsFor(front_threads, frames, min_frames_per_thread);
        if (front_scratch.size() < parts) front_scratch.resize(parts);
        inParallel(parts, pieces, [&](size_t part, size_t first_piece, size_t end_piece) {
            std::vector<float> planes;
            for (size_t piece = first_piece * front_piece_frames; piece < std::min(frames, end_piece * front_piece_frames);
                 piece += front_piece_frames) {
                const size_t piece_end = std::min(frames, piece + front_piece_frames);
                const long long piece_first = first + static_cast<long long>(piece);
                inputPlanes(piece_first, piece_end - piece, planes);
                layers.front(weights, planes.data(), piece_first, piece_end - piece, spectra_end(),
                             front_scratch[part], &front[old_size + piece * channels]);
            }
        });
        front_end = end;
        // Keep the spectra the next block's rise and convolutions reach back to.
        dropSpectraBefore(front_end - 3);
    }

    /// The input planes of frames first - 2 .. first + frames + 1, the two
    /// frames either side that the 3x3 convolutions reach: rows (frame,
    /// band) with a zero band either side, columns (spectrum, its positive
    /// rise from the frame before); zero outside the file, and the first
    /// frame's rise.
    void inputPlanes(long long first, size_t frames, std::vector<float> &planes) const {
        constexpr size_t frame_values = (bands + 2) * network_input_planes;
        planes.assign((frames + 4) * frame_values, 0.0f);
        for (size_t t = 0; t < frames + 4; ++t) {
            const long long frame = first - 2 + static_cast<long long>(t);
            if (frame < 0 || frame >= spectra_end()) continue;
            float *plane = &planes[t * frame_values + network_input_planes];
            const float *current = spectrum(frame);
            for (size_t band = 0; band < bands; ++band) plane[band * network_input_planes] = current[band];
            if (frame == 0) continue;
            const float *previous = spectrum(frame - 1);
            for (size_t band = 0; band < bands; ++band)
                plane[band * network_input_planes + 1] = std::max(0.0f, current[band] - previous[band]);
        }
    }

    void dropSpectraBefore(long long frame) {
        if (frame <= spectra_origin) return;
        spectra.erase(spectra.begin(), spectra.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(frame - spectra_origin) * bands));
        spectra_origin = frame;
    }

    /// The activations of frames [first, end) from the front outputs within
    /// dilated_context_frames of them (zero beyond the file, as in training).
    void runDilated(long long first, long long end) {
        const long long context = static_cast<long long>(dilated_context_frames);
        const long long from = std::max(front_origin, first - context), to = std::min(front_end, end + context);
        const auto rows = static_cast<size_t>(to - from);
        const auto x_begin = front.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(from - front_origin) * channels);
        // Layer by layer from one buffer to the other, between zero rows
        // as far as a layer reaches, each layer's rows shared among the
        // threads in whole blocks.
        constexpr size_t pad = network_dilated_reach * channels;
        AlignedVector<float> x(pad + rows * channels + pad, 0.0f), y(x.size(), 0.0f);
        std::copy(x_begin, x_begin + static_cast<std::ptrdiff_t>(rows * channels), x.begin() + pad);
        const size_t blocks = (rows + dilated_row_block - 1) / dilated_row_block;
        const size_t parts = partsFor(threads, rows, min_frames_per_thread);
        for (size_t layer = 0; layer < network_dilated_layers; ++layer) {
            inParallel(parts, blocks, [&](size_t, size_t first_block, size_t end_block) {
                layers.residualRows(weights, layer, x.data() + pad, y.data() + pad, first_block * dilated_row_block,
                                    std::min(rows, end_block * dilated_row_block), rows);
            });
            x.swap(y);
        }
        appendOutputs(&x[pad + static_cast<size_t>(first - from) * channels], static_cast<size_t>(end - first));
        // Keep the front outputs that the next chunk's context reaches back to.
        const long long keep = end - context;
        if (keep > front_origin) {
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(keep - front_origin) * channels));
            front_origin = keep;
        }
    }

    /// The output layer's sigmoids of `frames` rows of the last dilated
    /// layer's output: the beat's, then the downbeat's.
    void appendOutputs(const float *rows, size_t frames) {
        const NetworkLayer &out = weights.out;
        for (size_t frame = 0; frame < frames; ++frame, rows += channels)
            for (size_t output = 0; output < network_outputs; ++output) {
                float logit = out.bias[output];
                for (size_t c = 0; c < channels; ++c) logit += rows[c] * out.weights[c * network_outputs + output];
                (output == 0 ? activations.beat : activations.downbeat).push_back(sigmoid(logit));
            }
    }

    /// Runs every layer as far as the input so far allows, or, once
    /// finished, to the end of the file.
    void advance(bool finished) {
        const long long block = static_cast<long long>(front_block_frames);
        const long long available = finished ? spectra_end() : spectra_end() - 2;
        // Whole blocks while the input goes on; the rest at the end.
        while (front_end < available && (finished || available - front_end >= block))
            runFront(front_end, std::min(available, front_end + block));
        const long long chunk = chunk_frames;
        const long long context = static_cast<long long>(dilated_context_frames);
        auto done = static_cast<long long>(activations.beat.size());
        while (finished ? done < front_end : done + chunk + context <= front_end) {
            runDilated(done, std::min(front_end, done + chunk));
            done = static_cast<long long>(activations.beat.size());
        }
    }

    long long chunk_frames;
    size_t threads = threadCount();
    size_t front_threads = threads;  // one while the input streams in beside it
    const NetworkWeights &weights;
    const NetworkLayers &layers;
    std::vector<float> spectra;  // rows of `bands` values from spectra_origin on
    long long spectra_origin = 0;
    AlignedVector<float> front;  // rows of `channels` values, frames [front_origin, front_end)
    long long front_origin = 0;
    long long front_end = 0;
    std::vector<FrontScratch> front_scratch;  // one for each part of runFront's work
    NetworkActivations activations;
};

NetworkActivation::NetworkActivation(size_t chunk_frames, const NetworkWeights &weights, const NetworkLayers &layers)
    : state_(std::make_unique<State>(std::max<size_t>(1, chunk_frames), weights, layers)),
      front_worker_([this](std::span<const float> spectra) {
          state_->spectra.insert(state_->spectra.end(), spectra.begin(), spectra.end());
          state_->advance(false);
      }) {
    // Beside the decoding, the spectrogram and the onsets, the front keeps to
    // its own thread until the end.
    if (front_worker_.threaded()) state_->front_threads = 1;
}

NetworkActivation::~NetworkActivation() = default;

void NetworkActivation::passSpectraOn() {
    front_worker_.push(spectra_batch_);
    spectra_batch_.clear();
}

void NetworkActivation::push(std::span<const float> frame) {
    if (frame.size() != bands) throw std::logic_error("spectrogram and beat network disagree on bands");
    spectra_batch_.insert(spectra_batch_.end(), frame.begin(), frame.end());
    if (spectra_batch_.size() >= spectra_batch_frames * bands) passSpectraOn();
}

NetworkActivations NetworkActivation::finish() {
    passSpectraOn();
    front_worker_.finish();
    state_->front_threads = state_->threads;
    state_->advance(true);
    return std::move(state_->activations);
}

NetworkActivations computeNetworkActivation(std::span<const float> samples, const NetworkWeights &weights) {
    NetworkActivation analyser(network_chunk_frames, weights);
    BandLevels input(spectrogram_highest_band_hz);
    Spectrogram spectrogram(1, [&](std::span<const float> magnitudes, bool) { analyser.push(input.of(magnitudes)); });
    spectrogram.push(samples);
    spectrogram.finish();
    return analyser.finish();
}

}  // namespace beatcore
