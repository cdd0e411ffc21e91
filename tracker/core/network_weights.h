// network_weights.h: beat_network.weights as built into the core (generated
// from that file by tracker/CMakeLists.txt).
#ifndef BEATCORE_NETWORK_WEIGHTS_H
#define BEATCORE_NETWORK_WEIGHTS_H

#include <cstddef>

namespace beatcore {

extern const unsigned char beat_network_weights[];
extern const size_t beat_network_weights_size;

}  // namespace beatcore

#endif
