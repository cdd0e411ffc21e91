// source_search_avx2.cpp: source_search.cpp compiled for AVX2, without FMA
// (nothing here multiplies; tempo_model.cpp runs it only where the CPU has
// AVX2). Eigen's namespace is renamed so that none of its templates
// compiled here can stand in for the portable ones: the linker keeps one
// copy of each same-named inline function.
#define Eigen EigenAvx2
#define BEATCORE_SEARCH_NAMESPACE avx2
#define BEATCORE_SEARCH_AVX2 1
#include "source_search.cpp"
