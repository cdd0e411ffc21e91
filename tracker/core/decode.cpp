// decode.cpp: libavformat and libavcodec for reading, our downmix, then
// libswresample to the analysis rate.
#include "decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "downmix.h"
#include "resample.h"

namespace beatcore {
namespace {

// --- FFmpeg's log: never printed; the last error that a decode's own
// contexts log is kept as that decode's reason.
//
// The callback is one for the whole process, called with the context that
// logs; a decode's container and decoder contexts carry its LibraryLog in
// their `opaque`. (Errors come from those two; messages from contexts
// FFmpeg makes inside, which lead nowhere back, are dropped.) Not a
// thread_local: see FrontScratch in network_layers.h.

/// The last error logged by the contexts of one decode, "" if none. Written
/// during FFmpeg's calls on the decode's thread (its decoder runs on no
/// other), read between them.
struct LibraryLog {
    std::string last_error;
};

/// The decode's log a context of FFmpeg's carries, or nullptr.
LibraryLog *logOf(void *context) {
    if (context == nullptr) return nullptr;
    // Every context FFmpeg logs with starts with its class.
    const AVClass *context_class = *static_cast<const AVClass *const *>(context);
    void *opaque = nullptr;
    if (context_class == avformat_get_class()) opaque = static_cast<AVFormatContext *>(context)->opaque;
    if (context_class == avcodec_get_class()) opaque = static_cast<AVCodecContext *>(context)->opaque;
    return static_cast<LibraryLog *>(opaque);
}

void keepLastError(void *context, int level, const char *format, va_list arguments) {
    if (level > AV_LOG_ERROR) return;
    LibraryLog *log = logOf(context);
    if (log == nullptr) return;
    char line[256];
    int print_prefix = 0;  // without the "[mp3 @ 0x...]" context
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix);
    std::string message = line;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (!message.empty()) log->last_error = std::move(message);
}

void silenceLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(keepLastError);
    });
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

/// FFmpeg's own last word on a failure: its logged error if any, else the code's text.
std::string libraryReason(const LibraryLog &log, int code) {
    return log.last_error.empty() ? errorText(code) : log.last_error;
}

[[noreturn]] void throwCorrupt(const std::string &detail) {
    throw DecodeError(DecodeError::Kind::corrupt, "file is truncated or corrupt (" + detail + ")");
}

[[noreturn]] void throwEmpty() { throw DecodeError(DecodeError::Kind::empty, "file holds no audio samples"); }

std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// --- Opening: the container, its best audio stream and a decoder for it.

struct FormatClose {
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct CodecFree {
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;

/// Refuses what FFmpeg would report vaguely: folders and zero-byte files.
void checkPlainFile(const std::filesystem::path &path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw DecodeError(DecodeError::Kind::open, "cannot open (is a directory)");
    if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0)
        throw DecodeError(DecodeError::Kind::empty, "file holds no audio samples (0 bytes)");
}

bool isSystemError(int code) {
    for (int error : {ENOENT, EACCES, EPERM, EISDIR, ENOTDIR, ENAMETOOLONG, ELOOP, EIO, ENXIO})
        if (code == AVERROR(error)) return true;
    return false;
}

FormatPtr openContainer(const std::string &path, LibraryLog &log) {
    const bool standard_input = path == standard_input_path;
    if (!standard_input) checkPlainFile(std::filesystem::u8path(path));
    // The file protocol named outright: a name with a colon is still a file;
    // and no other protocol, so that no playlist inside reaches the network.
    const std::string url = standard_input ? "pipe:0" : "file:" + path;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file,pipe", 0);
    // Made here, so that it carries the log while the container is opened
    // (avformat_open_input frees it on failure).
    AVFormatContext *opened = avformat_alloc_context();
    if (opened == nullptr) {
        av_dict_free(&options);
        throw std::bad_alloc();
    }
    opened->opaque = &log;
    const int result = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result == AVERROR_EOF) throwEmpty();
    if (isSystemError(result)) throw DecodeError(DecodeError::Kind::open, "cannot open (" + errorText(result) + ")");
    // A demuxer that recognised the file and then failed says why in its log.
    if (result < 0 && !log.last_error.empty()) throwCorrupt(log.last_error);
    if (result < 0) throw DecodeError(DecodeError::Kind::open, "not a known audio format");
    FormatPtr format(opened);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        throw DecodeError(DecodeError::Kind::open, "not a known audio format");
    return format;
}

