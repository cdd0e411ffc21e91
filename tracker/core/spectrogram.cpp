// spectrogram.cpp: streaming STFT with libavutil's real transform (av_tx).
#include "spectrogram.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <Eigen/Core>

#include <cmath>
#include <new>

#include "aligned_vector.h"
#include "analysis.h"
#include "filterbank.h"

namespace beatcore {
namespace {

constexpr size_t half_window = spectrogram_window / 2;

template <typename T>
struct AvFree {
    void operator()(T *pointer) const { av_free(pointer); }
};
template <typename T>
using AvBuffer = std::unique_ptr<T[], AvFree<T>>;

template <typename T>
AvBuffer<T> avBuffer(size_t count) {
    auto *memory = static_cast<T *>(av_malloc(count * sizeof(T)));
    if (memory == nullptr) throw std::bad_alloc();
    return AvBuffer<T>(memory);
}

}  // namespace

/// The transform, its aligned buffers, the window and the bands.
struct Spectrogram::Transform {
    Transform()
        : input(avBuffer<float>(spectrogram_window)),
          output(avBuffer<AVComplexFloat>(half_window + 1)),
          window(spectrogram_window),
          magnitudes(half_window + 1),
          bands(makeFilterbank(spectrogram_window, full_rate_hz, spectrogram_highest_band_hz)) {
        const float unit_scale = 1.0f;
        if (av_tx_init(&context, &run, AV_TX_FLOAT_RDFT, 0, static_cast<int>(spectrogram_window), &unit_scale, 0) < 0)
            throw std::bad_alloc();
        magnitude_scale = hannWindow(window);
    }
    ~Transform() { av_tx_uninit(&context); }
    Transform(const Transform &) = delete;
    Transform &operator=(const Transform &) = delete;

    /// The compressed bands of the window starting at samples. Vectorised
    /// with Eigen: square roots, band sums and logarithms are most of a
    /// frame's time beside the transform.
    void bandsOf(const float *samples, AlignedVector<float> &out) {
        using Array = Eigen::ArrayXf;
        constexpr auto window_size = static_cast<Eigen::Index>(spectrogram_window), bins = static_cast<Eigen::Index>(half_window + 1);
        Eigen::Map<Array>(input.get(), window_size) =
            Eigen::Map<const Array>(samples, window_size) * Eigen::Map<const Array>(window.data(), window_size);
        run(context, output.get(), input.get(), sizeof(float));
        // (re, im) pairs as the columns of a 2-row array.
        const Eigen::Map<const Eigen::Array<float, 2, Eigen::Dynamic>> spectrum(&output[0].re, 2, bins);
        Eigen::Map<Array> magnitude(magnitudes.data(), bins);
        magnitude = spectrum.square().colwise().sum().transpose();
        magnitude = magnitude.sqrt() * magnitude_scale;  // apart, so that the roots go four at a time
        out.resize(bands.size());
        Eigen::Map<Eigen::ArrayXf> energy(out.data(), static_cast<Eigen::Index>(out.size()));
        for (size_t b = 0; b < bands.size(); ++b) {
            const Band &band = bands[b];
            const auto size = static_cast<Eigen::Index>(band.weights.size());
            energy[static_cast<Eigen::Index>(b)] = Eigen::Map<const Eigen::VectorXf>(band.weights.data(), size)
                                                       .dot(magnitude.matrix().segment(static_cast<Eigen::Index>(band.first_bin), size));
        }
        energy = (1.0f + log_compression_gain * energy).log() * (1.0f / std::log(10.0f));
    }

    AVTXContext *context = nullptr;
    av_tx_fn run = nullptr;
    AvBuffer<float> input;
    AvBuffer<AVComplexFloat> output;
    std::vector<float> window;
    AlignedVector<float> magnitudes;  // and the bands' weights: summed in packets from where they start
    std::vector<Band> bands;
    AlignedVector<float> frame;  // the log below runs over it
    float magnitude_scale = 1.0f;
};

Spectrogram::Spectrogram(FrameConsumer consume)
    : consume_(std::move(consume)), transform_(std::make_unique<Transform>()), pending_(half_window, 0.0f) {}

Spectrogram::~Spectrogram() = default;

size_t Spectrogram::bandCount() const { return transform_->bands.size(); }

void Spectrogram::emitFrame() {
    transform_->bandsOf(pending_.data() + window_start_, transform_->frame);
    consume_(transform_->frame);
    window_start_ += hop_samples;
    ++frames_done_;
}

void Spectrogram::emitReadyFrames() {
    while (pending_.size() - window_start_ >= spectrogram_window) emitFrame();
    // Samples before the next window are dropped once per block, not per frame.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(window_start_));
    window_start_ = 0;
}

void Spectrogram::push(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    samples_seen_ += static_cast<long long>(samples.size());
    emitReadyFrames();
}

void Spectrogram::finish() {
    const auto hop = static_cast<long long>(hop_samples);
    const long long frames = (samples_seen_ + hop - 1) / hop;
    // The last frames' windows reach past the end: zeros there.
    pending_.resize(pending_.size() + static_cast<size_t>(frames - frames_done_) * hop_samples + spectrogram_window, 0.0f);
    while (frames_done_ < frames) emitFrame();
    pending_.clear();
    window_start_ = 0;
}

}  // namespace beatcore
