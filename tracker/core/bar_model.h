// bar_model.h: each beat's position in its bar, and the bar's length.
//
// Method: a hidden Markov model over the beats of one section, decoded with
// the beats it counts: the tempo model has fixed where the beats are (tempo
// changes only at beat boundaries), and this model's state is (beats per bar
// m, position b in the bar, 0 = the downbeat). Each beat moves b on by one;
// after the bar's last beat a bar of the same length begins, or, rarely, one
// of another allowed length, so the meter changes only at bar boundaries.
// The observation is each beat's downbeat probability p: its likelihood is p
// on a downbeat and 1 - p on any other beat. Viterbi decoding in the log
// domain. The probability comes from what marks a bar in the audio itself
// (downbeatEvidence): the harmony and the bass changing on the one, and the
// bass accented there; where the beat network ran, its downbeat activation
// joins in (combinedDownbeatProbability).
#ifndef BEATCORE_BAR_MODEL_H
#define BEATCORE_BAR_MODEL_H

#include <cstddef>
#include <span>
#include <vector>

namespace beatcore {

/// Probability that a bar is followed by one of another length: a song may
/// change meter, but seldom; evidence of several bars overcomes it.
inline constexpr double meter_change_probability = 1e-4;
/// Downbeat probabilities are clamped to [floor, 1 - floor], so that one
/// beat's evidence never rules a bar out.
inline constexpr float downbeat_probability_floor = 0.02f;

/// A beat's place in its bar.
struct BarPosition {
    unsigned beat_in_bar;    ///< 1 = the downbeat
    unsigned beats_per_bar;  ///< the length of the bar it is in

    bool operator==(const BarPosition &) const = default;
};

/// The most probable positions of consecutive beats, one per downbeat
/// probability, in bars of the given lengths (within the limits of
/// beat_core.h, as the options are checked: options.h).
std::vector<BarPosition> decodeBars(std::span<const float> downbeat_probability,
                                    std::span<const unsigned> beats_per_bar);

/// What tells bars apart in the audio where no network hears downbeats,
/// per activation frame: the harmony (the compressed bands' level summed
/// per pitch class), the bass bands' levels, and the bass onsets.
struct BarFeatures {
    static constexpr size_t pitch_classes = 12;
    size_t bass_bands = 0;
    std::vector<float> harmony;      ///< pitch_classes values per frame
    std::vector<float> bass;         ///< bass_bands values per frame
    std::vector<float> bass_onsets;  ///< one value per frame, 0..1

    size_t frames() const { return bass_onsets.size(); }
};

/// Weights of the evidence that a beat is a downbeat, each scored against
/// the section's other beats (0 at their median, 1 at their top tenth): how much the harmony and the bass change from
/// the previous beat to this one, and the bass onset on it.
inline constexpr float harmony_change_weight = 1.0f;
inline constexpr float bass_change_weight = 0.5f;
inline constexpr float bass_accent_weight = 0.5f;
inline constexpr size_t change_context_beats = 2;
/// The bass onset on a beat is the strongest within this many frames of it.
inline constexpr size_t accent_radius_frames = 2;
/// The weighted sum z becomes a probability 1 / (1 + exp(-(slope * z - offset))):
/// a beat as unremarkable as the median one reads as exp(-offset) odds.
inline constexpr float evidence_slope = 1.5f;
inline constexpr float evidence_offset = 1.0f;

/// The downbeat probability of each beat of a section (beat_frames: frames
/// from the file's start, increasing) from the audio's bar features.
std::vector<float> downbeatEvidence(const BarFeatures &features, std::span<const size_t> beat_frames);

/// The downbeat probability of each beat from a downbeat activation: its
/// strongest value within radius frames of the beat.
std::vector<float> downbeatActivationAt(std::span<const float> downbeat, std::span<const size_t> beat_frames,
                                        size_t radius);

/// How much the network's downbeat activation counts beside the audio's
/// evidence, as the power its odds are raised to. Alone it hears the one
/// better in band music but takes 2/4 for 4/4; beside the evidence it
/// weighs a little less than the evidence does, which is more often right
/// on the sung and the rendered songs (the weights compared:
/// train/EXPERIMENTS.md).
inline constexpr double network_downbeat_weight = 0.6;

/// Two independent witnesses of each beat's being a downbeat, the audio's
/// evidence and the network's activation at the beat: their odds multiply,
/// the network's raised to network_downbeat_weight.
std::vector<float> combinedDownbeatProbability(std::span<const float> evidence, std::span<const float> heard);

}  // namespace beatcore

#endif
