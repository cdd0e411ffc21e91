#include "resample.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace beatcore {
namespace {

/// Room for libsoxr's rounding beyond the exact output length of a block.
constexpr size_t output_slack_samples = 64;

void check(soxr_error_t error) {
    if (error != nullptr) throw std::runtime_error(std::string("resampling failed (") + error + ")");
}

}  // namespace

StreamResampler::StreamResampler(double input_rate_hz, double output_rate_hz, size_t largest_block, Consumer consume)
    : consume_(std::move(consume)) {
    if (input_rate_hz == output_rate_hz) return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    resampler_.reset(soxr_create(input_rate_hz, output_rate_hz, 1, &error, &io, &quality, nullptr));
    check(error);
    if (!resampler_) throw std::runtime_error("resampling failed (no resampler)");
    const double ratio = output_rate_hz / input_rate_hz;
    output_.resize(static_cast<size_t>(std::ceil(static_cast<double>(largest_block) * ratio)) + output_slack_samples);
}

void StreamResampler::push(std::span<const float> block) {
    if (!resampler_) {
        consume_(block);
        return;
    }
    while (!block.empty()) {
        size_t used = 0;
        size_t produced = 0;
        check(soxr_process(resampler_.get(), block.data(), block.size(), &used, output_.data(), output_.size(),
                           &produced));
        block = block.subspan(used);
        if (produced > 0) consume_(std::span<const float>(output_.data(), produced));
    }
}

void StreamResampler::finish() {
    if (!resampler_) return;
    for (;;) {
        size_t produced = 0;
        check(soxr_process(resampler_.get(), nullptr, 0, nullptr, output_.data(), output_.size(), &produced));
        if (produced == 0) return;
        consume_(std::span<const float>(output_.data(), produced));
    }
}

}  // namespace beatcore