bool holdsStream(const AVFormatContext &format, AVMediaType type) {
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (format.streams[i]->codecpar->codec_type == type) return true;
    return false;
}

/// FFmpeg's choice among the audio streams (the one a player would play).
AVStream &bestAudioStream(AVFormatContext &format, const AVCodec *&codec) {
    const int index = av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND)
        throw DecodeError(DecodeError::Kind::open, holdsStream(format, AVMEDIA_TYPE_VIDEO)
                                                       ? "holds no audio (a video without sound)"
                                                       : "not a known audio format");
    if (index < 0) {
        std::string name = "unknown";
        for (unsigned i = 0; i < format.nb_streams; ++i)
            if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                name = avcodec_get_name(format.streams[i]->codecpar->codec_id);
        throw DecodeError(DecodeError::Kind::open, "its audio coding (" + name + ") cannot be decoded");
    }
    return *format.streams[index];
}

CodecPtr openDecoder(const AVStream &stream, const AVCodec &codec, LibraryLog &log) {
    CodecPtr decoder(avcodec_alloc_context3(&codec));
    if (!decoder) throw std::bad_alloc();
    if (avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0) throw std::bad_alloc();
    decoder->pkt_timebase = stream.time_base;
    decoder->thread_count = 1;  // files run in parallel instead; and the log stays on this thread
    decoder->opaque = &log;
    const int result = avcodec_open2(decoder.get(), &codec, nullptr);
    if (result < 0)
        throw DecodeError(DecodeError::Kind::open,
                          "its audio cannot be decoded (" + libraryReason(log, result) + ")");
    return decoder;
}

void checkSampleRate(int rate_hz) {
    if (rate_hz <= 0) throwCorrupt("its audio has no sample rate");
    if (rate_hz > highest_sample_rate_hz)
        throw DecodeError(DecodeError::Kind::open, "its sample rate of " + std::to_string(rate_hz) +
                                                       " Hz is beyond what music is recorded at (at most " +
                                                       std::to_string(highest_sample_rate_hz) + " Hz)");
}

// --- Decoded frames to mono blocks at the target rate.

struct SwrFree {
    void operator()(SwrContext *context) const { swr_free(&context); }
};

/// Planar float channels of a decoded frame, converted where the decoder
/// gives another sample format.
class PlanarFloat {
public:
    std::span<const float *const> channels(const AVFrame &frame) {
        const auto count = static_cast<size_t>(frame.ch_layout.nb_channels);
        const auto samples = static_cast<size_t>(frame.nb_samples);
        pointers_.resize(count);
        const auto format = static_cast<AVSampleFormat>(frame.format);
        if (format == AV_SAMPLE_FMT_FLTP || (format == AV_SAMPLE_FMT_FLT && count == 1)) {
            for (size_t c = 0; c < count; ++c) pointers_[c] = reinterpret_cast<const float *>(frame.extended_data[c]);
            return pointers_;
        }
        prepareConverter(frame);
        buffer_.resize(count * samples);
        std::vector<uint8_t *> outputs(count);
        for (size_t c = 0; c < count; ++c) {
            outputs[c] = reinterpret_cast<uint8_t *>(buffer_.data() + c * samples);
            pointers_[c] = buffer_.data() + c * samples;
        }
        const int converted = swr_convert(converter_.get(), outputs.data(), frame.nb_samples,
                                          const_cast<const uint8_t **>(frame.extended_data), frame.nb_samples);
        if (converted != frame.nb_samples) throw std::runtime_error("sample format conversion failed");
        return pointers_;
    }

private:
    /// Same layout and rate in and out: a conversion of the sample format only.
    void prepareConverter(const AVFrame &frame) {
        if (converter_ && frame.format == format_ && frame.sample_rate == rate_hz_ &&
            frame.ch_layout.nb_channels == channel_count_)
            return;
        SwrContext *context = nullptr;
        const auto format = static_cast<AVSampleFormat>(frame.format);
        // FFmpeg 5.1 takes the layouts by non-const pointer but only reads them.
        auto *layout = const_cast<AVChannelLayout *>(&frame.ch_layout);
        if (swr_alloc_set_opts2(&context, layout, AV_SAMPLE_FMT_FLTP, frame.sample_rate, layout, format,
                                frame.sample_rate, 0, nullptr) < 0)
            throw std::bad_alloc();
        converter_.reset(context);
        if (swr_init(converter_.get()) < 0) throw std::runtime_error("sample format conversion failed");
        format_ = frame.format;
        rate_hz_ = frame.sample_rate;
        channel_count_ = frame.ch_layout.nb_channels;
    }

