// The spectrogram's passes: the AVX2 build gives the portable one's floats
// bit for bit (no fused multiply-add, the same order of terms), at both
// rates' lengths, so that the activation is the same on every CPU.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "spectrum_passes.h"

namespace beatcore {
namespace {

std::vector<float> randomFloats(size_t count, std::mt19937 &random) {
    std::normal_distribution<float> value(0.0f, 30.0f);
    std::vector<float> values(count);
    for (float &v : values) v = value(random);
    return values;
}

TEST(SpectrumPasses, Avx2GivesThePortableFloats) {
#if defined(__x86_64__) || defined(_M_X64)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
    std::mt19937 random(7);
    // Full rate: bins up to the highest band; half rate: to its Nyquist frequency; and a short odd count.
    for (const auto &[length, bins] : {std::pair<size_t, size_t>{2048, 791}, {1024, 513}, {16, 5}}) {
        const size_t half = length / 2;
        const std::vector<float> samples = randomFloats(length, random), window = randomFloats(length, random);
        std::vector<float> z = randomFloats(2 * (half + 1), random);
        z[2 * half] = z[0], z[2 * half + 1] = z[1];
        const std::vector<float> twiddle_re = randomFloats(bins, random), twiddle_im = randomFloats(bins, random);
        std::vector<float> windowed[2], squares[2];
        const SpectrumPasses *passes[2] = {&portable::spectrum_passes, &avx2::spectrum_passes};
        for (size_t p = 0; p < 2; ++p) {
            windowed[p].resize(length);
            squares[p].resize(bins);
            passes[p]->window(samples.data(), window.data(), windowed[p].data(), length);
            passes[p]->unpackSquares(z.data(), half, twiddle_re.data(), twiddle_im.data(), squares[p].data(), bins);
        }
        for (size_t n = 0; n < length; ++n) ASSERT_EQ(windowed[0][n], windowed[1][n]) << length << " samples, " << n;
        for (size_t k = 0; k < bins; ++k) ASSERT_EQ(squares[0][k], squares[1][k]) << length << " samples, bin " << k;
    }
#else
    GTEST_SKIP() << "no AVX2 build off x86-64";
#endif
}

}  // namespace
}  // namespace beatcore
