// activation.cpp: streaming STFT with KissFFT real transforms.
#include "activation.h"
#include "filterbank.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "decode.h"
#include "resample.h"

namespace beatcore {

std::vector<Band> makeFilterbank(size_t window_length, double rate_hz, double highest_hz) {
    const double bin_hz = rate_hz / static_cast<double>(window_length);
    std::vector<size_t> centres;
    for (double hz = lowest_band_hz; hz <= highest_hz; hz *= std::exp2(1.0 / bands_per_octave)) {
        const auto bin = static_cast<size_t>(std::lround(hz / bin_hz));
        if (centres.empty() || bin > centres.back()) centres.push_back(bin);
    }
    std::vector<Band> bands;
    for (size_t i = 1; i + 1 < centres.size(); ++i) {
        const size_t start = centres[i - 1], centre = centres[i], stop = centres[i + 1];
        Band band{static_cast<double>(centre) * bin_hz, start, {}};
        for (size_t bin = start; bin <= stop; ++bin) {
            double weight = bin <= centre ? static_cast<double>(bin - start) / static_cast<double>(centre - start)
                                          : static_cast<double>(stop - bin) / static_cast<double>(stop - centre);
            band.weights.push_back(static_cast<float>(weight));
        }
        float sum = 0.0f;
        for (float weight : band.weights) sum += weight;
        for (float &weight : band.weights) weight /= sum;
        bands.push_back(std::move(band));
    }
    return bands;
}

float hannWindow(std::span<float> window) {
    double window_sum = 0.0;
    for (size_t n = 0; n < window.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(window.size());
        window[n] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
        window_sum += static_cast<double>(window[n]);
    }
    // A full-scale sine then has magnitude 1 in its bin.
    return static_cast<float>(2.0 / window_sum);
}

namespace {

/// Frames back to the frame the flux compares with: the one whose window
/// overlaps this one's only up to the Hann window's half-amplitude points,
/// a quarter window away (at least one frame).
size_t fluxLagFrames(const WindowSpec &window_spec) {
    const double lag = static_cast<double>(window_spec.length * window_spec.rate_divisor) / 4.0 / static_cast<double>(hop_samples);
    return std::max<size_t>(1, static_cast<size_t>(std::lround(lag)));
}

}  // namespace

namespace {

/// The longest window read at a rate divisor.
size_t longestWindow(size_t rate_divisor) {
    size_t longest = 0;
    for (const WindowSpec &window_spec : analysis_windows)
        if (window_spec.rate_divisor == rate_divisor) longest = std::max(longest, window_spec.length);
    return longest;
}

/// Samples handed to the decimators at once; larger blocks go in pieces.
constexpr size_t largest_input_block = 1 << 16;

/// The top band of a window at a rate divisor.
double highestBandHz(size_t rate_divisor) {
    if (rate_divisor == 1) return highest_band_hz;
    return std::min(highest_band_hz, decimated_band_limit * analysis_rate_hz / 2.0 / static_cast<double>(rate_divisor));
}

/// The rate divisors the windows use.
std::vector<size_t> rateDivisors() {
    std::vector<size_t> divisors;
    for (const WindowSpec &window_spec : analysis_windows)
        if (std::find(divisors.begin(), divisors.end(), window_spec.rate_divisor) == divisors.end())
            divisors.push_back(window_spec.rate_divisor);
    return divisors;
}

/// Frames by which a window's flux peak precedes the onset that causes it.
/// Log compression makes the flux jump as soon as an onset enters the
/// window's main lobe: on clicks and plucked tones the peak comes when the
/// onset is a sixth of the window ahead of its centre.
size_t onsetLeadFrames(const WindowSpec &window_spec) {
    constexpr double lead_fraction = 1.0 / 6.0;
    const double window_frames = static_cast<double>(window_spec.length * window_spec.rate_divisor) / static_cast<double>(hop_samples);
    return static_cast<size_t>(std::lround(window_frames * lead_fraction));
}

/// The level that only the strongest peak_share of the values exceed, or
/// quiet_level when that is higher.
float peakLevel(std::vector<float> values, float quiet_level) {
    if (values.empty()) return quiet_level;
    const auto rank = static_cast<std::ptrdiff_t>(static_cast<double>(values.size() - 1) * (1.0 - peak_share));
    std::nth_element(values.begin(), values.begin() + rank, values.end());
    return std::max(quiet_level, values[static_cast<size_t>(rank)]);
}

/// Scales each curve to its peak level and adds them with their weights.
std::vector<float> weightedSum(const std::vector<std::vector<float>> &curves, size_t frames) {
    std::vector<float> sum(frames, 0.0f);
    for (size_t c = 0; c < curves.size(); ++c) {
        const float scale = onset_curves[c].weight / peakLevel(curves[c], quiet_peak_flux);
        for (size_t t = 0; t < frames; ++t) sum[t] += curves[c][t] * scale;
    }
    return sum;
}

/// The first frame whose window starts at or after the file's first sample.
long long firstWholeFrame(const WindowSpec &window_spec) {
    const auto half_window = static_cast<long long>(window_spec.length * window_spec.rate_divisor / 2);
    const auto hop = static_cast<long long>(hop_samples);
    return (half_window + hop - 1) / hop;
}

}  // namespace

/// The samples of one rate that later frames still need.
struct ActivationAnalyser::Stream {
    Stream(size_t divisor, size_t longest)
        : rate_divisor(divisor), half_window(static_cast<long long>(longest / 2)),
          pending(longest / 2, 0.0f), origin(-half_window) {
        if (divisor == 1) return;
        decimator = std::make_unique<StreamResampler>(
            analysis_rate_hz, analysis_rate_hz / static_cast<double>(divisor), largest_input_block,
            [this](std::span<const float> block) { pending.insert(pending.end(), block.begin(), block.end()); });
    }

