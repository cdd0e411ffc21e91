// network.cpp: the beat network's layers as Eigen matrix products.
//
// Weights file: the 8 bytes "BEATNET1" or "BEATNET2", then every layer's
// weight and bias as little-endian float32 in PyTorch's layout and in the
// order of BeatNet.layers() (train/model.py):
//   conv1   (16, 2, 3, 3), (16)     conv2 (16, 16, 3, 3), (16)
//   conv3   (32, 16, 1, 9), (32)    10 dilated layers (32, 32, 5), (32) each
//   output  (1, 32, 1), (1) after "BEATNET1": the beat logit;
//           (2, 32, 1), (2) after "BEATNET2": the beat logit, then the
//           downbeat logit.
#include "network.h"

#include <Eigen/Core>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "network_weights.h"

namespace beatcore {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowVector = Eigen::RowVectorXf;

namespace {

/// The magic of a weights file with one output (the beat) and with two (the
/// beat and the downbeat).
constexpr std::string_view beat_magic = "BEATNET1", beat_and_downbeat_magic = "BEATNET2";
constexpr size_t magic_size = 8;
constexpr size_t input_planes = 2;
constexpr size_t bands = 81;
constexpr size_t pool = 3;
constexpr size_t pooled_bands = bands / pool;         // after the first convolution: 27
constexpr size_t front_bands = pooled_bands / pool;   // after the second: 9
constexpr size_t front_channels = 16;
constexpr size_t channels = 32;
constexpr size_t kernel = 5;
constexpr size_t dilated_layers = 10;

}  // namespace

/// A convolution as a matrix product: patches (one per row, inputs in
/// PyTorch's weight order) times weights (patch length x outputs), plus bias.
struct Convolution {
    Matrix weights;
    RowVector bias;
};

/// A dilated convolution over time: one (inputs x outputs) matrix per tap.
struct DilatedConvolution {
    std::array<Matrix, kernel> taps;
    RowVector bias;
    long long dilation;
};

struct NetworkWeights {
    Convolution conv1, conv2, conv3;
    std::vector<DilatedConvolution> dilated;
    Convolution out;  ///< (channels x outputs): the beat, then the downbeat if any
};

namespace {

/// Reads consecutive float32 values from the weights file.
class WeightReader {
public:
    WeightReader(const unsigned char *data, size_t size) : data_(data), size_(size), offset_(magic_size) {}
    /// The network's outputs, from the magic.
    size_t outputs() const {
        const std::string_view magic(reinterpret_cast<const char *>(data_), std::min(size_, magic_size));
        if (magic == beat_magic) return 1;
        if (magic == beat_and_downbeat_magic) return 2;
        throw std::runtime_error("beat network weights: not a weights file");
    }
    std::vector<float> next(size_t count) {
        if (size_ - offset_ < count * sizeof(float)) throw std::runtime_error("beat network weights: too short");
        std::vector<float> values(count);
        std::memcpy(values.data(), data_ + offset_, count * sizeof(float));
        offset_ += count * sizeof(float);
        return values;
    }
    void expectEnd() const {
        if (offset_ != size_) throw std::runtime_error("beat network weights: too long");
    }

private:
    const unsigned char *data_;
    size_t size_;
    size_t offset_;
};

RowVector rowVector(const std::vector<float> &values) {
    return Eigen::Map<const RowVector>(values.data(), static_cast<Eigen::Index>(values.size()));
}

/// PyTorch's (outputs, inputs...) weights as a (patch length x outputs) matrix.
Convolution readConvolution(WeightReader &reader, size_t outputs, size_t patch) {
    const std::vector<float> weights = reader.next(outputs * patch);
    const Eigen::Map<const Matrix> by_output(weights.data(), static_cast<Eigen::Index>(outputs),
                                             static_cast<Eigen::Index>(patch));
    return {by_output.transpose(), rowVector(reader.next(outputs))};
}

/// PyTorch's (outputs, inputs, 3, 3) weights as a (9 inputs x outputs)
/// matrix whose rows go (frame offset, band offset, input), as patches3x3
/// lays out a patch.
Convolution readConvolution3x3(WeightReader &reader, size_t outputs, size_t inputs) {
    const std::vector<float> weights = reader.next(outputs * inputs * 9);
    Convolution conv{Matrix(static_cast<Eigen::Index>(inputs * 9), static_cast<Eigen::Index>(outputs)), {}};
    for (size_t out = 0; out < outputs; ++out)
        for (size_t in = 0; in < inputs; ++in)
            for (size_t offset = 0; offset < 9; ++offset)
                conv.weights(static_cast<Eigen::Index>(offset * inputs + in), static_cast<Eigen::Index>(out)) =
                    weights[(out * inputs + in) * 9 + offset];
    conv.bias = rowVector(reader.next(outputs));
    return conv;
}

DilatedConvolution readDilated(WeightReader &reader, long long dilation) {
    const std::vector<float> weights = reader.next(channels * channels * kernel);  // (out, in, tap)
    DilatedConvolution layer{{}, {}, dilation};
    for (size_t tap = 0; tap < kernel; ++tap) {
        layer.taps[tap].resize(channels, channels);
        for (size_t in = 0; in < channels; ++in)
            for (size_t out = 0; out < channels; ++out)
                layer.taps[tap](static_cast<Eigen::Index>(in), static_cast<Eigen::Index>(out)) =
                    weights[(out * channels + in) * kernel + tap];
    }
    layer.bias = rowVector(reader.next(channels));
    return layer;
}

}  // namespace

std::shared_ptr<const NetworkWeights> readNetworkWeights(std::span<const unsigned char> file) {
    WeightReader reader(file.data(), file.size());
    const size_t outputs = reader.outputs();
    auto weights = std::make_shared<NetworkWeights>();
    weights->conv1 = readConvolution3x3(reader, front_channels, input_planes);
    weights->conv2 = readConvolution3x3(reader, front_channels, front_channels);
    weights->conv3 = readConvolution(reader, channels, front_channels * front_bands);
    for (size_t layer = 0; layer < dilated_layers; ++layer) weights->dilated.push_back(readDilated(reader, 1LL << layer));
    weights->out = readConvolution(reader, outputs, channels);
    reader.expectEnd();
    return weights;
}

namespace {

/// ELU, vectorised: exp(x) - 1 below 0 differs from expm1 by far less than
/// the tolerance the outputs are checked to.
template <typename Derived>
void elu(Eigen::MatrixBase<Derived> &values) {
    values = values.array().max(0.0f) + (values.array().min(0.0f).exp() - 1.0f);
}

/// Max over each run of `pool` bands: rows are (frame, band), columns channels.
Matrix poolBands(const Matrix &values, size_t band_count) {
    const auto frames = values.rows() / static_cast<Eigen::Index>(band_count);
    const auto pooled = static_cast<Eigen::Index>(band_count / pool);
    Matrix out(frames * pooled, values.cols());
    for (Eigen::Index row = 0; row < out.rows(); ++row)
        out.row(row) = values.middleRows(row * static_cast<Eigen::Index>(pool), pool).colwise().maxCoeff();
    return out;
}

/// The 3x3 convolution's patches: for each output (frame t in [0, frames),
/// band), the inputs at frames t..t+2 of `input` and the band's neighbours,
/// in the order (frame offset, band offset, channel); bands outside are 0.
/// input: rows (frame, band), columns channels; frames + 2 frames of it.
Matrix patches3x3(const Matrix &input, size_t frames, size_t band_count) {
    const auto in_channels = static_cast<size_t>(input.cols());
    const size_t patch = in_channels * 9;
    Matrix patches = Matrix::Zero(static_cast<Eigen::Index>(frames * band_count), static_cast<Eigen::Index>(patch));
    const float *in = input.data();
    for (size_t t = 0; t < frames; ++t)
        for (size_t band = 0; band < band_count; ++band) {
            // The band and its neighbours lie side by side in each frame.
            const size_t low = band == 0 ? 1 : 0, high = band + 1 == band_count ? 2 : 3;
            float *row = patches.data() + (t * band_count + band) * patch;
            for (size_t dt = 0; dt < 3; ++dt) {
                const float *source = in + ((t + dt) * band_count + band + low - 1) * in_channels;
                std::copy_n(source, (high - low) * in_channels, row + (dt * 3 + low) * in_channels);
            }
        }
    return patches;
}

Matrix convolve(const Convolution &conv, const Matrix &patches) {
    Matrix out = patches * conv.weights;
    out.rowwise() += conv.bias;
    return out;
}

/// ELU after max-pooling, which equals pooling after ELU (ELU rises
/// monotonically) at a third of the exponentials.
Matrix pooledElu(const Matrix &values, size_t band_count) {
    Matrix pooled = poolBands(values, band_count);
    elu(pooled);
    return pooled;
}

/// Threads for the network: the CPUs this process may run on, at most
/// network_threads (pinned to one core, one).
size_t threadCount() {
#if defined(__linux__)
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
    const auto usable = static_cast<size_t>(CPU_COUNT(&cpus));
#else
    const size_t usable = std::thread::hardware_concurrency();  // 0 when unknown
#endif
    return std::clamp<size_t>(usable, 1, network_threads);
}

/// Runs work(first, end) over [0, count) split into up to `threads` ranges of
/// at least min_share each, one per thread; rethrows the first failure.
template <typename Work>
void inParallel(size_t threads, size_t count, size_t min_share, const Work &work) {
    const size_t parts = std::clamp<size_t>(count / std::max<size_t>(1, min_share), 1, threads);
    std::vector<std::exception_ptr> failures(parts);
    auto run = [&](size_t part) {
        try {
            work(count * part / parts, count * (part + 1) / parts);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t part = 1; part < parts; ++part) helpers.emplace_back(run, part);
        run(0);
    }
    for (const auto &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

/// Frames below which a share of work is not worth a thread.
constexpr size_t min_frames_per_thread = 512;
/// Frames of the front computed at once by one thread: its buffers (about
/// 1 MB) stay small, and so does what each thread's allocator keeps.
constexpr size_t front_piece_frames = 64;

}  // namespace

const NetworkWeights &builtInWeights() {
    static const auto weights = readNetworkWeights({beat_network_weights, beat_network_weights_size});
    return *weights;
}

/// The streaming state: spectra waiting for the convolutional front, front
/// outputs waiting for the dilated layers, and the activation so far.
struct NetworkActivation::State {
    State(size_t chunk, const NetworkWeights &network) : chunk_frames(static_cast<long long>(chunk)), weights(network) {}

    /// Input plane value: the spectrum or its positive rise; 0 outside the file.
    float input(long long frame, size_t band, size_t plane) const {
        if (frame < 0 || frame >= spectra_end()) return 0.0f;
        const float current = spectrum(frame)[band];
        if (plane == 0) return current;
        return frame == 0 ? 0.0f : std::max(0.0f, current - spectrum(frame - 1)[band]);
    }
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
        inParallel(threads, frames, min_frames_per_thread, [&](size_t from, size_t to) {
            // In pieces, which bounds the patch matrices' memory.
            for (size_t piece = from; piece < to; piece += front_piece_frames) {
                const size_t piece_end = std::min(to, piece + front_piece_frames);
                const Matrix out = frontOutputs(first + static_cast<long long>(piece), first + static_cast<long long>(piece_end));
                std::copy_n(out.data(), out.size(), front.begin() + static_cast<std::ptrdiff_t>(old_size + piece * channels));
            }
        });
        front_end = end;
        // Keep the spectra the next block's rise and convolutions reach back to.
        dropSpectraBefore(front_end - 3);
    }

    /// Front outputs (32 channels) of frames [first, end): the two 3x3
    /// convolutions need the spectra two frames either side.
    Matrix frontOutputs(long long first, long long end) const {
        const auto frames = static_cast<size_t>(end - first);
        // Input planes for frames first - 2 .. end + 1.
        Matrix planes(static_cast<Eigen::Index>((frames + 4) * bands), input_planes);
        for (size_t t = 0; t < frames + 4; ++t)
            for (size_t band = 0; band < bands; ++band)
                for (size_t plane = 0; plane < input_planes; ++plane)
                    planes(static_cast<Eigen::Index>(t * bands + band), static_cast<Eigen::Index>(plane)) =
                        input(first - 2 + static_cast<long long>(t), band, plane);
        // First convolution for frames first - 1 .. end; frames outside the
        // file are zero padding for the second, as in training.
        Matrix hidden = pooledElu(convolve(weights.conv1, patches3x3(planes, frames + 2, bands)), bands);
        for (size_t t = 0; t < frames + 2; ++t) {
            const long long frame = first - 1 + static_cast<long long>(t);
            if (frame < 0 || frame >= spectra_end())
                hidden.middleRows(static_cast<Eigen::Index>(t * pooled_bands), pooled_bands).setZero();
        }
        hidden = pooledElu(convolve(weights.conv2, patches3x3(hidden, frames, pooled_bands)), pooled_bands);
        // Rows (frame, band) x channels to one row per frame, (channel, band).
        Matrix across(static_cast<Eigen::Index>(frames), static_cast<Eigen::Index>(front_channels * front_bands));
        for (size_t t = 0; t < frames; ++t)
            for (size_t band = 0; band < front_bands; ++band)
                for (size_t c = 0; c < front_channels; ++c)
                    across(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(c * front_bands + band)) =
                        hidden(static_cast<Eigen::Index>(t * front_bands + band), static_cast<Eigen::Index>(c));
        Matrix out = convolve(weights.conv3, across);
        elu(out);
        return out;
    }
    void dropSpectraBefore(long long frame) {
        if (frame <= spectra_origin) return;
        spectra.erase(spectra.begin(), spectra.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(frame - spectra_origin) * bands));
        spectra_origin = frame;
    }

