// cpu_features.h: what the CPU running the core can do, for the parts built
// a second time for AVX2 and picked at run time (the network's layers, the
// spectrogram's passes, the Viterbi's source search, the whole-factor
// upsampling). Defined in a portable file: nothing here runs AVX2 itself.
#ifndef BEATCORE_CPU_FEATURES_H
#define BEATCORE_CPU_FEATURES_H

namespace beatcore {

/// Whether this CPU runs AVX2.
bool cpuHasAvx2();
/// Whether this CPU runs AVX2 and fused multiply-adds.
bool cpuHasAvx2AndFma();

}  // namespace beatcore

#endif
