#include "resample.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace beatcore {
namespace {

int check(int result) {
    if (result < 0) {
        char reason[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, reason, sizeof reason);
        throw std::runtime_error(std::string("resampling failed (") + reason + ")");
    }
    return result;
}

}  // namespace

void StreamResampler::SwrFree::operator()(SwrContext *context) const { swr_free(&context); }

StreamResampler::StreamResampler(int input_rate_hz, int output_rate_hz, Consumer consume)
    : consume_(std::move(consume)) {
    if (input_rate_hz == output_rate_hz) return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext *context = nullptr;
    // One channel lies alike packed or planar; as planar floats, the
    // resampler's own format, it is read and written where it lies instead
    // of copied in and out.
    check(swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLTP, output_rate_hz, &mono, AV_SAMPLE_FMT_FLTP,
                              input_rate_hz, 0, nullptr));
    context_.reset(context);
    check(swr_init(context_.get()));
    // Upsampling by a large factor (a file at a few Hz) would otherwise turn
    // one input block into millions of samples.
    ratio_ = static_cast<double>(output_rate_hz) / input_rate_hz;
    largest_input_ = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(largest_output) / ratio_));
}

StreamResampler::~StreamResampler() = default;
StreamResampler::StreamResampler(StreamResampler &&) noexcept = default;
StreamResampler &StreamResampler::operator=(StreamResampler &&) noexcept = default;

size_t StreamResampler::convert(const float *input, size_t count) {
    output_.resize(static_cast<size_t>(check(swr_get_out_samples(context_.get(), static_cast<int>(count)))));
    auto *output = reinterpret_cast<uint8_t *>(output_.data());
    const auto *source = reinterpret_cast<const uint8_t *>(input);
    auto produced = static_cast<size_t>(check(swr_convert(context_.get(), &output, static_cast<int>(output_.size()),
                                                          input != nullptr ? &source : nullptr,
                                                          static_cast<int>(count))));
    input_count_ += count;
    if (input == nullptr) {
        // The filter's tail would add silence beyond the input's own length.
        const auto whole = static_cast<size_t>(std::llround(static_cast<double>(input_count_) * ratio_));
        produced = std::min(produced, whole > output_count_ ? whole - output_count_ : 0);
    }
    output_count_ += produced;
    if (produced > 0) consume_(std::span<const float>(output_.data(), produced));
    return produced;
}

void StreamResampler::push(std::span<const float> block) {
    if (!context_) {
        consume_(block);
        return;
    }
    for (size_t start = 0; start < block.size(); start += largest_input_)
        convert(block.data() + start, std::min(largest_input_, block.size() - start));
}

void StreamResampler::finish() {
    if (!context_) return;
    while (convert(nullptr, 0) > 0) {
    }
}

}  // namespace beatcore
