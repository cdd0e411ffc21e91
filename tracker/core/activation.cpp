// activation.cpp: streaming STFT with KissFFT real transforms.
#include "activation.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "decode.h"

namespace beatcore {
namespace {

constexpr size_t longest_window = *std::max_element(window_lengths.begin(), window_lengths.end());

/// One triangular band: weights for consecutive FFT bins from first_bin.
struct Band {
    size_t first_bin;
    std::vector<float> weights;  // sum to 1, so a band reads as a mean magnitude
};

/// Log-spaced band centres mapped to FFT bins; bins that coincide (low bands of
/// short windows) are merged, so every band is at least one bin apart.
std::vector<Band> makeFilterbank(size_t window_length) {
    const double bin_hz = analysis_rate_hz / static_cast<double>(window_length);
    std::vector<size_t> centres;
    for (double hz = lowest_band_hz; hz <= highest_band_hz; hz *= std::exp2(1.0 / bands_per_octave)) {
        const auto bin = static_cast<size_t>(std::lround(hz / bin_hz));
        if (centres.empty() || bin > centres.back()) centres.push_back(bin);
    }
    std::vector<Band> bands;
    for (size_t i = 1; i + 1 < centres.size(); ++i) {
        const size_t start = centres[i - 1], centre = centres[i], stop = centres[i + 1];
        Band band{start, {}};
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

/// Frames back to the frame the flux compares with: the one whose window
/// overlaps this one's only up to the Hann window's half-amplitude points,
/// a quarter window away (at least one frame).
size_t fluxLagFrames(size_t window_length) {
    const double lag = static_cast<double>(window_length) / 4.0 / static_cast<double>(hop_samples);
    return std::max<size_t>(1, static_cast<size_t>(std::lround(lag)));
}

}  // namespace

/// Per window length: the FFT, its filterbank, and the last few frames'
/// compressed bands that the flux compares with.
struct ActivationAnalyser::Spectrum {
    explicit Spectrum(size_t length)
        : window_length(length),
          window(length),
          fft(kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr)),
          fft_input(length),
          fft_output(length / 2 + 1),
          magnitudes(length / 2 + 1),
          bands(makeFilterbank(length)),
          lag_frames(fluxLagFrames(length)),
          history((lag_frames + 1) * bands.size(), 0.0f),
          max_filtered(bands.size()) {
        if (fft == nullptr) throw std::bad_alloc();
        double window_sum = 0.0;
        for (size_t n = 0; n < length; ++n) {
            const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length);
            window[n] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
            window_sum += static_cast<double>(window[n]);
        }
        // A full-scale sine then has magnitude 1 in its bin.
        magnitude_scale = static_cast<float>(2.0 / window_sum);
    }
    ~Spectrum() { kiss_fftr_free(fft); }
    Spectrum(const Spectrum &) = delete;
    Spectrum &operator=(const Spectrum &) = delete;

    /// Mean positive flux per band of the frame starting at samples[0].
    float flux(const float *samples) {
        for (size_t n = 0; n < window_length; ++n) fft_input[n] = samples[n] * window[n];
        kiss_fftr(fft, fft_input.data(), fft_output.data());
        const size_t top_bin = bands.back().first_bin + bands.back().weights.size();
        for (size_t bin = bands.front().first_bin; bin < top_bin; ++bin)
            magnitudes[bin] = std::sqrt(fft_output[bin].r * fft_output[bin].r + fft_output[bin].i * fft_output[bin].i) * magnitude_scale;

        const size_t band_count = bands.size();
        float *current = &history[(frame % (lag_frames + 1)) * band_count];
        const float *earlier = &history[((frame + 1) % (lag_frames + 1)) * band_count];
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
        float sum = 0.0f;
        for (size_t b = 0; b < band_count; ++b) sum += std::max(0.0f, current[b] - max_filtered[b]);
        ++frame;
        return sum / static_cast<float>(band_count);
    }

    size_t window_length;
    std::vector<float> window;
    kiss_fftr_cfg fft;
    std::vector<float> fft_input;
    std::vector<kiss_fft_cpx> fft_output;
    std::vector<float> magnitudes;
    std::vector<Band> bands;
    size_t lag_frames;
    std::vector<float> history;  // lag_frames + 1 rows of compressed bands, a ring
    std::vector<float> max_filtered;
    size_t frame = 0;
    float magnitude_scale = 1.0f;
};

ActivationAnalyser::ActivationAnalyser()
    : pending_(longest_window / 2, 0.0f), pending_origin_(-static_cast<long long>(longest_window / 2)) {
    for (size_t length : window_lengths) spectra_.push_back(std::make_unique<Spectrum>(length));
}

ActivationAnalyser::~ActivationAnalyser() = default;

void ActivationAnalyser::computeFrame() {
    const long long centre = next_frame_ * static_cast<long long>(hop_samples);
    float flux_sum = 0.0f;
    for (const auto &spectrum : spectra_) {
        const long long start = centre - static_cast<long long>(spectrum->window_length / 2) - pending_origin_;
        flux_sum += spectrum->flux(pending_.data() + start);
    }
    const float flux = flux_sum / static_cast<float>(spectra_.size());
    activation_.push_back(std::min(1.0f, flux / flux_reference));
    ++next_frame_;
}

void ActivationAnalyser::push(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    samples_seen_ += static_cast<long long>(samples.size());
    const auto half = static_cast<long long>(longest_window / 2);
    const auto hop = static_cast<long long>(hop_samples);
    while (next_frame_ * hop + half <= pending_origin_ + static_cast<long long>(pending_.size())) computeFrame();
    // Drop the samples that no later frame's window reaches.
    const long long keep_from = next_frame_ * hop - half;
    const auto drop = static_cast<size_t>(keep_from - pending_origin_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
    pending_origin_ = keep_from;
}

std::vector<float> ActivationAnalyser::finish() {
    // push computed every frame whose windows lie inside the signal. Where
    // the file simply stops, the cut spreads over the spectrum like an onset:
    // the frames whose windows reach past the end get no flux.
    const auto hop = static_cast<long long>(hop_samples);
    while (next_frame_ * hop < samples_seen_) {
        activation_.push_back(0.0f);
        ++next_frame_;
    }
    return std::move(activation_);
}

std::vector<float> computeActivation(std::span<const float> samples) {
    ActivationAnalyser analyser;
    analyser.push(samples);
    return analyser.finish();
}

}  // namespace beatcore
