// beats.h: from the activation to beat times, over the sounding parts only.
#ifndef BEATCORE_BEATS_H
#define BEATCORE_BEATS_H

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "bar_model.h"
#include "tempo_model.h"

namespace beatcore {

/// Activation above which a frame counts as sounding (an onset, not
/// silence, a held tone or faint noise).
inline constexpr float sounding_threshold = 0.05f;
/// Stretches without a sounding frame at least this long split the music
/// into sections decoded separately, so that no beats fall inside them.
inline constexpr double silent_gap_seconds = 1.5;
/// Sections shorter than this (a lone onset, a click) get no beats; a
/// one-bar loop (2 s at 120 BPM, whose last onset sounds at 1.5 s) is
/// longer.
inline constexpr double shortest_section_seconds = 1.0;
/// Mean activation on a section's beats, relative to the section's median
/// activation, below which the section has no detectable beat: steady noise
/// flickers evenly, scaled to its own peaks as music is, while music peaks
/// on its beats; the threshold sits between the two.
inline constexpr float min_beat_salience = 4.7f;
/// A beat moves to the activation's strongest frame at most this far away.
inline constexpr size_t beat_refine_radius_frames = 3;
/// An onset peak within a frame of a beat reaching this share of the file's
/// onset peak level is a clear attack, and times the beat between frames:
/// clicks and drums to the millisecond, where the network's smoother peaks
/// land a few ms either side.
inline constexpr float clear_onset_level = 0.6f;

/// A beat level at which every other beat is much weaker is a subdivision of
/// the beat listeners tap (eighths between the quarter notes): the weaker
/// beats' median activation is below this share of the stronger beats'...
inline constexpr float subdivision_strength_ratio = 0.45f;
/// ...in the beat network's activation, which peaks on eighths too but less
/// on the weaker ones, below this share: the largest at which a generated
/// 180 BPM drum kit keeps every beat.
inline constexpr float network_subdivision_strength_ratio = 0.55f;
/// ...and the same one of the two alternating phases is the stronger in at
/// least this share of the beat pairs.
inline constexpr float subdivision_consistency = 0.7f;
/// Fewest beats from which alternation can be judged.
inline constexpr size_t subdivision_min_beats = 8;

/// A section's first and last beats are those whose onset activation (its
/// peak near the beat) reaches this share of the music's level on its
/// beats (music_level_beats): noise or a faint intro before the music (or
/// a tail after it) holds a section open without holding its beats...
inline constexpr float edge_beat_share = 0.2f;
/// ...and that begin (or end) a run of this many whose median reaches it
/// too: a click or a crackle in the noise may peak as high as the music.
inline constexpr size_t edge_run_beats = 8;
/// With the network, the first and last beats must also reach this share
/// of the music's level in its activation: it guesses beats on into noise
/// next to music, at a fraction of its confidence on the music's (its
/// peaks, as the beats sit on them)...
inline constexpr float edge_beat_activation_share = 0.4f;
/// ...each on its own: its guesses in noise stay faint, while runs of its
/// beats on real music's quiet ends can be as faint (a run of 8 there cut
/// the soft close of a real classical recording).
inline constexpr size_t network_edge_run_beats = 1;
/// The music's level is the highest median over this many consecutive
/// beats: that of the music however long the noise around it (whose
/// guessed beats would make the median of all beats the noise's), as long
/// as the music holds more than half this many beats. A long window keeps
/// the level near the median on music alone, so that the music's own
/// quieter beats at its ends are not trimmed.
inline constexpr size_t music_level_beats = 32;

/// With the network, the beats are decoded over the whole tempo range,
/// then again within this factor either side of the median tempo of those
/// beats (the sections whose path left it), so that the tempo bends with
/// the music (rubato, a ramp) but keeps the song's metrical level instead
/// of moving to its half or double part way. Below the square root of 2,
/// every tempo it allows is nearer the song's than that tempo's half or
/// double.
inline constexpr double song_level_ratio = 1.4;
/// Fewest beat intervals the song's tempo is taken from; the first
/// decoding stands below it.
inline constexpr size_t song_level_min_intervals = 4;

/// A steady section, whose beats at the song's level keep within
/// steady_interval_tolerance of their median interval (steady_share of
/// them at least), is decoded once more at steady_transition_lambda within
/// steady_tempo_ratio of its own tempo: stiff enough to keep one phase
/// through a few bars that lean to the off-beats, which the song level's
/// stiffness follows there and back. Music that bends its tempo is not
/// steady; each section is judged alone, as a pause may end one song and
/// start another.
inline constexpr double steady_interval_tolerance = 0.05;
inline constexpr double steady_share = 0.8;
inline constexpr double steady_tempo_ratio = 1.2;
inline constexpr double steady_transition_lambda = 300.0;

/// Frames [first, end) of one sounding section.
struct Section {
    size_t first;
    size_t end;
};

/// The sections from the first to the last sounding frame, split at silent gaps.
std::vector<Section> soundingSections(std::span<const float> activation, double frame_rate_fps);

/// The frame within beat_refine_radius_frames of frame whose activation is
/// strongest (the earliest of equals).
size_t refineBeat(std::span<const float> activation, size_t frame);

/// Where the activation peaks around frame, in frames: the vertex of the
/// parabola through frame and its two neighbours when frame is a strict
/// local maximum (so within half a frame of it), otherwise frame itself.
double subFramePeak(std::span<const float> activation, size_t frame);

/// How much the activation stands out on the given beat frames: their mean
/// over the median of all frames (infinite when the median is 0).
float beatSalience(std::span<const float> activation, std::span<const size_t> beat_frames);

/// Every other beat, the stronger phase, when beats alternate strong and weak
/// as a subdivision does (the weaker phase below strength_ratio of the
/// stronger) and half the tempo lies within the model's range; otherwise
/// the beats as they are.
std::vector<size_t> dropSubdivisions(std::span<const float> activation, std::span<const size_t> beats,
                                     size_t longest_interval, float strength_ratio = subdivision_strength_ratio);

/// The beats from the first to the last whose activation reaches `share`
/// of the music's level on them (the highest median over
/// music_level_beats consecutive beats), each beginning (or ending) a run
/// of run_beats whose median reaches it too.
std::vector<size_t> trimWeakEdges(std::span<const float> activation, std::vector<size_t> beats,
                                  float share = edge_beat_share, size_t run_beats = edge_run_beats);

/// Salience of a section's beats in the beat activation (beatSalience) from
/// which the beat counts as found whatever the onsets' salience: the
/// network hears a beat in loud, dense music (distorted guitars, a drum
/// kit) whose onsets flicker as evenly as noise. The gate sits between the
/// salience of the beats the model finds in white, pink and brown noise
/// (also low- and high-passed) and that of music's beats.
inline constexpr float min_network_beat_salience = 5.5f;

/// The activations the beats come from, one value per frame each.
struct Activations {
    std::span<const float> onset;  ///< the spectral flux's (onsets.h): where it sounds
    /// The beat network's (network.h), where the beats are; when empty, the
    /// onsets are decoded for the beats too.
    std::span<const float> beat = {};
    /// The beat network's downbeat activation, when the network ran: it
    /// joins the audio's bar features (combinedDownbeatProbability); when
    /// empty, those alone place the downbeats.
    std::span<const float> downbeat = {};
};

/// The beats of one sounding section, in frames from its first.
struct SectionBeats {
    Section section;
    std::vector<size_t> frames;
};

/// Beat times in seconds, increasing: the model decoded over the beat
/// activation (the network's, else the onsets) of each section where the
/// onsets sound, each beat moved to the activation's nearby peak, a beat
/// level whose every other beat is weak taken for the subdivisions;
/// sections whose beats stand out neither in the onsets nor in the beat
/// activation give none. Beats are refined between frames to the vertex of
/// the activation's peak, or of a clear onset's beside them.
std::vector<double> trackBeats(const Activations &activations, const TempoModel &model, double frame_rate_fps,
                               const std::atomic<bool> &cancel);

/// The beats of trackBeats, section by section, before their refinement
/// between frames. With the network, the first section of a file that
/// starts on an attack (the network hears it in the first frames) begins
/// at its first frame: the onsets have no flux at a file's start (a cut
/// would look like an attack), and a loop's first beat is its first
/// sample.
std::vector<SectionBeats> trackSectionBeats(const Activations &activations, const TempoModel &model,
                                            double frame_rate_fps, const std::atomic<bool> &cancel);

/// trackBeats' times of those beats, between frames on the activation
/// decoded or on a clear onset beside them.
std::vector<double> beatTimes(std::span<const SectionBeats> sections, const Activations &activations,
                              double frame_rate_fps);

/// Each beat's position in its bar (bar_model.h), in the order of
/// beatTimes, decoded section by section (a bar never spans a silent gap):
/// from the bar features, joined by the downbeat activation when there is one.
std::vector<BarPosition> trackBars(std::span<const SectionBeats> sections, const Activations &activations,
                                   const BarFeatures &features, std::span<const unsigned> beats_per_bar);

}  // namespace beatcore

#endif
