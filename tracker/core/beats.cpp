// beats.cpp: sounding sections, decoding per section, beat refinement.
#include "beats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace beatcore {

std::vector<Section> soundingSections(std::span<const float> activation, double frame_rate_fps) {
    const auto gap_frames = static_cast<size_t>(std::lround(silent_gap_seconds * frame_rate_fps));
    std::vector<Section> sections;
    size_t last_sounding = 0;
    bool open = false;
    for (size_t t = 0; t < activation.size(); ++t) {
        if (activation[t] <= sounding_threshold) continue;
        if (open && t - last_sounding > gap_frames) {
            sections.back().end = last_sounding + 1;
            open = false;
        }
        if (!open) {
            sections.push_back({t, t + 1});
            open = true;
        }
        last_sounding = t;
    }
    if (open) sections.back().end = last_sounding + 1;
    return sections;
}

size_t refineBeat(std::span<const float> activation, size_t frame) {
    const size_t first = frame >= beat_refine_radius_frames ? frame - beat_refine_radius_frames : 0;
    const size_t end = std::min(activation.size(), frame + beat_refine_radius_frames + 1);
    return static_cast<size_t>(std::max_element(activation.begin() + static_cast<std::ptrdiff_t>(first),
                                                activation.begin() + static_cast<std::ptrdiff_t>(end)) -
                               activation.begin());
}

double subFramePeak(std::span<const float> activation, size_t frame) {
    if (frame == 0 || frame + 1 >= activation.size()) return static_cast<double>(frame);
    const auto before = static_cast<double>(activation[frame - 1]), peak = static_cast<double>(activation[frame]),
               after = static_cast<double>(activation[frame + 1]);
    if (!(peak > before && peak > after)) return static_cast<double>(frame);
    // Vertex of the parabola through (-1, before), (0, peak), (1, after); the
    // curvature is negative at a strict maximum, so the offset lies in (-0.5, 0.5).
    return static_cast<double>(frame) + 0.5 * (before - after) / (before - 2.0 * peak + after);
}

