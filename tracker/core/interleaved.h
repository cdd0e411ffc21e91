// interleaved.h: audio from memory, interleaved float samples, handed on
// as mono blocks at a given rate, as decode.h hands on a file's.
#ifndef BEATCORE_INTERLEAVED_H
#define BEATCORE_INTERLEAVED_H

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "decode.h"

namespace beatcore {

/// Why samples in memory cannot be audio; what() is the reason.
class SamplesError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Frames of `channels` interleaved samples at sample_rate_hz, mixed to
/// mono and resampled to rate_hz by the same stages as a decoded file's
/// (downmix.h, resample.h), handed to consume in blocks. Checks cancel
/// between blocks. Throws SamplesError (no samples or channels, a sample
/// rate no file may have), DecodeError (no frames) or Cancelled.
void monoFromInterleaved(const float *samples, size_t frames, unsigned channels, double sample_rate_hz,
                         int rate_hz, const BlockConsumer &consume, const std::atomic<bool> &cancel);

}  // namespace beatcore

#endif
