// click_track.cpp: decoding again, mixing the clicks in, writing WAV with libavformat.
#include "click_track.h"

#include "decode.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

namespace beatcore {

// Makes a copy of a recording with a short decaying sine on each beat and a second pitch on the
// downbeats. The audio streams through in blocks: decodeMono hands over a block, addClicks mixes
// in whatever part of each click falls inside it, and WavWriter converts it to 16 bits and writes
// it. A running sample count ties the blocks to the beat times, so blocks must arrive in order and
// without gaps. The file is complete only after finish(), which runs once decoding has ended
// without an exception.
std::vector<float> clickSound(double rate_hz, double pitch_hz) {
    std::vector<float> click(static_cast<size_t>(std::lround(click_seconds * rate_hz)));
    for (size_t n = 0; n < click.size(); ++n) {
        const double t = static_cast<double>(n) / rate_hz;
        click[n] = static_cast<float>(static_cast<double>(click_level) * std::exp(-t / click_decay_seconds) *
                                      std::sin(2.0 * std::numbers::pi * pitch_hz * t));
    }
    return click;
}

// Beats must be in increasing order, for the binary search and the early break. A click crossing a
// block border is added in parts: at 1000 Hz, with a 200-sample click and a block of samples 1000
// to 1499, the search starts at 0.8 s. A beat at 0.9 s starts at sample 900, so its last 100
// samples land in block[0] to block[99], the rest having belonged to the block before. A beat at
// 1.5 s ends the loop.
void addClicks(std::span<float> block, size_t first_sample, double rate_hz, std::span<const double> beat_seconds,
               std::span<const float> click) {
    const size_t end_sample = first_sample + block.size();
    // The clicks that overlap the block start within one click's length before its end.
    const double earliest = (static_cast<double>(first_sample) - static_cast<double>(click.size())) / rate_hz;
    for (auto beat = std::lower_bound(beat_seconds.begin(), beat_seconds.end(), earliest); beat != beat_seconds.end();
         ++beat) {
        // Signed, so that a click starting before sample 0 keeps a negative position instead of
        // wrapping round.
        const auto start = static_cast<long long>(std::lround(*beat * rate_hz));
        if (start >= static_cast<long long>(end_sample)) break;
        for (size_t i = 0; i < click.size(); ++i) {
            const long long sample = start + static_cast<long long>(i);
            if (sample >= static_cast<long long>(first_sample) && sample < static_cast<long long>(end_sample))
                block[static_cast<size_t>(sample) - first_sample] += click[i];
        }
    }
}

namespace {

/// "reason" for a negative FFmpeg status.
std::string ffmpegReason(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// FFmpeg reports failure as a negative status; zero and above pass. The WriteError reaches C
// callers as BEATCORE_ERROR_WRITE.
void check(int status, const char *doing) {
    if (status < 0) throw WriteError(std::string("cannot ") + doing + " (" + ffmpegReason(status) + ")");
}

struct OutputCloser {
    void operator()(AVFormatContext *format) const {
        // Closed before the context that holds the pointer is freed. After finish() the pointer is
        // already null and this does nothing; otherwise it closes the file when an exception ends
        // the writing early.
        avio_closep(&format->pb);
        avformat_free_context(format);
    }
};
struct PacketFreer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

/// 16-bit mono PCM in a WAV file, block by block; the header's sizes are
/// filled in by finish().
class WavWriter {
public:
    WavWriter(const std::string &path, int rate_hz) {
        AVFormatContext *format = nullptr;
        check(avformat_alloc_output_context2(&format, nullptr, "wav", nullptr), "set up the WAV writer");
        // Owned from here on, so a throw further down the constructor still frees the context.
        format_.reset(format);
        AVStream *stream = avformat_new_stream(format, nullptr);
        if (stream == nullptr) throw std::bad_alloc();
        // One tick is one sample, which lets write() use its sample count as the timestamp.
        stream->time_base = {1, rate_hz};
        AVCodecParameters &codec = *stream->codecpar;
        codec.codec_type = AVMEDIA_TYPE_AUDIO;
        codec.codec_id = AV_CODEC_ID_PCM_S16LE;
        codec.sample_rate = rate_hz;
        codec.bits_per_coded_sample = 16;
        codec.block_align = sizeof(int16_t);
        av_channel_layout_default(&codec.ch_layout, 1);
        av_dict_set(&format->metadata, "comment", click_track_comment, 0);
        // "file:" so that no part of the path is read as a protocol ("a:b.wav").
        check(avio_open(&format->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE), "create the file");
        AVDictionary *options = nullptr;
        av_dict_set(&options, "rf64", "auto", 0);  // beyond 4 GB a WAV header cannot hold the size
        const int status = avformat_write_header(format, &options);
        // Freed before the status is checked, as check may throw and the dictionary has no owner
        // to free it.
        av_dict_free(&options);
        check(status, "write the WAV header");
        packet_.reset(av_packet_alloc());
        if (!packet_) throw std::bad_alloc();
    }

    void write(std::span<const float> samples) {
        // PCM_S16LE: the samples' bytes as they lie in memory.
        static_assert(std::endian::native == std::endian::little);
        AVPacket *packet = packet_.get();
        check(av_new_packet(packet, static_cast<int>(samples.size() * sizeof(int16_t))), "write the audio");
        auto *pcm = reinterpret_cast<int16_t *>(packet->data);
        // Music and clicks together can exceed full scale, and without the clamp the 16-bit value
        // could wrap into a loud crack. For example 0.5 becomes 16384 (16383.5 rounded away from
        // zero), and 1.7 becomes 32767.
        for (size_t n = 0; n < samples.size(); ++n)
            pcm[n] = static_cast<int16_t>(std::lround(std::clamp(samples[n], -1.0f, 1.0f) * 32767.0f));
        packet->pts = packet->dts = written_;
        packet->duration = static_cast<int64_t>(samples.size());
        written_ += packet->duration;
        const int status = av_write_frame(format_.get(), packet);
        // av_write_frame leaves the packet with the caller, so its buffer is released here, ready
        // for the next block, before check can throw.
        av_packet_unref(packet);
        check(status, "write the audio");
    }

    /// Writes the header's sizes and closes the file: every write error shows by now.
    void finish() {
        check(av_write_trailer(format_.get()), "finish the file");
        // Closing flushes what is still buffered, so a full disk may show only now. The closer
        // would discard that status.
        check(avio_closep(&format_->pb), "close the file");
    }

private:
    std::unique_ptr<AVFormatContext, OutputCloser> format_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    int64_t written_ = 0;
};

}  // namespace

void writeClickTrack(const std::string &audio_path, std::span<const double> beat_seconds,
                     std::span<const double> downbeat_seconds, const std::string &out_path,
                     const std::atomic<bool> &cancel) {
    const int rate_hz = static_cast<int>(full_rate_hz);
    const std::vector<float> click = clickSound(full_rate_hz);
    const std::vector<float> downbeat_click = clickSound(full_rate_hz, downbeat_click_hz);
    // Opened before decoding, so a path that cannot be written fails before the long part of the
    // work.
    WavWriter writer(out_path, rate_hz);
    std::vector<float> mix;
    size_t samples = 0;
    decodeMono(
        audio_path, rate_hz,
        [&](std::span<const float> block) {
            mix.resize(block.size());
            // The music alone is scaled, before the clicks go in, so they keep their own level.
            std::transform(block.begin(), block.end(), mix.begin(), [](float s) { return click_music_level * s; });
            addClicks(mix, samples, full_rate_hz, beat_seconds, click);
            // A time present in both lists gets both clicks, added together.
            addClicks(mix, samples, full_rate_hz, downbeat_seconds, downbeat_click);
            writer.write(mix);
            // Advanced only after both calls to addClicks, which need the position of this block's
            // first sample.
            samples += block.size();
        },
        cancel);
    writer.finish();
}

}  // namespace beatcore
