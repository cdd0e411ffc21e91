// spectrogram.cpp: streaming STFT with libavutil's real transform (av_tx).
#include "spectrogram.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <Eigen/Core>

#include <algorithm>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>

#include "aligned_vector.h"
#include "filterbank.h"
#include "spectrum_passes.h"

namespace beatcore {
namespace {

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

/// Steers libavutil away from its AVX2 transform, once per process. That
/// one loads its input with vgatherdpd, which many x86 CPUs (those with
/// the gather microcode mitigations, AMD's up to Zen 3) run far slower
/// than plain loads; its FMA3 twin is the same code with plain loads, so
/// the spectra are the same floats, in half the time. The flag matters to
/// no other part of libavutil, libavcodec or libswresample.
void preferTransformsWithoutGathers() {
    static std::once_flag once;
    std::call_once(once, [] { av_force_cpu_flags(av_get_cpu_flags() | AV_CPU_FLAG_SLOW_GATHER); });
}

/// a / b rounded up, for any sign of a (b > 0).
long long ceilDiv(long long a, long long b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

}  // namespace

/// The transform, its aligned buffers and the windows of each phase.
///
/// The real transform of a window is taken as a complex one of half its
/// length, over the window's samples in pairs (real, imaginary), and
/// unpacked here in vectors (spectrum_passes.h): libavutil's own real
/// transform unpacks in plain C, a third of its time.
struct Spectrogram::Transform {
    explicit Transform(size_t rate_divisor)
        : divisor(rate_divisor),
          length(spectrogram_window / rate_divisor),
          bins(std::min(length / 2 + 1, spectrum_bins_read)),
          input(avBuffer<float>(length)),
          packed(avBuffer<AVComplexFloat>(length / 2 + 1)),
          twiddle_re(bins),
          twiddle_im(bins),
          magnitudes(spectrum_bins, 0.0f) {
        if (rate_divisor != 1 && rate_divisor != 2) throw std::logic_error("a spectrogram at an unknown rate");
        const float unit_scale = 1.0f;
        preferTransformsWithoutGathers();
        if (av_tx_init(&context, &run, AV_TX_FLOAT_FFT, 0, static_cast<int>(length / 2), &unit_scale, 0) < 0)
            throw std::bad_alloc();
        // 2 X[k] = Z[k] + conj Z[n/2 - k] + twiddle[k] (Z[k] - conj Z[n/2 - k]),
        // twiddle[k] = -i e^(-2 pi i k / n), Z the half-length transform.
        for (size_t k = 0; k < bins; ++k) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length);
            twiddle_re[k] = static_cast<float>(std::sin(angle));
            twiddle_im[k] = static_cast<float>(-std::cos(angle));
        }
        std::vector<float> full(spectrogram_window);
        hannWindow(full);
        for (size_t phase = 0; phase < divisor; ++phase) {
            std::vector<float> &window = windows.emplace_back();
            double sum = 0.0;
            for (size_t n = phase; n < spectrogram_window; n += divisor) {
                window.push_back(full[n]);
                sum += static_cast<double>(full[n]);
            }
            // A full-scale sine reads 1 in its bin (the unpacking gives 2 X).
            scales.push_back(static_cast<float>(1.0 / sum));
        }
    }
    ~Transform() { av_tx_uninit(&context); }
    Transform(const Transform &) = delete;
    Transform &operator=(const Transform &) = delete;

    /// The magnitudes of the window of `phase` starting at samples.
    void magnitudesOf(const float *samples, size_t phase) {
        passes.window(samples, windows[phase].data(), input.get(), length);
        run(context, packed.get(), input.get(), sizeof(AVComplexFloat));
        packed[length / 2] = packed[0];  // Z is periodic: Z[n/2] = Z[0]
        passes.unpackSquares(reinterpret_cast<const float *>(packed.get()), length / 2, twiddle_re.data(),
                             twiddle_im.data(), magnitudes.data(), bins);
        Eigen::Map<Eigen::ArrayXf> magnitude(magnitudes.data(), static_cast<Eigen::Index>(bins));
        magnitude = magnitude.sqrt() * scales[phase];  // Eigen's roots, four at a time
    }

