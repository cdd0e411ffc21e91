// beats.cpp: sounding sections, decoding per section, beat refinement.
#include "beats.h"

#include <algorithm>
#include <cmath>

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

std::vector<double> trackBeats(std::span<const float> activation, const TempoModel &model, double frame_rate_fps,
                               const std::atomic<bool> &cancel) {
    const auto shortest_frames = static_cast<size_t>(std::lround(shortest_section_seconds * frame_rate_fps));
    std::vector<double> times;
    for (const Section &section : soundingSections(activation, frame_rate_fps)) {
        if (section.end - section.first < shortest_frames) continue;
        const auto part = activation.subspan(section.first, section.end - section.first);
        size_t previous = 0;
        bool have_previous = false;
        for (size_t beat : model.beatFrames(part, cancel)) {
            const size_t frame = refineBeat(part, beat);
            // Refinement may pull two beats onto one peak; keep one.
            if (have_previous && frame <= previous) continue;
            times.push_back(static_cast<double>(section.first + frame) / frame_rate_fps);
            previous = frame;
            have_previous = true;
        }
    }
    return times;
}

}  // namespace beatcore
