// filterbank.cpp: the bands' weights, the Hann window and the bands' levels.
#include "filterbank.h"

#include <Eigen/Core>

#include "analysis.h"
#include "spectrogram.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace beatcore {
namespace {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr auto packet_size = static_cast<size_t>(Eigen::internal::packet_traits<float>::size);

/// Zero weights before the band down to a packet boundary and after it up
/// to a whole packet.
void padToPackets(Band &band) {
    const size_t before = band.first_bin % packet_size;
    band.weights.insert(band.weights.begin(), before, 0.0f);
    band.first_bin -= before;
    band.weights.resize((band.weights.size() + packet_size - 1) / packet_size * packet_size, 0.0f);
}

}  // namespace

std::vector<Band> makeFilterbank(size_t fft_length, double rate_hz, double highest_hz) {
    const double bin_hz = rate_hz / static_cast<double>(fft_length);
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
        padToPackets(band);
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

BandLevels::BandLevels(double highest_hz)
    : bands_(makeFilterbank(spectrogram_window, full_rate_hz, highest_hz)), levels_(bands_.size()) {}

std::span<const float> BandLevels::of(std::span<const float> magnitudes) {
    // In Eigen's packets: band sums and logarithms are most of a frame's
    // time beside the transform, and most bands are a few packets wide, too
    // few for a general dot product to pay for its set-up.
    using namespace Eigen::internal;
    for (size_t b = 0; b < bands_.size(); ++b) {
        const float *weights = bands_[b].weights.data(), *bins = magnitudes.data() + bands_[b].first_bin;
        Packet sum = pset1<Packet>(0.0f);
        for (size_t k = 0; k < bands_[b].weights.size(); k += packet_size)
            sum = pmadd(pload<Packet>(weights + k), ploadu<Packet>(bins + k), sum);
        levels_[b] = predux(sum);
    }
    Eigen::Map<Eigen::ArrayXf> level(levels_.data(), static_cast<Eigen::Index>(levels_.size()));
    level = (1.0f + log_compression_gain * level).log() * (1.0f / std::log(10.0f));
    return levels_;
}

}  // namespace beatcore
