// network_layers_avx2.cpp: network_layers.cpp compiled for AVX2 with FMA
// (this file alone gets those instructions; network.cpp runs it only where
// the CPU has both, runnableNetworkLayers). Eigen's namespace is renamed so
// that none of its templates compiled here can stand in for the portable
// ones: the linker keeps one copy of each same-named inline function.
#define Eigen EigenAvx2
#define BEATCORE_LAYERS_NAMESPACE avx2
#include "network_layers.cpp"
