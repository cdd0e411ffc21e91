// decode.h: reads an audio file block by block as mono at the analysis rate.
#ifndef BEATCORE_DECODE_H
#define BEATCORE_DECODE_H

#include <atomic>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace beatcore {

/// Sample rate of everything after decoding, in Hz.
inline constexpr double analysis_rate_hz = 44100.0;

/// Why a file could not be decoded; what() is the reason, without the file name.
class DecodeError : public std::runtime_error {
public:
    enum class Kind {
        open,     ///< missing, unreadable, or not a known audio format
        corrupt,  ///< truncated or corrupt part way through
        empty,    ///< holds no samples
    };
    DecodeError(Kind kind, const std::string &reason) : std::runtime_error(reason), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Thrown when the cancel flag was raised between two blocks.
class Cancelled : public std::exception {
public:
    const char *what() const noexcept override { return "analysis cancelled"; }
};

/// Receives consecutive blocks of mono samples at analysis_rate_hz; a block is
/// valid only during the call.
using BlockConsumer = std::function<void(std::span<const float>)>;

/// Decodes the file at path (UTF-8) with libsndfile, mixing all channels to
/// mono and resampling to analysis_rate_hz, and hands the result to consume
/// in blocks; the whole file is never in memory. Checks cancel between
/// blocks. Throws DecodeError or Cancelled.
void decodeMono(const std::string &path, const BlockConsumer &consume,
                const std::atomic<bool> &cancel);

}  // namespace beatcore

#endif
