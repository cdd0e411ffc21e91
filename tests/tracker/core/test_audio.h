// test_audio.h: generated fixtures for the core tests: click trains, audio
// files written with libsndfile, a scratch folder.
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

/// Writes mono samples to every one of channels with libsndfile (format is
/// an SF_FORMAT_* combination); false if libsndfile cannot write it.
bool writeAudio(const std::filesystem::path &path, int format, int channels, int rate_hz,
                std::span<const float> mono);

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
