#include "resample.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "cpu_features.h"
#include "whole_factor_kernel.h"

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

/// All of `input` through libswresample alone, drained: what a
/// StreamResampler without the whole-factor kernel hands out for it.
std::vector<float> convertAlone(int input_rate_hz, int output_rate_hz, std::span<const float> input) {
    std::vector<float> output;
    StreamResampler alone(
        input_rate_hz, output_rate_hz,
        [&](std::span<const float> block) { output.insert(output.end(), block.begin(), block.end()); }, false);
    alone.push(input);
    alone.finish();
    return output;
}

/// libswresample's filter for a whole factor, as the kernel takes it: input
/// sample k's outputs k * phases + p read the input from k - lead on.
struct WholeFactorFilter {
    WholeFactorKernel kernel;
    size_t phases, taps;
    long long lead;
    std::vector<float> filters;  // phases x taps
};

constexpr size_t probe_samples = 512;
/// Factors beyond this (a file at a few Hz) stay with libswresample, which
/// needs no probe as long as the factor.
constexpr int largest_whole_factor = 8;

/// Deterministic samples in [-1, 1) for the probe.
std::vector<float> probeSignal() {
    std::vector<float> samples(probe_samples);
    unsigned state = 12345;
    for (float &sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    return samples;
}

/// Whether the kernel with `filter` gives exactly libswresample's output
/// (`expected`, for `input`) wherever its reads stay a filter's length
/// inside the input.
bool agrees(const WholeFactorFilter &filter, std::span<const float> input, std::span<const float> expected) {
    const auto taps = static_cast<long long>(filter.taps);
    const long long first = std::max(0LL, filter.lead) + taps;
    const long long end = static_cast<long long>(input.size()) - 2 * taps + std::min(0LL, filter.lead);
    if (end <= first) return false;
    std::vector<float> output(static_cast<size_t>(end - first) * filter.phases);
    filter.kernel(input.data() + (first - filter.lead), static_cast<size_t>(end - first), filter.filters.data(),
                  filter.phases, filter.taps, output.data());
    return std::memcmp(output.data(), expected.data() + first * static_cast<long long>(filter.phases),
                       output.size() * sizeof(float)) == 0;
}

/// The filter read from libswresample's response to an impulse, if the
/// kernel then reproduces its output for a probe bit for bit.
std::optional<WholeFactorFilter> probeFilter(int input_rate_hz, int output_rate_hz, WholeFactorKernel kernel) {
    const auto phases = static_cast<size_t>(output_rate_hz / input_rate_hz);
    constexpr long long impulse_at = probe_samples / 2;
    std::vector<float> impulse(probe_samples, 0.0f);
    impulse[impulse_at] = 1.0f;
    const std::vector<float> response = convertAlone(input_rate_hz, output_rate_hz, impulse);
    if (response.size() != probe_samples * phases) return std::nullopt;
    const auto nonzero = [](float value) { return value != 0.0f; };
    const auto first = std::find_if(response.begin(), response.end(), nonzero);
    if (first == response.end()) return std::nullopt;
    const auto last = std::find_if(response.rbegin(), response.rend(), nonzero).base() - 1;
    const auto first_sample = static_cast<long long>(first - response.begin()) / static_cast<long long>(phases);
    const auto last_sample = static_cast<long long>(last - response.begin()) / static_cast<long long>(phases);
    const std::vector<float> probe = probeSignal();
    const std::vector<float> expected = convertAlone(input_rate_hz, output_rate_hz, probe);
    const auto span = static_cast<size_t>(last_sample - first_sample + 1);
    for (size_t taps = (span + 7) / 8 * 8; taps <= (span + 7) / 8 * 8 + 8; taps += 8)
        for (long long lead = last_sample - impulse_at - 8; lead <= last_sample - impulse_at + 8; ++lead) {
            WholeFactorFilter filter{kernel, phases, taps, lead, std::vector<float>(phases * taps, 0.0f)};
            // Output k * phases + p weighs input k - lead + i by filters[p][i].
            for (size_t p = 0; p < phases; ++p)
                for (size_t i = 0; i < taps; ++i) {
                    const long long k = impulse_at + lead - static_cast<long long>(i);
                    if (k >= 0 && k < static_cast<long long>(probe_samples))
                        filter.filters[p * taps + i] = response[static_cast<size_t>(k) * phases + p];
                }
            if (agrees(filter, probe, expected)) return filter;
        }
    return std::nullopt;
}

/// probeFilter, once a process for each pair of rates.
std::optional<WholeFactorFilter> wholeFactorFilter(int input_rate_hz, int output_rate_hz) {
    const WholeFactorKernel kernel = wholeFactorKernel();
    if (kernel == nullptr || output_rate_hz % input_rate_hz != 0 || output_rate_hz / input_rate_hz < 2 ||
        output_rate_hz / input_rate_hz > largest_whole_factor)
        return std::nullopt;
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::optional<WholeFactorFilter>> filters;
    const std::lock_guard lock(mutex);
    const auto key = std::make_pair(input_rate_hz, output_rate_hz);
    auto found = filters.find(key);
    if (found == filters.end()) found = filters.emplace(key, probeFilter(input_rate_hz, output_rate_hz, kernel)).first;
    return found->second;
}

}  // namespace

