// resample.h: streaming sample-rate conversion of mono blocks with libswresample.
#ifndef BEATCORE_RESAMPLE_H
#define BEATCORE_RESAMPLE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct SwrContext;

namespace beatcore {

/// Converts consecutive mono blocks from one rate to another and hands the
/// output to a consumer as it comes, time-aligned with the input, in blocks
/// of about largest_output samples whatever the ratio (a single input
/// sample, when upsampling by more, and the filter's first fill make more).
/// Equal rates pass the blocks through untouched. Throws std::runtime_error
/// when libswresample fails.
///
/// Upsampling by a whole factor (22.05 kHz to 44.1 kHz) gives the same
/// floats faster: libswresample's filter runs, summed as its kernel sums
/// it, eight output samples at once (whole_factor_kernel.h), where a probe
/// on this CPU shows both agree; libswresample itself still converts the
/// first and last samples, where it reflects the signal.
class StreamResampler {
public:
    using Consumer = std::function<void(std::span<const float>)>;

    /// whole_factor_kernel false: libswresample alone, whatever the ratio.
    StreamResampler(int input_rate_hz, int output_rate_hz, Consumer consume, bool whole_factor_kernel = true);
    ~StreamResampler();
    StreamResampler(StreamResampler &&) noexcept;
    StreamResampler &operator=(StreamResampler &&) noexcept;

    void push(std::span<const float> block);
    /// Drains the filter's delay line at the end of the input.
    void finish();

    /// Whether the whole-factor kernel converts the middle of the input.
    bool usesWholeFactorKernel() const { return whole_factor_ != nullptr; }

    static constexpr size_t largest_output = 8192;

private:
    struct SwrFree {
        void operator()(SwrContext *context) const;
    };
    struct WholeFactor;
    /// Converts count samples (nullptr: drains); returns how many came out.
    size_t convert(const float *input, size_t count);

    Consumer consume_;
    std::unique_ptr<SwrContext, SwrFree> context_;
    std::unique_ptr<WholeFactor> whole_factor_;
    size_t largest_input_ = 0;  // input samples per call that give at most largest_output
    double ratio_ = 1.0;        // output rate / input rate
    size_t input_count_ = 0;
    size_t output_count_ = 0;
    std::vector<float> output_;
};

}  // namespace beatcore

#endif
