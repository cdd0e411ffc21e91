// decode.cpp: libsndfile for reading, libsoxr for streaming resampling.
#include "decode.h"

#include "resample.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

namespace beatcore {
namespace {

/// Frames read per call; bounds the decoder's memory whatever the file length.
constexpr sf_count_t block_frames = 16384;

struct SndfileCloser {
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

/// libsndfile's messages come as "System error : No such file or directory."
/// "Error : flac decoder lost sync." or "Format not recognised."; keep the reason, without prefix or full stop.
std::string plainReason(const char *message) {
    std::string reason = message != nullptr ? message : "unknown error";
    for (const std::string prefix : {"System error : ", "Error : "})
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
    return reason;
}

/// Refuses what libsndfile would report vaguely: folders and zero-byte files.
void checkPlainFile(const std::filesystem::path &path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw DecodeError(DecodeError::Kind::open, "cannot open (is a directory)");
    if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0)
        throw DecodeError(DecodeError::Kind::empty, "file holds no audio samples (0 bytes)");
}

SndfilePtr openAudio(const std::string &path, SF_INFO &info) {
    checkPlainFile(std::filesystem::path(path));
    info = SF_INFO{};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (file) return file;
    const int code = sf_error(nullptr);
    const std::string reason = plainReason(sf_strerror(nullptr));
    if (code == SF_ERR_SYSTEM)
        throw DecodeError(DecodeError::Kind::open, "cannot open (" + reason + ")");
    if (code == SF_ERR_MALFORMED_FILE)
        throw DecodeError(DecodeError::Kind::corrupt, "file is truncated or corrupt (" + reason + ")");
    if (code == SF_ERR_UNRECOGNISED_FORMAT)
        throw DecodeError(DecodeError::Kind::open, "not a known audio format (" + reason + ")");
    throw DecodeError(DecodeError::Kind::open, "not a readable audio file (" + reason + ")");
}

/// MPEG's frame count is an estimate unless the encoder wrote a length
/// header; a read this much shorter than announced means the file was cut.
constexpr double mpeg_count_tolerance = 0.01;

/// Whether fewer frames came out than libsndfile announced on opening.
bool endedEarly(const SF_INFO &info, sf_count_t frames_read) {
    if (info.frames <= 0 || info.frames == SF_COUNT_MAX) return false;
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
        return static_cast<double>(frames_read) <
               static_cast<double>(info.frames) * (1.0 - mpeg_count_tolerance);
    return frames_read < info.frames;
}

/// A WAV or AIFF file cut short still opens: libsndfile shortens the data to
/// what is there and only notes it in its log, as "data : 882000 (should be
/// 440978)". A header size larger than what is there means truncation;
/// 0xFFFFFFFF is the placeholder of writers that could not seek back.
bool headerAnnouncesMoreData(SNDFILE *file) {
    constexpr unsigned long long size_placeholder = 0xFFFFFFFFull;
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(log.data());
    for (std::string line; std::getline(lines, line);) {
        unsigned long long announced = 0, present = 0;
        char chunk[8] = {};
        if (std::sscanf(line.c_str(), " %4s : %llu (should be %llu)", chunk, &announced, &present) != 3) continue;
        const std::string name = chunk;
        if ((name == "data" || name == "SSND") && announced > present && announced != size_placeholder) return true;
    }
    return false;
}

/// Ogg files announce their length through their last page; a seekable Ogg
/// file whose length libsndfile could not find has lost its end.
bool oggLostItsEnd(const SF_INFO &info) {
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && info.seekable != 0 &&
           info.frames == SF_COUNT_MAX;
}

[[noreturn]] void throwCorrupt(const std::string &detail) {
    throw DecodeError(DecodeError::Kind::corrupt, "file is truncated or corrupt (" + detail + ")");
}

/// Averages interleaved frames into mono, in place at the front of samples.
void mixToMono(std::vector<float> &samples, size_t frames, size_t channels) {
    if (channels == 1) return;
    const float scale = 1.0f / static_cast<float>(channels);
    for (size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0f;
        for (size_t channel = 0; channel < channels; ++channel)
            sum += samples[frame * channels + channel];
        samples[frame] = sum * scale;
    }
}

StreamResampler makeResampler(int file_rate_hz, const BlockConsumer &consume) {
    try {
        return StreamResampler(file_rate_hz, analysis_rate_hz, static_cast<size_t>(block_frames), consume);
    } catch (const std::runtime_error &error) {
        throw DecodeError(DecodeError::Kind::open, "cannot convert its sample rate of " +
                                                       std::to_string(file_rate_hz) + " Hz (" + error.what() + ")");
    }
}

}  // namespace

void decodeMono(const std::string &path, const BlockConsumer &consume, const std::atomic<bool> &cancel) {
    SF_INFO info;
    SndfilePtr file = openAudio(path, info);
    if (info.frames == 0 || info.channels <= 0)
        throw DecodeError(DecodeError::Kind::empty, "file holds no audio samples");

    if (headerAnnouncesMoreData(file.get())) throwCorrupt("its header announces more audio than it holds");
    if (oggLostItsEnd(info)) throwCorrupt("the Ogg stream has no end");

    const auto channels = static_cast<size_t>(info.channels);
    std::vector<float> samples(static_cast<size_t>(block_frames) * channels);
    StreamResampler resampler = makeResampler(info.samplerate, consume);
    sf_count_t frames_read = 0;
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) throw Cancelled();
        const sf_count_t got = sf_readf_float(file.get(), samples.data(), block_frames);
        if (sf_error(file.get()) != SF_ERR_NO_ERROR) throwCorrupt(plainReason(sf_strerror(file.get())));
        if (got <= 0) break;
        frames_read += got;
        mixToMono(samples, static_cast<size_t>(got), channels);
        resampler.push(std::span<const float>(samples.data(), static_cast<size_t>(got)));
    }
    if (frames_read == 0) throw DecodeError(DecodeError::Kind::empty, "file holds no audio samples");
    if (endedEarly(info, frames_read))
        throwCorrupt("ends after " + std::to_string(frames_read) + " of " + std::to_string(info.frames) + " samples");
    resampler.finish();
}

}  // namespace beatcore