WholeFactorKernel wholeFactorKernel() {
#if BEATCORE_AVX2_LAYERS
    if (cpuHasAvx2AndFma()) return avx2::upsampleWholeFactor;
#endif
    return nullptr;
}

/// The whole-factor path: libswresample converts the first head_samples
/// on their own and, at the end, the samples from a filter's length before
/// the first not yet converted; the kernel everything between.
struct StreamResampler::WholeFactor {
    static constexpr long long head_samples = static_cast<long long>(probe_samples);

    WholeFactor(int input_rate, int output_rate, WholeFactorFilter whole_factor_filter)
        : input_rate_hz(input_rate), output_rate_hz(output_rate), filter(std::move(whole_factor_filter)) {}

    int input_rate_hz, output_rate_hz;
    WholeFactorFilter filter;
    std::vector<float> samples;  // the input from sample `origin` on
    long long origin = 0;
    long long received = 0;
    long long next = 0;  // the first input sample whose outputs are not handed out yet
    bool started = false;
    bool finished = false;
    std::vector<float> output;

    long long taps() const { return static_cast<long long>(filter.taps); }

    /// Outputs [from, end) of `converted`, whose output 0 is input sample
    /// `converted_from`'s first.
    void handOut(const std::vector<float> &converted, long long converted_from, long long from_sample,
                 const Consumer &consume) const {
        const auto phases = static_cast<long long>(filter.phases);
        const auto begin = static_cast<size_t>((from_sample - converted_from) * phases);
        for (size_t at = begin; at < converted.size(); at += largest_output)
            consume(std::span<const float>(converted).subspan(at, std::min(largest_output, converted.size() - at)));
    }

    void push(std::span<const float> block, const Consumer &consume) {
        samples.insert(samples.end(), block.begin(), block.end());
        received += static_cast<long long>(block.size());
        if (!started) {
            if (received < head_samples) return;
            // The head's outputs whose filter reads stay a filter's length
            // inside it: libswresample reflects the signal at either end.
            std::vector<float> head =
                convertAlone(input_rate_hz, output_rate_hz, std::span<const float>(samples).first(head_samples));
            next = head_samples - 2 * taps() + filter.lead;
            head.resize(static_cast<size_t>(next) * filter.phases);
            handOut(head, 0, 0, consume);
            started = true;
        }
        // Every output whose filter reads lie in the input so far.
        const long long end = received - taps() + filter.lead + 1;
        const auto chunk = static_cast<long long>(largest_output / filter.phases);
        for (; next < end; next += std::min(chunk, end - next)) {
            const auto count = static_cast<size_t>(std::min(chunk, end - next));
            output.resize(count * filter.phases);
            filter.kernel(samples.data() + (next - filter.lead - origin), count, filter.filters.data(), filter.phases,
                          filter.taps, output.data());
            consume(output);
        }
        // Kept: a filter's length before the next outputs' reads, where
        // finish() starts libswresample again.
        const long long keep_from = std::max(origin, next - filter.lead - taps());
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keep_from - origin));
        origin = keep_from;
    }

    void finish(const Consumer &consume) {
        if (finished) return;
        finished = true;
        const std::vector<float> tail = convertAlone(input_rate_hz, output_rate_hz, samples);
        handOut(tail, origin, started ? next : 0, consume);
    }
};

void StreamResampler::SwrFree::operator()(SwrContext *context) const { swr_free(&context); }

StreamResampler::StreamResampler(int input_rate_hz, int output_rate_hz, Consumer consume, bool whole_factor_kernel)
    : consume_(std::move(consume)) {
    if (input_rate_hz == output_rate_hz) return;
    if (whole_factor_kernel && input_rate_hz > 0) {
        if (std::optional<WholeFactorFilter> filter = wholeFactorFilter(input_rate_hz, output_rate_hz)) {
            whole_factor_ = std::make_unique<WholeFactor>(input_rate_hz, output_rate_hz, std::move(*filter));
            return;
        }
    }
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
    if (whole_factor_) return whole_factor_->push(block, consume_);
    if (!context_) {
        consume_(block);
        return;
    }
    for (size_t start = 0; start < block.size(); start += largest_input_)
        convert(block.data() + start, std::min(largest_input_, block.size() - start));
}

void StreamResampler::finish() {
    if (whole_factor_) return whole_factor_->finish(consume_);
    if (!context_) return;
    while (convert(nullptr, 0) > 0) {
    }
}

}  // namespace beatcore