namespace {

float median(std::vector<float> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/// The activation that places the beats: the network's where there is one,
/// else the onsets.
std::span<const float> placing(const Activations &activations) {
    return activations.beat.empty() ? activations.onset : activations.beat;
}

/// Where the beat at `frame` lies between frames: on a clear onset within a
/// frame of it, whose sharp attack the onsets time to the millisecond, or
/// else on the peak of the activation that placed it.
double beatPosition(std::span<const float> activation, std::span<const float> onset, size_t frame) {
    size_t best = frame;
    for (size_t near = frame > 0 ? frame - 1 : 0; near <= frame + 1 && near < onset.size(); ++near)
        if (onset[near] > onset[best]) best = near;
    const bool clear = onset[best] >= clear_onset_level && best > 0 && best + 1 < onset.size() &&
                       onset[best] > onset[best - 1] && onset[best] > onset[best + 1];
    return clear ? subFramePeak(onset, best) : subFramePeak(activation, frame);
}

}  // namespace

float beatSalience(std::span<const float> activation, std::span<const size_t> beat_frames) {
    if (activation.empty() || beat_frames.empty()) return 0.0f;
    const float middle = median(std::vector<float>(activation.begin(), activation.end()));
    float sum = 0.0f;
    for (size_t frame : beat_frames) sum += activation[frame];
    const float mean = sum / static_cast<float>(beat_frames.size());
    return middle > 0.0f ? mean / middle : std::numeric_limits<float>::infinity();
}

std::vector<size_t> dropSubdivisions(std::span<const float> activation, std::span<const size_t> beats,
                                     size_t longest_interval, float strength_ratio) {
    const std::vector<size_t> unchanged(beats.begin(), beats.end());
    if (beats.size() < subdivision_min_beats) return unchanged;
    std::vector<float> gaps, phase_strength[2];
    for (size_t i = 0; i < beats.size(); ++i) {
        phase_strength[i % 2].push_back(activation[beats[i]]);
        if (i > 0) gaps.push_back(static_cast<float>(beats[i] - beats[i - 1]));
    }
    if (2.0f * median(gaps) > static_cast<float>(longest_interval)) return unchanged;

    const float even = median(phase_strength[0]), odd = median(phase_strength[1]);
    const size_t stronger_phase = even >= odd ? 0 : 1;
    if (std::min(even, odd) >= strength_ratio * std::max(even, odd)) return unchanged;
    size_t pairs = 0, stronger_first = 0;
    for (size_t i = 0; i + 1 < beats.size(); i += 2, ++pairs)
        if (activation[beats[i]] > activation[beats[i + 1]]) ++stronger_first;
    const float consistency = static_cast<float>(stronger_phase == 0 ? stronger_first : pairs - stronger_first) /
                              static_cast<float>(pairs);
    if (consistency < subdivision_consistency) return unchanged;

    std::vector<size_t> kept;
    for (size_t i = stronger_phase; i < beats.size(); i += 2) kept.push_back(beats[i]);
    return kept;
}

namespace {

/// The highest median of the strengths over music_level_beats consecutive
/// beats (the median of all, when there are no more).
float musicLevel(std::span<const float> strengths) {
    if (strengths.size() <= music_level_beats) return median({strengths.begin(), strengths.end()});
    float level = 0.0f;
    for (size_t first = 0; first + music_level_beats <= strengths.size(); ++first)
        level = std::max(level, median({strengths.begin() + static_cast<std::ptrdiff_t>(first),
                                        strengths.begin() + static_cast<std::ptrdiff_t>(first + music_level_beats)}));
    return level;
}

/// The first beat that reaches floor and begins a run of run_beats (or
/// the rest, when fewer are left) whose median reaches it too;
/// strengths.size() when there is none.
size_t firstStrongRun(std::span<const float> strengths, float floor, size_t run_beats) {
    for (size_t i = 0; i < strengths.size(); ++i) {
        const auto run = strengths.subspan(i, std::min(run_beats, strengths.size() - i));
        if (strengths[i] >= floor && median({run.begin(), run.end()}) >= floor) return i;
    }
    return strengths.size();
}

}  // namespace

std::vector<size_t> trimWeakEdges(std::span<const float> activation, std::vector<size_t> beats, float share,
                                  size_t run_beats) {
    if (beats.empty()) return beats;
    // A beat's strength is the activation's peak near it: beats placed by
    // another activation may sit a frame or two from this one's peaks.
    const auto strength = [&](size_t frame) { return activation[refineBeat(activation, frame)]; };
    std::vector<float> strengths;
    for (size_t frame : beats) strengths.push_back(strength(frame));
    const float floor = share * musicLevel(strengths);
    const size_t first = firstStrongRun(strengths, floor, run_beats);
    std::reverse(strengths.begin(), strengths.end());
    const size_t end = beats.size() - firstStrongRun(strengths, floor, run_beats);
    if (first >= end) return {};
    return {beats.begin() + static_cast<std::ptrdiff_t>(first), beats.begin() + static_cast<std::ptrdiff_t>(end)};
}

namespace {

/// trimWeakEdges on the onsets, but for the beats before blind_frames,
/// where the onsets hear nothing: the network's to judge, kept unless the
/// beats after them are cut at the start too.
std::vector<size_t> trimOnsetEdges(std::span<const float> onset, std::vector<size_t> beats, size_t blind_frames) {
    const auto heard = std::find_if(beats.begin(), beats.end(), [&](size_t frame) { return frame >= blind_frames; });
    std::vector<size_t> unheard(beats.begin(), heard);
    const std::vector<size_t> rest(heard, beats.end());
    const std::vector<size_t> trimmed = trimWeakEdges(onset, rest);
    if (trimmed.empty() || trimmed.front() != rest.front()) unheard.clear();
    unheard.insert(unheard.end(), trimmed.begin(), trimmed.end());
    return unheard;
}

/// Whether every interval between consecutive frames of path is one of
/// the model's.
bool withinModel(std::span<const size_t> path, const TempoModel &model) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] - path[i - 1] < model.intervals().front() || path[i] - path[i - 1] > model.intervals().back())
            return false;
    return true;
}

