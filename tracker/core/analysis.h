// analysis.h: what the stages share: the sample rates, the frame grid and
// the cancellation of a running analysis.
#ifndef BEATCORE_ANALYSIS_H
#define BEATCORE_ANALYSIS_H

#include <cstddef>
#include <exception>

namespace beatcore {

/// Activation frames per second; frame i is centred on time i / frame_rate_hz.
inline constexpr double frame_rate_hz = 100.0;
/// The rate at which a frame is a whole number of samples, hop_samples.
inline constexpr double full_rate_hz = 44100.0;
inline constexpr size_t hop_samples = 441;
/// The rate the onset activation reads, half the full rate: beat-relevant
/// onsets show below 10 kHz, and the transforms cost half as much. Frames
/// fall between its samples; frame i is centred on sample
/// floor(i * hop_samples / onset_rate_divisor).
inline constexpr size_t onset_rate_divisor = 2;
inline constexpr double onset_rate_hz = full_rate_hz / onset_rate_divisor;

/// Thrown by a stage when the cancel flag was raised during the analysis.
class Cancelled : public std::exception {
public:
    const char *what() const noexcept override { return "analysis cancelled"; }
};

}  // namespace beatcore

#endif
