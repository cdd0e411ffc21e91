// onsets.cpp: the spectral flux of the streaming spectrogram's frames.
#include "onsets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "filterbank.h"
#include "spectrogram.h"

namespace beatcore {

namespace {

constexpr double window_frames = static_cast<double>(spectrogram_window) / full_rate_hz * frame_rate_hz;

/// Frames back to the frame the flux compares with: the one whose window
/// overlaps this one's only up to the Hann window's half-amplitude points,
/// a quarter window away (at least one frame).
size_t fluxLagFrames() { return std::max<size_t>(1, static_cast<size_t>(std::lround(window_frames / 4.0))); }

/// Frames by which the flux peak precedes the onset that causes it. Log
/// compression makes the flux jump as soon as an onset enters the window's
/// main lobe: on clicks and plucked tones the peak comes when the onset is
/// a sixth of the window ahead of its centre.
size_t onsetLeadFrames() { return static_cast<size_t>(std::lround(window_frames / 6.0)); }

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

}  // namespace

/// The bands and the last few frames' compressed levels that the flux
/// compares with.
struct OnsetAnalyser::Spectrum {
    Spectrum()
        : bands(makeFilterbank(spectrogram_window, full_rate_hz, onset_highest_band_hz)),
          lag_frames(fluxLagFrames()),
          history((lag_frames + 1) * bands.size(), 0.0f),
          max_filtered(bands.size()),
          band_flux(bands.size()) {
        for (const OnsetCurve &curve : onset_curves) {
            size_t count = 0;
            while (count < bands.size() && bands[count].centre_hz < curve.top_band_hz) ++count;
            curve_band_counts.push_back(count);
        }
        for (const Band &band : bands) {
            const bool harmonic = band.centre_hz >= harmony_lowest_hz && band.centre_hz <= harmony_highest_hz;
            const long semitone = std::lround(12.0 * std::log2(band.centre_hz / 440.0));  // from A4
            pitch_class.push_back(harmonic ? static_cast<int>(((semitone % 12) + 12) % 12) : -1);
        }
    }

    /// Appends the latest frame's harmony and bass band levels to features.
    void addBarFeatures(long long frame, BarFeatures &features) const {
        const float *current = &history[static_cast<size_t>(frame) % (lag_frames + 1) * bands.size()];
        const size_t first = features.harmony.size();
        features.harmony.resize(first + BarFeatures::pitch_classes, 0.0f);
        for (size_t b = 0; b < bands.size(); ++b)
            if (pitch_class[b] >= 0) features.harmony[first + static_cast<size_t>(pitch_class[b])] += current[b];
        features.bass.insert(features.bass.end(), current, current + features.bass_bands);
    }

    /// Adds the mean positive flux per band of frame `frame`'s levels,
    /// one value per onset curve, to curve_sums.
    void addFlux(long long frame, std::span<const float> levels, std::span<float> curve_sums) {
        const size_t band_count = bands.size();
        const auto row = static_cast<size_t>(frame) % (lag_frames + 1);
        float *current = &history[row * band_count];
        const float *earlier = &history[((row + 1) % (lag_frames + 1)) * band_count];
        std::copy(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(band_count), current);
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

    std::vector<Band> bands;
    size_t lag_frames;
    std::vector<float> history;  // lag_frames + 1 rows of compressed bands, a ring
    std::vector<float> max_filtered;
    std::vector<float> band_flux;           // positive flux per band of the latest frame
    std::vector<size_t> curve_band_counts;  // per onset curve, bands centred below its top
    std::vector<int> pitch_class;           // per band, its pitch class in the harmony, or -1
};

OnsetAnalyser::OnsetAnalyser() : spectrum_(std::make_unique<Spectrum>()), curves_(std::size(onset_curves)) {}

OnsetAnalyser::~OnsetAnalyser() = default;

void OnsetAnalyser::push(std::span<const float> levels, bool past_end) {
    static const size_t lead_frames = onsetLeadFrames();
    if (levels.size() < spectrum_->bands.size()) throw std::logic_error("fewer bands than the onsets read");
    // Where the file simply stops, the cut spreads over the spectrum like an
    // onset: the frames whose windows reach past the end get no flux.
    if (!past_end) {
        float sums[std::size(onset_curves)] = {};
        spectrum_->addFlux(next_frame_, levels, sums);
        if (keep_bar_features_) spectrum_->addBarFeatures(next_frame_, bar_features_);
        // The flux counts toward the frame of the onset that it anticipates,
        // lead frames later. Where the file starts with sound, the cut looks
        // like an onset to the frames whose windows reach before it: they
        // get no flux, as the frames at the end do.
        if (next_frame_ >= static_cast<long long>(first_whole_frame)) {
            const auto frame = static_cast<size_t>(next_frame_) + lead_frames;
            for (size_t c = 0; c < curves_.size(); ++c) {
                if (curves_[c].size() <= frame) curves_[c].resize(frame + 1, 0.0f);
                curves_[c][frame] += sums[c];
            }
        }
    }
    ++next_frame_;
}

void OnsetAnalyser::keepBarFeatures() {
    keep_bar_features_ = true;
    bar_features_.bass_bands = spectrum_->curve_band_counts[bass_curve];
}

std::vector<float> OnsetAnalyser::finish() {
    const auto frames = static_cast<size_t>(next_frame_);
    for (std::vector<float> &curve : curves_) curve.resize(frames, 0.0f);
    std::vector<float> activation = weightedSum(curves_, frames);
    // The sum's peak level reads as 1; at least the level of one unit-weight
    // curve at its peak, so that a quiet sum is not stretched.
    const float scale = 1.0f / peakLevel(activation, 1.0f);
    for (float &value : activation) value = std::min(1.0f, value * scale);
    if (keep_bar_features_) {
        bar_features_.harmony.resize(frames * BarFeatures::pitch_classes, 0.0f);
        bar_features_.bass.resize(frames * bar_features_.bass_bands, 0.0f);
        const float bass_scale = 1.0f / peakLevel(curves_[bass_curve], quiet_peak_flux);
        for (float value : curves_[bass_curve]) bar_features_.bass_onsets.push_back(std::min(1.0f, value * bass_scale));
    }
    return activation;
}

BarFeatures OnsetAnalyser::takeBarFeatures() { return std::move(bar_features_); }

std::vector<float> computeOnsets(std::span<const float> samples) {
    OnsetAnalyser analyser;
    BandLevels levels(onset_highest_band_hz);
    Spectrogram spectrogram(onset_rate_divisor, [&](std::span<const float> magnitudes, bool past_end) {
        analyser.push(levels.of(magnitudes), past_end);
    });
    spectrogram.push(samples);
    spectrogram.finish();
    return analyser.finish();
}

}  // namespace beatcore
