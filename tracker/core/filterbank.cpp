// filterbank.cpp: the bands' weights, the Hann window and the bands' levels.
#include "filterbank.h"

#include <Eigen/Core>

#include <cmath>
#include <numbers>
#include <utility>

namespace beatcore {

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

void compressedLevels(std::span<const Band> bands, std::span<const float> magnitudes, std::span<float> levels) {
    // Vectorised with Eigen: band sums and logarithms are most of a frame's
    // time beside the transform.
    Eigen::Map<Eigen::ArrayXf> level(levels.data(), static_cast<Eigen::Index>(levels.size()));
    for (size_t b = 0; b < bands.size(); ++b) {
        const Band &band = bands[b];
        const auto size = static_cast<Eigen::Index>(band.weights.size());
        level[static_cast<Eigen::Index>(b)] = Eigen::Map<const Eigen::VectorXf>(band.weights.data(), size)
                                                  .dot(Eigen::Map<const Eigen::VectorXf>(magnitudes.data() + band.first_bin, size));
    }
    level = (1.0f + log_compression_gain * level).log() * (1.0f / std::log(10.0f));
}

}  // namespace beatcore