    const SpectrumPasses &passes = fastestSpectrumPasses();
    size_t divisor;
    size_t length;  // samples per window at this rate
    size_t bins;    // magnitudes computed: to the Nyquist frequency or the highest bin read
    AVTXContext *context = nullptr;
    av_tx_fn run = nullptr;
    AvBuffer<float> input;
    AvBuffer<AVComplexFloat> packed;  // the half-length transform, and its first value again
    std::vector<float> twiddle_re, twiddle_im;
    std::vector<std::vector<float>> windows;  // per phase: the full-rate window's samples phase, phase + divisor, ...
    std::vector<float> scales;                // per phase
    AlignedVector<float> magnitudes;          // the bands sum it in packets from where they start
};

Spectrogram::Spectrogram(size_t rate_divisor, FrameConsumer consume)
    : consume_(std::move(consume)),
      transform_(std::make_unique<Transform>(rate_divisor)),
      pending_(transform_->length / 2, 0.0f),
      pending_origin_(-static_cast<long long>(transform_->length / 2)) {}

Spectrogram::~Spectrogram() = default;

long long Spectrogram::windowStart(long long frame) const {
    const long long full_rate_start = frame * static_cast<long long>(hop_samples) - static_cast<long long>(spectrogram_window / 2);
    return ceilDiv(full_rate_start, static_cast<long long>(transform_->divisor));
}

void Spectrogram::emitFrame(const float *window_samples, bool past_end) {
    const long long start = windowStart(frames_done_);
    const auto divisor = static_cast<long long>(transform_->divisor);
    const auto phase = static_cast<size_t>(start * divisor - (frames_done_ * static_cast<long long>(hop_samples) -
                                                              static_cast<long long>(spectrogram_window / 2)));
    transform_->magnitudesOf(window_samples, phase);
    consume_(transform_->magnitudes, past_end);
    ++frames_done_;
}

void Spectrogram::push(std::span<const float> samples) {
    // Windows that begin before the block read the pending samples joined
    // with the block's first ones; the others read the block where it
    // lies. Only what later windows still need is kept, once per block.
    const long long block_start = samples_seen_;
    samples_seen_ += static_cast<long long>(samples.size());
    const auto length = static_cast<long long>(transform_->length);
    const size_t joined = std::min(samples.size(), transform_->length - 1);
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(joined));
    const auto joined_end = block_start + static_cast<long long>(joined);
    for (long long start = windowStart(frames_done_); start < block_start && start + length <= joined_end;
         start = windowStart(frames_done_))
        emitFrame(pending_.data() + (start - pending_origin_), false);
    for (long long start = windowStart(frames_done_); start >= block_start && start + length <= samples_seen_;
         start = windowStart(frames_done_))
        emitFrame(samples.data() + (start - block_start), false);
    const long long keep_from = windowStart(frames_done_);
    if (keep_from >= block_start) {
        pending_.assign(samples.begin() + static_cast<std::ptrdiff_t>(keep_from - block_start), samples.end());
        pending_origin_ = keep_from;
        return;
    }
    // The next window begins before the block, which is then shorter than a window: all of it was joined.
    if (keep_from > pending_origin_) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keep_from - pending_origin_));
        pending_origin_ = keep_from;
    }
}

void Spectrogram::finish() {
    const auto hop = static_cast<long long>(hop_samples);
    const long long frames = (samples_seen_ * static_cast<long long>(transform_->divisor) + hop - 1) / hop;
    if (frames_done_ >= frames) return;
    // The last frames' windows reach past the end: zeros there.
    const long long end = windowStart(frames - 1) + static_cast<long long>(transform_->length);
    pending_.resize(static_cast<size_t>(end - pending_origin_), 0.0f);
    while (frames_done_ < frames) emitFrame(pending_.data() + (windowStart(frames_done_) - pending_origin_), true);
    pending_.clear();
}

}  // namespace beatcore
