// resample.h: streaming sample-rate conversion of mono blocks with libsoxr.
#ifndef BEATCORE_RESAMPLE_H
#define BEATCORE_RESAMPLE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <soxr.h>

namespace beatcore {

/// Converts consecutive mono blocks from one rate to another and hands the
/// output to a consumer as it comes, time-aligned with the input (libsoxr
/// removes its filter delay). Equal rates pass the blocks through untouched.
/// Throws std::runtime_error when libsoxr fails.
class StreamResampler {
public:
    using Consumer = std::function<void(std::span<const float>)>;

    /// largest_block: the most samples push will be given at once.
    StreamResampler(double input_rate_hz, double output_rate_hz, size_t largest_block, Consumer consume);
    void push(std::span<const float> block);
    /// Drains the filter's delay line at the end of the input.
    void finish();

private:
    struct SoxrDeleter {
        void operator()(soxr_t resampler) const { soxr_delete(resampler); }
    };
    Consumer consume_;
    std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> resampler_;
    std::vector<float> output_;
};

}  // namespace beatcore

#endif
