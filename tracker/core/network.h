// network.h: the learned beat activation, a small convolutional network over
// the band spectrogram (spectrogram.h), computed with Eigen's packet operations.
//
// Network: two 3x3 convolutions over (time, band) with 16 channels, each
// followed by max-pooling by 3 over bands (81 -> 27 -> 9); a convolution
// across the 9 remaining bands to 32 channels; 10 residual convolutions over
// time (kernel 5, dilations 1, 2, 4, ..., 512: about 20 s of context each
// way); a sigmoid per frame for the beat and one for the downbeat. ELU
// after every convolution but the last. Input planes: the spectrogram and
// its positive rise from the previous frame. Trained by train/train.py;
// weights built into the core from beat_network.weights.
#ifndef BEATCORE_NETWORK_H
#define BEATCORE_NETWORK_H

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "sample_worker.h"

namespace beatcore {

/// Frames each side that one output of the dilated convolutions sees:
/// 2 x (1 + 2 + ... + 512).
inline constexpr size_t dilated_context_frames = 2 * 1023;
/// Frames of output per pass of the dilated convolutions (5 minutes): longer
/// files go in overlapping chunks of this many frames plus the context each
/// side, so memory stays bounded (about 10 MB) whatever the length. (The 3x3 convolutions run
/// once per frame, in blocks of front_block_frames.)
inline constexpr size_t network_chunk_frames = 30000;
inline constexpr size_t front_block_frames = 512;
/// The network's layers are shared among at most this many threads (never
/// more than the CPUs the process may use).
inline constexpr size_t network_threads = 4;

struct NetworkWeights;
struct NetworkLayers;

/// The weights built into the core (network_weights.h); laid out once.
const NetworkWeights &builtInWeights();

/// The layers' arithmetic compiled for the fastest instruction set this CPU
/// runs (network_layers.h).
const NetworkLayers &fastestNetworkLayers();

/// The network's outputs, one value in 0..1 per frame each.
struct NetworkActivations {
    std::vector<float> beat;
    std::vector<float> downbeat;
};

/// Turns the network's input, frame by frame (the spectrogram's
/// BandLevels up to spectrogram_highest_band_hz), into the
/// beat and downbeat activations. With more than one thread, push() hands
/// the frames in batches to a worker thread for the convolutions over
/// frequency and returns, so that the spectrogram goes on beside them; the
/// rest runs in finish(), on all threads.
class NetworkActivation {
public:
    /// chunk_frames: frames of output per pass of the dilated convolutions.
    explicit NetworkActivation(size_t chunk_frames = network_chunk_frames,
                               const NetworkWeights &weights = builtInWeights(),
                               const NetworkLayers &layers = fastestNetworkLayers());
    ~NetworkActivation();
    NetworkActivation(const NetworkActivation &) = delete;
    NetworkActivation &operator=(const NetworkActivation &) = delete;

    /// Adds the next frame's network_bands levels.
    void push(std::span<const float> bands);
    /// Ends the input and returns the activations, one value per frame pushed.
    NetworkActivations finish();

private:
    struct State;
    void passSpectraOn();

    std::unique_ptr<State> state_;
    std::vector<float> spectra_batch_;  // spectrogram frames not yet passed on to the front
    SampleWorker front_worker_;         // the front, fed with spectra
};

/// The whole network activation of a sample array at full_rate_hz (tests and tools).
NetworkActivations computeNetworkActivation(std::span<const float> samples,
                                            const NetworkWeights &weights = builtInWeights());

}  // namespace beatcore

#endif
