// test_audio.h: generated fixtures for the core tests: click trains, audio
// files encoded with Debian's ffmpeg command, a scratch folder.
#ifndef BEATCORE_TEST_AUDIO_H
#define BEATCORE_TEST_AUDIO_H

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace beatcore::test {

/// Mono samples at rate_hz: short decaying noise bursts (broadband, like a
/// drum hit) starting at each of onset_seconds, silence elsewhere.
std::vector<float> clickTrain(double rate_hz, double seconds, std::span<const double> onset_seconds,
                              float peak = 0.5f);

/// Onsets every 60 / bpm seconds from first_seconds until seconds.
std::vector<double> steadyOnsets(double bpm, double first_seconds, double seconds);

/// Encodes interleaved float frames with the ffmpeg command, in the format
/// its extension names, with extra output options (e.g. "-c:a alac");
/// false, with ffmpeg's reason on standard error, if it fails.
bool encodeAudio(const std::filesystem::path &path, int channels, int rate_hz, std::span<const float> interleaved,
                 const std::string &options = "");

/// Encodes mono samples into every one of channels.
bool writeAudio(const std::filesystem::path &path, int channels, int rate_hz, std::span<const float> mono,
                const std::string &options = "");

/// Runs the ffmpeg command with these arguments (quoted by the caller), its
/// log on standard error; whether it succeeded.
bool runFfmpeg(const std::string &arguments);

/// Whether Debian's ffmpeg has this encoder (libmp3lame, libopus, ...).
bool hasEncoder(const std::string &name);

/// A path quoted for the shell.
std::string quoted(const std::filesystem::path &path);

/// Frames of local activation maxima above threshold.
std::vector<size_t> peakFrames(std::span<const float> activation, float threshold);

/// The frame (at 100 frames/s) nearest to a time.
size_t frameOf(double seconds);

/// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace beatcore::test

#endif
