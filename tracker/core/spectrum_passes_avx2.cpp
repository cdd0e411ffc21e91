// spectrum_passes_avx2.cpp: spectrum_passes.cpp compiled for AVX2, without
// FMA (a fused multiply-add would round differently from the portable
// passes); spectrogram.cpp runs it only where the CPU has AVX2.
#define BEATCORE_SPECTRUM_NAMESPACE avx2
#define BEATCORE_SPECTRUM_AVX2 1
#include "spectrum_passes.cpp"
