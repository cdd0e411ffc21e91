/*
 * Builds audio whose onset times are known in advance and turns it into files of many formats by
 * running ffmpeg through a shell. Times from steadyOnsets can feed clickTrain; writeAudio spreads
 * its mono result over the channels and passes it to encodeAudio, which goes through a raw
 * temporary file. peakFrames and frameOf put an activation's peaks and expected times on the same
 * frame scale.
 */
#include "test_audio.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "analysis.h"
#include "host_shell.h"

namespace beatcore::test {
namespace {

// A burst lasts ten decay times, so it is cut at about e^-10 of its start, too faint for the cut
// to click.
constexpr double click_decay_seconds = 0.005;
constexpr double click_length_seconds = 0.05;

}  // namespace

// Bursts closer than the click length add up, so samples may exceed peak there; a burst running
// past the end is cut short.
std::vector<float> clickTrain(double rate_hz, double seconds, std::span<const double> onset_seconds, float peak) {
    std::vector<float> samples(static_cast<size_t>(std::lround(seconds * rate_hz)), 0.0f);
    std::mt19937 random(1);  // the same bursts every run
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const auto length = static_cast<size_t>(std::lround(click_length_seconds * rate_hz));
    for (double onset : onset_seconds) {
        const auto first = static_cast<size_t>(std::lround(onset * rate_hz));
        for (size_t n = 0; n < length && first + n < samples.size(); ++n) {
            const double envelope = std::exp(-static_cast<double>(n) / (click_decay_seconds * rate_hz));
            samples[first + n] += peak * static_cast<float>(envelope) * noise(random);
        }
    }
    return samples;
}

// The end is exclusive: 120 BPM from 0.5 s for 2 s gives 0.5, 1.0 and 1.5. bpm must be positive,
// or the loop moves away from its end.
std::vector<double> steadyOnsets(double bpm, double first_seconds, double seconds) {
    std::vector<double> onsets;
    for (double t = first_seconds; t < seconds; t += 60.0 / bpm) onsets.push_back(t);
    return onsets;
}

// On Windows the bytes are UTF-8, where string() would convert to the code page.
std::string corePath(const std::filesystem::path &path) {
#if defined(_WIN32)
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

std::string quoted(const std::filesystem::path &path) {
    std::string text = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // one and reopens it: it's becomes 'it'\''s'.
    for (char c : hostPath(path)) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

bool runFfmpeg(const std::string &arguments) {
    return runHostShell("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments);
}

bool hasEncoder(const std::string &name) {
    return runHostShell("ffmpeg -hide_banner -encoders 2>/dev/null | grep -qw " + name);
}

bool encodeAudio(const std::filesystem::path &path, int channels, int rate_hz, std::span<const float> interleaved,
                 const std::string &options) {
    std::filesystem::path raw = path;
    raw += ".f32";
    {
        // The inner block closes the stream before ffmpeg opens the file.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char *>(interleaved.data()),
                  static_cast<std::streamsize>(interleaved.size_bytes()));
        if (!out) return false;
    }
    // Raw samples carry no header, so format, rate and channels must precede -i; options after it
    // apply to the output.
    const bool encoded = runFfmpeg("-f f32le -ar " + std::to_string(rate_hz) + " -ac " + std::to_string(channels) +
                                   " -i " + quoted(raw) + " " + options + " " + quoted(path));
    std::filesystem::remove(raw);
    return encoded;
}

bool writeAudio(const std::filesystem::path &path, int channels, int rate_hz, std::span<const float> mono,
                const std::string &options) {
    const auto width = static_cast<size_t>(channels);
    std::vector<float> frames(mono.size() * width);
    for (size_t n = 0; n < mono.size(); ++n)
        for (size_t c = 0; c < width; ++c) frames[n * width + c] = mono[n];
    return encodeAudio(path, channels, rate_hz, frames, options);
}

std::vector<size_t> peakFrames(std::span<const float> activation, float threshold) {
    std::vector<size_t> peaks;
    for (size_t t = 0; t < activation.size(); ++t) {
        // Strict on the left only, so a plateau counts once: 0.2, 0.8, 0.8, 0.1 yields frame 1.
        const bool above_left = t == 0 || activation[t] > activation[t - 1];
        const bool not_below_right = t + 1 == activation.size() || activation[t] >= activation[t + 1];
        if (activation[t] > threshold && above_left && not_below_right) peaks.push_back(t);
    }
    return peaks;
}

size_t frameOf(double seconds) { return static_cast<size_t>(std::lround(seconds * frame_rate_hz)); }

ScratchFolder::ScratchFolder() {
    std::random_device seed;
    // create_directory returns false for an existing folder, which draws another number; other
    // failures throw.
    do path_ = std::filesystem::temp_directory_path() / ("beatcore-test-" + std::to_string(seed()));
    while (!std::filesystem::create_directory(path_));
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload reports failure without throwing, which would terminate the program
    // from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace beatcore::test
