// network_weights.h: the trained weights as built into the core, the values
// of beat_network.weights generated into C++ by cmake/network_weights.cmake.
// The generated source checks their count against the shapes below, so
// weights that do not fit fail the build, not an analysis.
//
// Weights file (written by train/model.py): the 8 bytes "BEATNET2", then
// every layer's weight and bias as little-endian float32 in PyTorch's layout
// and in the order of BeatNet.layers():
//   conv1   (16, 2, 3, 3), (16)     conv2 (16, 16, 3, 3), (16)
//   conv3   (32, 16, 1, 9), (32)    10 dilated layers (32, 32, 5), (32) each
//   output  (2, 32, 1), (2): the beat logit, then the downbeat logit.
#ifndef BEATCORE_NETWORK_WEIGHTS_H
#define BEATCORE_NETWORK_WEIGHTS_H

#include <cstddef>

#include "network_layers.h"

namespace beatcore {

inline constexpr size_t network_outputs = 2;  // the beat, then the downbeat

/// A layer's weights in PyTorch's layout, (outputs, inputs, positions),
/// then its bias.
struct LayerShape {
    size_t outputs, inputs, positions;
    constexpr size_t values() const { return outputs * (inputs * positions + 1); }
};
inline constexpr LayerShape conv1_shape{network_front_channels, network_input_planes, 9};
inline constexpr LayerShape conv2_shape{network_front_channels, network_front_channels, 9};
inline constexpr LayerShape conv3_shape{network_channels, network_front_channels, network_front_bands};
inline constexpr LayerShape dilated_shape{network_channels, network_channels, network_kernel};
inline constexpr LayerShape out_shape{network_outputs, network_channels, 1};

/// The layers in the order of BeatNet.layers() (train/model.py).
inline constexpr size_t network_weight_count = conv1_shape.values() + conv2_shape.values() + conv3_shape.values() +
                                               network_dilated_layers * dilated_shape.values() + out_shape.values();

/// network_weight_count values, from beat_network.weights.
extern const float trained_weights[];

}  // namespace beatcore

#endif
