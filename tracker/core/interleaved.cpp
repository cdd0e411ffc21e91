#include "interleaved.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "analysis.h"
#include "downmix.h"
#include "options.h"
#include "resample.h"

namespace beatcore {
namespace {

/// Frames per block: about a decoded frame's (an AAC frame holds 1024), so
/// that the downmix settles each channel's sign over as much audio as it
/// does for a file.
constexpr size_t block_frames = 1024;

/// The sample rate as a whole number of Hz, or why it cannot be one.
int checkedRate(double sample_rate_hz) {
    if (!(sample_rate_hz >= 1.0 && sample_rate_hz <= highest_sample_rate_hz) ||
        sample_rate_hz != std::floor(sample_rate_hz))
        throw SamplesError("sample_rate " + valueText(sample_rate_hz) + " must be a whole number of Hz from 1 to " +
                           std::to_string(highest_sample_rate_hz));
    return static_cast<int>(sample_rate_hz);
}

}  // namespace

void monoFromInterleaved(const float *samples, size_t frames, unsigned channels, double sample_rate_hz,
                         int rate_hz, const BlockConsumer &consume, const std::atomic<bool> &cancel) {
    if (channels == 0) throw SamplesError("channels 0 must be at least 1");
    const int source_rate_hz = checkedRate(sample_rate_hz);
    if (frames == 0) throw DecodeError(DecodeError::Kind::empty, "the audio holds no samples");
    if (samples == nullptr) throw SamplesError("no samples given");
    Downmix downmix(source_rate_hz);
    StreamResampler resampler(source_rate_hz, rate_hz, consume);
    std::vector<float> planar(block_frames * channels);
    std::vector<const float *> pointers(channels);
    for (size_t c = 0; c < channels; ++c) pointers[c] = planar.data() + c * block_frames;
    for (size_t first = 0; first < frames; first += block_frames) {
        if (cancel.load(std::memory_order_relaxed)) throw Cancelled();
        const size_t count = std::min(block_frames, frames - first);
        const float *frame = samples + first * channels;
        for (size_t n = 0; n < count; ++n, frame += channels)
            for (size_t c = 0; c < channels; ++c) planar[c * block_frames + n] = frame[c];
        resampler.push(downmix.mix(pointers, count));
    }
    resampler.finish();
}

}  // namespace beatcore