    /// Centre of frame i, in samples of this stream. At a divided rate the hop
    /// is not a whole number of samples; rounding down shifts a frame by less
    /// than one sample.
    long long centre(long long frame) const {
        return frame * static_cast<long long>(hop_samples) / static_cast<long long>(rate_divisor);
    }
    bool holdsFrame(long long frame) const {
        return centre(frame) + half_window <= origin + static_cast<long long>(pending.size());
    }
    void append(std::span<const float> samples) {
        if (decimator) {
            decimator->push(samples);
        } else {
            pending.insert(pending.end(), samples.begin(), samples.end());
        }
    }
    /// Drops the samples that no window of frame `frame` or later reaches.
    void keepFrom(long long frame) {
        const long long keep = centre(frame) - half_window;
        const auto drop = static_cast<std::ptrdiff_t>(keep - origin);
        pending.erase(pending.begin(), pending.begin() + drop);
        origin = keep;
    }

    size_t rate_divisor;
    std::unique_ptr<StreamResampler> decimator;  // from the full rate, for divisors above 1
    long long half_window;      // half the longest window read from this stream
    std::vector<float> pending;  // starts with zeros before the first sample
    long long origin;            // sample index of pending[0]
};

/// Per analysis window: the FFT, its filterbank, and the last few frames'
/// compressed bands that the flux compares with.
struct ActivationAnalyser::Spectrum {
    Spectrum(const WindowSpec &window_spec, const Stream &source)
        : stream(source),
          window_length(window_spec.length),
          window(window_spec.length),
          fft(kiss_fftr_alloc(static_cast<int>(window_spec.length), 0, nullptr, nullptr)),
          fft_input(window_spec.length),
          fft_output(window_spec.length / 2 + 1),
          magnitudes(window_spec.length / 2 + 1),
          bands(makeFilterbank(window_spec.length, analysis_rate_hz / static_cast<double>(window_spec.rate_divisor),
                               highestBandHz(window_spec.rate_divisor))),
          lag_frames(fluxLagFrames(window_spec)),
          lead_frames(onsetLeadFrames(window_spec)),
          first_whole_frame(firstWholeFrame(window_spec)),
          history((lag_frames + 1) * bands.size(), 0.0f),
          max_filtered(bands.size()),
          band_flux(bands.size()) {
        if (fft == nullptr) throw std::bad_alloc();
        for (const OnsetCurve &curve : onset_curves) {
            size_t count = 0;
            while (count < bands.size() && bands[count].centre_hz < curve.top_band_hz) ++count;
            curve_band_counts.push_back(count);
        }
        magnitude_scale = hannWindow(window);
    }
    ~Spectrum() { kiss_fftr_free(fft); }
    Spectrum(const Spectrum &) = delete;
    Spectrum &operator=(const Spectrum &) = delete;

    /// Adds the mean positive flux per band of frame `frame`, one value per
    /// onset curve, to curve_sums.
    void addFlux(long long frame, std::span<float> curve_sums) {
        const long long start = stream.centre(frame) - static_cast<long long>(window_length / 2) - stream.origin;
        const float *samples = stream.pending.data() + start;
        for (size_t n = 0; n < window_length; ++n) fft_input[n] = samples[n] * window[n];
        kiss_fftr(fft, fft_input.data(), fft_output.data());
        const size_t top_bin = bands.back().first_bin + bands.back().weights.size();
        for (size_t bin = bands.front().first_bin; bin < top_bin; ++bin) {
            const float re = fft_output[bin].r, im = fft_output[bin].i;
            magnitudes[bin] = std::sqrt(re * re + im * im) * magnitude_scale;
        }

        const size_t band_count = bands.size();
        const auto row = static_cast<size_t>(frame) % (lag_frames + 1);
        float *current = &history[row * band_count];
        const float *earlier = &history[((row + 1) % (lag_frames + 1)) * band_count];
        for (size_t b = 0; b < band_count; ++b) {
            float energy = 0.0f;
            const Band &band = bands[b];
            for (size_t k = 0; k < band.weights.size(); ++k) energy += band.weights[k] * magnitudes[band.first_bin + k];
            current[b] = std::log10(1.0f + log_compression_gain * energy);
        }
        for (size_t b = 0; b < band_count; ++b) {
            const size_t low = b >= flux_max_filter_radius_bands ? b - flux_max_filter_radius_bands : 0;
            const size_t high = std::min(band_count - 1, b + flux_max_filter_radius_bands);
            max_filtered[b] = *std::max_element(earlier + low, earlier + high + 1);
        }
        for (size_t b = 0; b < band_count; ++b) band_flux[b] = std::max(0.0f, current[b] - max_filtered[b]);
        // Bands rise in frequency, so each curve's bands are the first few.
        for (size_t c = 0; c < curve_band_counts.size(); ++c) {
            const size_t count = curve_band_counts[c];
            if (count == 0) continue;
            float sum = 0.0f;
            for (size_t b = 0; b < count; ++b) sum += band_flux[b];
            curve_sums[c] += sum / static_cast<float>(count);
        }
    }

