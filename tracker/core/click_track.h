// click_track.h: the music with a click on every beat, to check the beats by ear.
#ifndef BEATCORE_CLICK_TRACK_H
#define BEATCORE_CLICK_TRACK_H

#include <atomic>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace beatcore {

/// The click: a sine this high, decaying with this time constant, this long;
/// short and high, so that it stands out over any music without masking it.
inline constexpr double click_hz = 1000.0;
/// Downbeats' click, a fifth higher, so that the bars can be heard.
inline constexpr double downbeat_click_hz = 1500.0;
inline constexpr double click_decay_seconds = 0.008;
inline constexpr double click_seconds = 0.03;
/// Peak levels, of full scale: the music and the click sum to at most full
/// scale, so the mix never clips.
inline constexpr float click_music_level = 0.5f;
inline constexpr float click_level = 0.5f;
/// Written in the file's comment, so that a click track we wrote can be
/// told from other audio (and replaced) later.
inline constexpr const char *click_track_comment = "click track of the beats found by trackbeats";

/// Why the click track could not be written; what() is the reason, without
/// the file name.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One click of pitch_hz at rate_hz, click_level at its peak.
std::vector<float> clickSound(double rate_hz, double pitch_hz = click_hz);

/// Adds click to block, whose first sample is sample first_sample of the
/// track, wherever a click starting at one of beat_seconds overlaps it.
void addClicks(std::span<float> block, size_t first_sample, double rate_hz, std::span<const double> beat_seconds,
               std::span<const float> click);

/// Decodes the audio at audio_path again, scales it to click_music_level,
/// adds a click at each of beat_seconds and a higher one at each of
/// downbeat_seconds, and writes the mix to out_path
/// (UTF-8; created or truncated) as a 16-bit mono WAV file at 44.1 kHz,
/// through FFmpeg's muxer. A failure can leave out_path part written:
/// the caller writes to a temporary file and renames it. Throws DecodeError,
/// WriteError or Cancelled.
void writeClickTrack(const std::string &audio_path, std::span<const double> beat_seconds,
                     std::span<const double> downbeat_seconds, const std::string &out_path,
                     const std::atomic<bool> &cancel);

}  // namespace beatcore

#endif