    std::unique_ptr<SwrContext, SwrFree> converter_;
    int format_ = -1, rate_hz_ = 0, channel_count_ = 0;
    std::vector<float> buffer_;
    std::vector<const float *> pointers_;
};

/// Decoded frames in, mono blocks at the target rate out; follows a change
/// of sample rate part way (chained Ogg streams).
class MonoStream {
public:
    MonoStream(int rate_hz, const BlockConsumer &consume) : rate_hz_(rate_hz), consume_(consume) {}

    void add(const AVFrame &frame) {
        checkSampleRate(frame.sample_rate);
        if (frame.sample_rate != source_rate_hz_) startRate(frame.sample_rate);
        const auto samples = static_cast<size_t>(frame.nb_samples);
        const size_t skipped = std::min(skip_, samples);
        skip_ -= skipped;
        channels_.clear();
        for (const float *channel : planar_.channels(frame)) channels_.push_back(channel + skipped);
        resampler_->push(downmix_->mix(channels_, samples - skipped));
        seconds_ += static_cast<double>(samples - skipped) / frame.sample_rate;
    }
    /// Drops the first samples of the decoder's output.
    void skipStart(size_t samples) { skip_ = samples; }
    void finish() {
        if (resampler_) resampler_->finish();
    }
    /// Seconds decoded so far.
    double seconds() const { return seconds_; }

private:
    void startRate(int source_rate_hz) {
        finish();
        source_rate_hz_ = source_rate_hz;
        downmix_.emplace(source_rate_hz);
        try {
            resampler_.emplace(source_rate_hz, rate_hz_, consume_);
        } catch (const std::runtime_error &error) {
            throw DecodeError(DecodeError::Kind::open, "cannot convert its sample rate of " +
                                                           std::to_string(source_rate_hz) + " Hz (" + error.what() +
                                                           ")");
        }
    }

    int rate_hz_;
    const BlockConsumer &consume_;
    int source_rate_hz_ = 0;
    PlanarFloat planar_;
    std::optional<Downmix> downmix_;
    std::optional<StreamResampler> resampler_;
    std::vector<const float *> channels_;
    size_t skip_ = 0;
    double seconds_ = 0.0;
};

/// An MP3 file without a LAME header says nothing of its encoder's delay:
/// most come from LAME or encoders like it, which start the music 576
/// samples in, and the decoder adds 529 more.
constexpr size_t unannounced_mp3_delay_samples = 576 + 529;

/// Whether the packet announces samples the decoder must skip (the priming
/// of a gapless MP3, AAC or Opus file).
bool announcesSkip(const AVPacket &packet) {
    return av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, nullptr) != nullptr;
}

/// Hands every frame the decoder has ready to the stream; false at the end.
/// A packet known to be cut short may fail to decode: the caller decides.
bool drainDecoder(AVCodecContext &decoder, AVFrame &frame, MonoStream &stream, bool damaged_packet,
                  const LibraryLog &log) {
    for (;;) {
        const int result = avcodec_receive_frame(&decoder, &frame);
        if (result == AVERROR(EAGAIN) || (result < 0 && result != AVERROR_EOF && damaged_packet)) return true;
        if (result == AVERROR_EOF) return false;
        if (result < 0)
            throwCorrupt("damaged " + formatSeconds(stream.seconds()) + " in: " + libraryReason(log, result));
        stream.add(frame);
        av_frame_unref(&frame);
    }
}

/// The duration the container states for the stream or else for the whole
/// file (not one guessed from the bit rate), in seconds, or nothing.
std::optional<double> announcedSeconds(const AVFormatContext &format, const AVStream &stream) {
    if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        return static_cast<double>(format.duration) / AV_TIME_BASE;
    return std::nullopt;
}