    const Stream &stream;
    size_t window_length;
    std::vector<float> window;
    kiss_fftr_cfg fft;
    std::vector<float> fft_input;
    std::vector<kiss_fft_cpx> fft_output;
    std::vector<float> magnitudes;
    std::vector<Band> bands;
    size_t lag_frames;
    size_t lead_frames;
    long long first_whole_frame;  // the first frame whose window lies inside the file
    std::vector<float> history;  // lag_frames + 1 rows of compressed bands, a ring
    std::vector<float> max_filtered;
    std::vector<float> band_flux;           // positive flux per band of the latest frame
    std::vector<size_t> curve_band_counts;  // per onset curve, bands centred below its top
    float magnitude_scale = 1.0f;
};

ActivationAnalyser::ActivationAnalyser() : curves_(std::size(onset_curves)) {
    for (size_t divisor : rateDivisors()) streams_.push_back(std::make_unique<Stream>(divisor, longestWindow(divisor)));
    for (const WindowSpec &window_spec : analysis_windows) {
        const auto source = std::find_if(streams_.begin(), streams_.end(),
                                         [&window_spec](const auto &stream) { return stream->rate_divisor == window_spec.rate_divisor; });
        spectra_.push_back(std::make_unique<Spectrum>(window_spec, **source));
    }
}

ActivationAnalyser::~ActivationAnalyser() = default;

bool ActivationAnalyser::frameReady() const {
    return std::all_of(streams_.begin(), streams_.end(),
                       [this](const auto &stream) { return stream->holdsFrame(next_frame_); });
}

void ActivationAnalyser::computeReadyFrames() {
    while (next_frame_ * static_cast<long long>(hop_samples) < samples_seen_ && frameReady()) {
        // Each window's flux counts toward the frame of the onset that it
        // anticipates, lead frames later; the curves become the activation
        // in finish().
        for (const auto &spectrum : spectra_) {
            const auto frame = static_cast<size_t>(next_frame_) + spectrum->lead_frames;
            float sums[std::size(onset_curves)] = {};
            spectrum->addFlux(next_frame_, sums);
            // Where the file starts with sound, the cut looks like an onset
            // to the frames whose windows reach before it: they get no flux,
            // as the frames at the end do.
            if (next_frame_ < spectrum->first_whole_frame) continue;
            for (size_t c = 0; c < curves_.size(); ++c) {
                if (curves_[c].size() <= frame) curves_[c].resize(frame + 1, 0.0f);
                curves_[c][frame] += sums[c] / static_cast<float>(spectra_.size());
            }
        }
        ++next_frame_;
    }
    for (const auto &stream : streams_) stream->keepFrom(next_frame_);
}

void ActivationAnalyser::push(std::span<const float> samples) {
    // Blocks larger than the decimator's buffer go in pieces.
    while (!samples.empty()) {
        const auto piece = samples.first(std::min(samples.size(), largest_input_block));
        for (const auto &stream : streams_) stream->append(piece);
        samples_seen_ += static_cast<long long>(piece.size());
        computeReadyFrames();
        samples = samples.subspan(piece.size());
    }
}

std::vector<float> ActivationAnalyser::finish() {
    for (const auto &stream : streams_)
        if (stream->decimator) stream->decimator->finish();
    computeReadyFrames();
    // Where the file simply stops, the cut spreads over the spectrum like an
    // onset: the frames whose windows reach past the end get no flux.
    const auto frames = static_cast<size_t>((samples_seen_ + static_cast<long long>(hop_samples) - 1) /
                                            static_cast<long long>(hop_samples));
    for (std::vector<float> &curve : curves_) curve.resize(frames, 0.0f);
    std::vector<float> activation = weightedSum(curves_, frames);
    // The sum's peak level reads as 1; at least the level of one unit-weight
    // curve at its peak, so that a quiet sum is not stretched.
    const float scale = 1.0f / peakLevel(activation, 1.0f);
    for (float &value : activation) value = std::min(1.0f, value * scale);
    return activation;
}

std::vector<float> computeActivation(std::span<const float> samples) {
    ActivationAnalyser analyser;
    analyser.push(samples);
    return analyser.finish();
}

}  // namespace beatcore
