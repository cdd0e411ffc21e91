// decode.h: reads an audio file block by block as mono at a given rate.
#ifndef BEATCORE_DECODE_H
#define BEATCORE_DECODE_H

#include <atomic>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include "analysis.h"

namespace beatcore {

/// The path that stands for standard input.
inline constexpr const char *standard_input_path = "-";
/// Files above this sample rate are refused: no music is recorded there,
/// and the resampler's filter would grow with the ratio.
inline constexpr int highest_sample_rate_hz = 1'000'000;

/// Why a file could not be decoded; what() is the reason, without the file name.
class DecodeError : public std::runtime_error {
public:
    enum class Kind {
        open,     ///< missing, unreadable, not audio, or no audio stream
        corrupt,  ///< truncated or corrupt part way through
        empty,    ///< holds no samples
    };
    DecodeError(Kind kind, const std::string &reason) : std::runtime_error(reason), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Receives consecutive blocks of mono samples; a block is valid only
/// during the call.
using BlockConsumer = std::function<void(std::span<const float>)>;

/// Decodes the best audio stream of the file at path (UTF-8; "-" reads
/// standard input) with FFmpeg's libraries, mixing its channels to mono and
/// resampling to rate_hz, and hands the result to consume in blocks; the
/// whole file is never in memory. Checks cancel between blocks. Throws
/// DecodeError or Cancelled.
void decodeMono(const std::string &path, int rate_hz, const BlockConsumer &consume,
                const std::atomic<bool> &cancel);

/// Whether the file at path (not standard input) opens and holds an audio
/// stream that can be decoded; reads only as much as finding the streams
/// needs, so a video's sound is found without decoding it.
bool holdsAudio(const std::string &path);

}  // namespace beatcore

#endif