/// The beats of one section from the model's path through it (beat starts
/// in frames from the section's start), refined onto the peaks of the
/// activation decoded; the onsets cannot judge its first
/// onset_blind_frames.
std::vector<size_t> sectionBeats(const Activations &part, std::span<const size_t> path, const TempoModel &model,
                                 size_t onset_blind_frames) {
    const std::span<const float> activation = placing(part);
    std::vector<size_t> beats;
    for (size_t beat : path) {
        const size_t frame = refineBeat(activation, beat);
        // Refinement may pull two beats onto one peak; keep one.
        if (beats.empty() || frame > beats.back()) beats.push_back(frame);
    }
    const bool learned = !part.beat.empty();
    const float subdivision_ratio = learned ? network_subdivision_strength_ratio : subdivision_strength_ratio;
    // Faint onsets at either end are noise or an intro holding the section
    // open; the network goes on guessing beats into them, at a fraction of
    // its confidence on the music. They go before subdivisions are judged:
    // counted there, they could outnumber the music's weaker beats and make
    // them look like subdivisions.
    beats = trimOnsetEdges(part.onset, std::move(beats), onset_blind_frames);
    if (learned) beats = trimWeakEdges(part.beat, std::move(beats), edge_beat_activation_share, network_edge_run_beats);
    return dropSubdivisions(activation, beats, model.intervals().back(), subdivision_ratio);
}

/// One sounding section's decoding: the model's path, the beats taken from
/// it, and whether they stand out (kept); the onsets cannot judge its first
/// onset_blind frames.
struct SectionDecoding {
    std::vector<size_t> path;
    SectionBeats beats;
    bool kept = false;
    size_t onset_blind = 0;
};

/// The decoding of the frames of `section` by `model`, or along `path`
/// where one is given (a path that is this model's best too).
SectionDecoding decodeSection(const Activations &activations, Section section, size_t onset_blind,
                              const TempoModel &model, const std::atomic<bool> &cancel,
                              std::span<const size_t> path = {}) {
    const bool learned = !activations.beat.empty();
    const size_t length = section.end - section.first;
    const Activations part{activations.onset.subspan(section.first, length),
                           learned ? activations.beat.subspan(section.first, length) : std::span<const float>{}};
    SectionDecoding result;
    result.onset_blind = onset_blind;
    result.path = path.empty() ? model.beatFrames(placing(part), cancel) : std::vector<size_t>(path.begin(), path.end());
    std::vector<size_t> beats = sectionBeats(part, result.path, model, onset_blind);
    result.kept = beatSalience(part.onset, beats) >= min_beat_salience ||
                  (learned && beatSalience(part.beat, beats) >= min_network_beat_salience);
    result.beats = {section, std::move(beats)};
    return result;
}

/// The beats of every section, decoded by one model. Where the path of a
/// section of `earlier` (decoded by a model that held this one's states)
/// uses only this model's intervals, it is this model's best path too (the
/// transitions weigh the same, the others were worse), and is not decoded
/// again.
std::vector<SectionDecoding> decodeSections(const Activations &activations, const TempoModel &model,
                                            double frame_rate_fps, const std::atomic<bool> &cancel,
                                            std::span<const SectionDecoding> earlier = {}) {
    const auto shortest_frames = static_cast<size_t>(std::lround(shortest_section_seconds * frame_rate_fps));
    const auto gap_frames = static_cast<size_t>(std::lround(silent_gap_seconds * frame_rate_fps));
    constexpr size_t opening_frames = beat_refine_radius_frames + 1;  // a beat there is on the file's first sample
    const bool learned = !activations.beat.empty();
    const size_t frames = learned ? std::min(activations.beat.size(), activations.onset.size())
                                  : activations.onset.size();
    std::vector<SectionDecoding> decoded;
    for (Section section : soundingSections(activations.onset.first(frames), frame_rate_fps)) {
        const size_t index = decoded.size();
        decoded.emplace_back();
        // A file that starts on an attack: the network hears it in the first
        // frames, where the onsets have no flux.
        size_t onset_blind = 0;
        const auto opening = activations.beat.first(
            index == 0 && learned && section.first <= gap_frames ? std::min(section.first, opening_frames) : 0);
        if (std::any_of(opening.begin(), opening.end(), [](float value) { return value > sounding_threshold; })) {
            onset_blind = opening.size();
            section.first = 0;
        }
        if (section.end - section.first < shortest_frames) continue;
        const bool same_path =
            index < earlier.size() && !earlier[index].path.empty() && withinModel(earlier[index].path, model);
        decoded.back() = decodeSection(activations, section, onset_blind, model, cancel,
                                       same_path ? std::span<const size_t>(earlier[index].path) : std::span<const size_t>{});
    }
    return decoded;
}