/// Whether the file is a WAV file whose writer could not seek back to fill
/// in its sizes (it wrote to a pipe): it has no stated length to fall short of.
bool wavOfUnknownLength(const std::string &path) {
    constexpr unsigned char placeholder[] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF};
    char start[sizeof placeholder] = {};
    std::ifstream(std::filesystem::u8path(path), std::ios::binary).read(start, sizeof start);
    return std::memcmp(start, placeholder, sizeof placeholder) == 0;
}

/// Whether the input has a stated length that a short last packet falls
/// short of: standard input, and a file written from a pipe, have none.
bool hasStatedLength(const AVFormatContext &format, const std::string &path) {
    const bool seekable = format.pb != nullptr && (format.pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    return path != standard_input_path && seekable && !wavOfUnknownLength(path);
}

/// Why reading the container failed, seconds into the audio.
[[noreturn]] void throwReadError(int code, const std::string &path, double seconds, const LibraryLog &log) {
    if (path == standard_input_path && seconds == 0.0)
        throw DecodeError(DecodeError::Kind::open, "cannot be read from a pipe (" + libraryReason(log, code) +
                                                       "): its format needs to seek, give the file instead");
    throwCorrupt("unreadable " + formatSeconds(seconds) + " in: " + libraryReason(log, code));
}

/// Coders pad and prime in whole frames: a file may end this much short of
/// what its container announced without being cut.
constexpr double length_tolerance_seconds = 0.1;
constexpr double length_tolerance_share = 0.01;

}  // namespace

void decodeMono(const std::string &path, int rate_hz, const BlockConsumer &consume, const std::atomic<bool> &cancel) {
    silenceLibraries();
    LibraryLog log;
    FormatPtr format = openContainer(path, log);
    const AVCodec *codec = nullptr;
    AVStream &stream = bestAudioStream(*format, codec);
    // Refused before any decoding; a rate the header leaves open is checked
    // on the first decoded frame.
    if (stream.codecpar->sample_rate > 0) checkSampleRate(stream.codecpar->sample_rate);
    CodecPtr decoder = openDecoder(stream, *codec, log);

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    MonoStream mono(rate_hz, consume);
    bool first_packet = true;
    bool damaged_packet = false;  // the last packet read was cut short or damaged
    for (bool more = true; more;) {
        if (cancel.load(std::memory_order_relaxed)) throw Cancelled();
        const int read = av_read_frame(format.get(), packet.get());
        if (read < 0 && read != AVERROR_EOF) throwReadError(read, path, mono.seconds(), log);
        if (read >= 0 && packet->stream_index != stream.index) {
            av_packet_unref(packet.get());
            continue;
        }
        // A stream of unknown length ends in a short packet wherever it
        // stops; anywhere else a damaged packet means damage.
        if (damaged_packet && read >= 0) throwCorrupt("damaged " + formatSeconds(mono.seconds()) + " in");
        if (damaged_packet && hasStatedLength(*format, path))
            throwCorrupt("ends after " + formatSeconds(mono.seconds()) + ", short of its stated length");
        if (read >= 0) {
            damaged_packet = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
            if (first_packet && decoder->codec_id == AV_CODEC_ID_MP3 && !announcesSkip(*packet))
                mono.skipStart(unannounced_mp3_delay_samples);
            first_packet = false;
        }
        // At the end, an empty packet asks the decoder for what it holds back.
        const int sent = avcodec_send_packet(decoder.get(), read >= 0 ? packet.get() : nullptr);
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR_EOF && !damaged_packet)
            throwCorrupt("damaged " + formatSeconds(mono.seconds()) + " in: " + libraryReason(log, sent));
        more = drainDecoder(*decoder, *frame, mono, damaged_packet, log) && read >= 0;
    }
    if (mono.seconds() == 0.0) throwEmpty();
    if (const auto announced = announcedSeconds(*format, stream)) {
        const double tolerance = length_tolerance_seconds + *announced * length_tolerance_share;
        if (mono.seconds() + tolerance < *announced)
            throwCorrupt("ends after " + formatSeconds(mono.seconds()) + " of " + formatSeconds(*announced));
    }
    mono.finish();
}

bool holdsAudio(const std::string &path) {
    silenceLibraries();
    try {
        LibraryLog log;
        FormatPtr format = openContainer(path, log);
        const AVCodec *codec = nullptr;
        bestAudioStream(*format, codec);
        return true;
    } catch (const DecodeError &) {
        return false;
    }
}

}  // namespace beatcore