    /// The activation of frames [first, end) from the front outputs within
    /// dilated_context_frames of them (zero beyond the file, as in training).
    void runDilated(long long first, long long end) {
        const long long context = static_cast<long long>(dilated_context_frames);
        const long long from = std::max(front_origin, first - context), to = std::min(front_end, end + context);
        const auto rows = static_cast<Eigen::Index>(to - from);
        Matrix x = Eigen::Map<const Matrix>(&front[static_cast<size_t>(from - front_origin) * channels], rows, channels);
        Matrix y(rows, channels);
        for (const DilatedConvolution &layer : weights.dilated) {
            inParallel(threads, static_cast<size_t>(rows), min_frames_per_thread, [&](size_t first_row, size_t end_row) {
                dilatedRows(layer, x, y, static_cast<Eigen::Index>(first_row), static_cast<Eigen::Index>(end_row));
            });
            x += y;
        }
        Matrix logits = x.middleRows(static_cast<Eigen::Index>(first - from), static_cast<Eigen::Index>(end - first)) *
                        weights.out.weights;
        logits.rowwise() += weights.out.bias;
        appendSigmoid(logits.col(0), activations.beat);
        if (logits.cols() > 1) appendSigmoid(logits.col(1), activations.downbeat);
        // Keep the front outputs that the next chunk's context reaches back to.
        const long long keep = end - context;
        if (keep > front_origin) {
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(keep - front_origin) * channels));
            front_origin = keep;
        }
    }

    static void appendSigmoid(const auto &logits, std::vector<float> &probabilities) {
        for (const float logit : logits) probabilities.push_back(1.0f / (1.0f + std::exp(-logit)));
    }

    /// Rows [first, end) of one dilated layer's ELU output y from its input x.
    static void dilatedRows(const DilatedConvolution &layer, const Matrix &x, Matrix &y, Eigen::Index first,
                            Eigen::Index end) {
        auto out = y.middleRows(first, end - first);
        out.rowwise() = layer.bias;
        for (size_t tap = 0; tap < kernel; ++tap) {
            const auto shift = static_cast<Eigen::Index>((static_cast<long long>(tap) - 2) * layer.dilation);
            // Output rows whose input row (row + shift) lies inside x.
            const Eigen::Index low = std::max(first, -shift), high = std::min(end, x.rows() - shift);
            if (low >= high) continue;
            out.middleRows(low - first, high - low).noalias() += x.middleRows(low + shift, high - low) * layer.taps[tap];
        }
        elu(out);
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
    const NetworkWeights &weights;
    std::vector<float> spectra;  // rows of `bands` values from spectra_origin on
    long long spectra_origin = 0;
    std::vector<float> front;    // rows of `channels` values, frames [front_origin, front_end)
    long long front_origin = 0;
    long long front_end = 0;
    NetworkActivations activations;
};

NetworkActivation::NetworkActivation(size_t chunk_frames, const NetworkWeights &weights)
    : state_(std::make_unique<State>(std::max<size_t>(1, chunk_frames), weights)),
      spectrogram_([this](std::span<const float> frame) {
          state_->spectra.insert(state_->spectra.end(), frame.begin(), frame.end());
      }) {
    if (spectrogram_.bandCount() != bands) throw std::logic_error("spectrogram and beat network disagree on bands");
}

NetworkActivation::~NetworkActivation() = default;

void NetworkActivation::push(std::span<const float> samples) {
    spectrogram_.push(samples);
    state_->advance(false);
}

NetworkActivations NetworkActivation::finish() {
    spectrogram_.finish();
    state_->advance(true);
    return std::move(state_->activations);
}

NetworkActivations computeNetworkActivation(std::span<const float> samples, const NetworkWeights &weights) {
    NetworkActivation analyser(network_chunk_frames, weights);
    analyser.push(samples);
    return analyser.finish();
}

}  // namespace beatcore