/// The beats of the sections whose beats stand out.
std::vector<SectionBeats> keptBeats(std::span<const SectionDecoding> decoded) {
    std::vector<SectionBeats> kept;
    for (const SectionDecoding &section : decoded)
        if (section.kept) kept.push_back(section.beats);
    return kept;
}

/// The median interval between consecutive beats of a section, over all
/// sections, in frames; 0 with fewer than song_level_min_intervals.
double medianInterval(std::span<const SectionBeats> sections) {
    std::vector<float> gaps;
    for (const SectionBeats &tracked : sections)
        for (size_t i = 1; i < tracked.frames.size(); ++i)
            gaps.push_back(static_cast<float>(tracked.frames[i] - tracked.frames[i - 1]));
    return gaps.size() < song_level_min_intervals ? 0.0 : static_cast<double>(median(gaps));
}

/// Whether steady_share of the beat intervals at least lie within
/// steady_interval_tolerance of `interval`.
bool steady(std::span<const SectionBeats> sections, double interval) {
    size_t near = 0, all = 0;
    for (const SectionBeats &tracked : sections)
        for (size_t i = 1; i < tracked.frames.size(); ++i, ++all)
            near += std::abs(static_cast<double>(tracked.frames[i] - tracked.frames[i - 1]) / interval - 1.0) <=
                    steady_interval_tolerance;
    return static_cast<double>(near) >= steady_share * static_cast<double>(all);
}

}  // namespace

std::vector<SectionBeats> trackSectionBeats(const Activations &activations, const TempoModel &model,
                                            double frame_rate_fps, const std::atomic<bool> &cancel) {
    const std::vector<SectionDecoding> decoded = decodeSections(activations, model, frame_rate_fps, cancel);
    std::vector<SectionBeats> sections = keptBeats(decoded);
    const double interval = medianInterval(sections);
    if (activations.beat.empty() || interval == 0.0) return sections;
    const double song_bpm = 60.0 * frame_rate_fps / interval;
    const TempoModel song_level = model.narrowed(song_bpm / song_level_ratio, song_bpm * song_level_ratio);
    std::vector<SectionDecoding> level = decodeSections(activations, song_level, frame_rate_fps, cancel, decoded);
    for (SectionDecoding &section : level) {
        if (!section.kept) continue;
        const std::span<const SectionBeats> own(&section.beats, 1);
        const double own_interval = medianInterval(own);
        if (own_interval == 0.0 || !steady(own, own_interval)) continue;
        const double own_bpm = 60.0 * frame_rate_fps / own_interval;
        section = decodeSection(
            activations, section.beats.section, section.onset_blind,
            model.narrowed(own_bpm / steady_tempo_ratio, own_bpm * steady_tempo_ratio, steady_transition_lambda), cancel);
    }
    return keptBeats(level);
}

std::vector<double> beatTimes(std::span<const SectionBeats> sections, const Activations &activations,
                              double frame_rate_fps) {
    std::vector<double> times;
    for (const auto &[section, frames] : sections) {
        const size_t length = section.end - section.first;
        const std::span<const float> part = placing(activations).subspan(section.first, length),
                                     onset = activations.onset.subspan(section.first, length);
        for (size_t frame : frames)
            times.push_back((static_cast<double>(section.first) + beatPosition(part, onset, frame)) / frame_rate_fps);
    }
    return times;
}

std::vector<double> trackBeats(const Activations &activations, const TempoModel &model, double frame_rate_fps,
                               const std::atomic<bool> &cancel) {
    return beatTimes(trackSectionBeats(activations, model, frame_rate_fps, cancel), activations, frame_rate_fps);
}

std::vector<BarPosition> trackBars(std::span<const SectionBeats> sections, const Activations &activations,
                                   const BarFeatures &features, std::span<const unsigned> beats_per_bar) {
    std::vector<BarPosition> positions;
    for (const auto &[section, frames] : sections) {
        std::vector<size_t> beat_frames;
        for (size_t frame : frames) beat_frames.push_back(section.first + frame);
        std::vector<float> probability = downbeatEvidence(features, beat_frames);
        if (!activations.downbeat.empty())
            probability = combinedDownbeatProbability(
                probability, downbeatActivationAt(activations.downbeat, beat_frames, beat_refine_radius_frames));
        const std::vector<BarPosition> bars = decodeBars(probability, beats_per_bar);
        positions.insert(positions.end(), bars.begin(), bars.end());
    }
    return positions;
}

}  // namespace beatcore
