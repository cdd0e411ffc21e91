// tracker_plugin.cpp: the plugin's description, parameters and outputs, and
// the core's results turned into features.
#include "tracker_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "beat_core.h"

namespace {

// Channels beyond these are mixed in by the host before they reach the plugin.
constexpr size_t most_channels = 32;
// Small blocks: the host pads the last one with silence after the music.
constexpr size_t preferred_block_size = 1024;

// Each value is both an output's place in getOutputDescriptors' list and its key in the feature
// set, so the two must agree. activation_output has to stay last, since it sizes the list.
enum Output { beats_output, downbeats_output, tempo_output, local_tempo_output, activation_output };

/// Hosts show the plugin's standard error, if anything: one line, named.
void complain(const std::string &reason) { std::fprintf(stderr, "trackbeats: %s\n", reason.c_str()); }

// The one spelling of these identifiers, such as bar_3, shared by the descriptors, getParameter
// and setParameter.
std::string barLengthIdentifier(unsigned beats) { return "bar_" + std::to_string(beats); }

/// A parameter's or an output's descriptor, named.
template <typename Descriptor>
Descriptor named(const std::string &identifier, const std::string &name, const std::string &description) {
    Descriptor descriptor;
    descriptor.identifier = identifier;
    descriptor.name = name;
    descriptor.description = description;
    return descriptor;
}

Vamp::Plugin::ParameterDescriptor parameter(const std::string &identifier, const std::string &name,
                                            const std::string &description, float lowest, float highest,
                                            float default_value) {
    auto parameter = named<Vamp::Plugin::ParameterDescriptor>(identifier, name, description);
    parameter.minValue = lowest;
    parameter.maxValue = highest;
    parameter.defaultValue = default_value;
    return parameter;
}

// Vamp parameters are floats; a step of 1 between 0 and 1 leaves a host just off and on.
Vamp::Plugin::ParameterDescriptor toggle(const std::string &identifier, const std::string &name,
                                         const std::string &description, bool on) {
    Vamp::Plugin::ParameterDescriptor toggle = parameter(identifier, name, description, 0.0f, 1.0f, on ? 1.0f : 0.0f);
    toggle.isQuantized = true;
    toggle.quantizeStep = 1.0f;
    return toggle;
}

Vamp::Plugin::ParameterDescriptor tempoBound(const std::string &identifier, const std::string &name,
                                             const std::string &description, float bpm) {
    Vamp::Plugin::ParameterDescriptor bound = parameter(identifier, name, description, BEATCORE_SLOWEST_BPM,
                                                        BEATCORE_FASTEST_BPM, bpm);
    bound.unit = "BPM";
    return bound;
}

// By default the features carry their own times, hence the variable rate. With 0 bins a feature is
// a bare instant, with 1 it holds one value.
Vamp::Plugin::OutputDescriptor output(const std::string &identifier, const std::string &name,
                                      const std::string &description, size_t bins) {
    auto output = named<Vamp::Plugin::OutputDescriptor>(identifier, name, description);
    output.hasFixedBinCount = true;
    output.binCount = bins;
    output.sampleType = Vamp::Plugin::OutputDescriptor::VariableSampleRate;
    output.sampleRate = 0.0f;
    return output;
}

Vamp::Plugin::Feature instant(double time_s, std::string label) {
    Vamp::Plugin::Feature feature;
    feature.hasTimestamp = true;
    feature.timestamp = Vamp::RealTime::fromSeconds(time_s);
    feature.label = std::move(label);
    return feature;
}

Vamp::Plugin::Feature point(double time_s, double number) {
    Vamp::Plugin::Feature feature = instant(time_s, {});
    feature.values.push_back(static_cast<float>(number));
    return feature;
}

// Calls one of the core's accessors, which returns the first element and writes the count. The
// span copies nothing, so it must not outlive the memory behind that pointer.
template <typename Value>
std::span<const Value> values(const Value *read(const beatcore_tracker *, size_t *), const beatcore_tracker &tracker) {
    size_t count = 0;
    const Value *first = read(&tracker, &count);
    return {first, count};
}

/// Every output's features from the core's last analysis.
Vamp::Plugin::FeatureSet features(const beatcore_tracker &tracker) {
    using Vamp::Plugin;
    Plugin::FeatureSet features;
    const std::span<const double> beats = values(beatcore_beats, tracker);
    const std::span<const unsigned> beats_in_bar = values(beatcore_beats_in_bar, tracker);
    // Counts downbeats, not beats: for beats numbered 3, 4, 1, 2, 3, 4, 1 the third is labelled 1
    // and the seventh 2, and the two beats before the first downbeat belong to no counted bar.
    unsigned bar = 0;
    for (size_t i = 0; i < beats.size(); ++i) {
        // A beat without a number gets an empty label and is no downbeat, which covers an analysis
        // without bars.
        const bool numbered = i < beats_in_bar.size();
        features[beats_output].push_back(instant(beats[i], numbered ? std::to_string(beats_in_bar[i]) : ""));
        if (numbered && beats_in_bar[i] == 1)
            features[downbeats_output].push_back(instant(beats[i], std::to_string(++bar)));
    }
    const double tempo = beatcore_tempo(&tracker);
    // NaN stands for no tempo; the output then has no feature at all.
    if (!std::isnan(tempo)) {
        Plugin::Feature global = point(0.0, tempo);
        // One feature from 0 s spans the whole audio, with the tempo both as its value and as
        // text.
        global.hasDuration = true;
        global.duration = Vamp::RealTime::fromSeconds(beatcore_duration(&tracker));
        char label[32];
        std::snprintf(label, sizeof label, "%.2f BPM", tempo);
        global.label = label;
        features[tempo_output].push_back(global);
    }
    for (const beatcore_tempo_point &at : values(beatcore_tempo_curve, tracker))
        features[local_tempo_output].push_back(point(at.time, at.bpm));
    const std::span<const float> activation = values(beatcore_activation, tracker);
    const double frame_rate = beatcore_frame_rate();
    // A frame's time is its index over the frame rate, computed afresh each time so that no
    // rounding error builds up.
    for (size_t frame = 0; frame < activation.size(); ++frame)
        features[activation_output].push_back(point(static_cast<double>(frame) / frame_rate, activation[frame]));
    return features;
}

}  // namespace

// The settings start as the core's defaults, so a host that sets nothing gets the core's own
// choice. All bar lengths begin off and the default ones are switched on.
TrackerPlugin::TrackerPlugin(float input_sample_rate)
    : Vamp::Plugin(input_sample_rate), bar_length_on_{} {
    const beatcore_options defaults = beatcore_default_options();
    min_bpm_ = static_cast<float>(defaults.min_bpm);
    max_bpm_ = static_cast<float>(defaults.max_bpm);
    learned_ = defaults.activation == BEATCORE_ACTIVATION_NETWORK;
    bars_ = defaults.bars != 0;
    for (size_t i = 0; i < defaults.beats_per_bar_count; ++i) {
        const unsigned beats = defaults.beats_per_bar[i];
        // The flags are indexed from shortest_bar, so that length is at index 0. A default length
        // outside the range has no flag and would be passed over.
        if (beats >= shortest_bar && beats <= longest_bar) bar_length_on_[beats - shortest_bar] = true;
    }
}

std::string TrackerPlugin::getIdentifier() const { return "tracker"; }
std::string TrackerPlugin::getName() const { return "Beat Tracker"; }
std::string TrackerPlugin::getDescription() const {
    return "Beats, downbeats and tempo of the whole piece, from a learned beat activation decoded by hidden Markov "
           "models";
}
std::string TrackerPlugin::getMaker() const { return "trackbeats"; }
int TrackerPlugin::getPluginVersion() const { return 1; }
std::string TrackerPlugin::getCopyright() const { return "MIT licence"; }

// A preference only: initialise takes other block sizes, as long as the step is no longer than the
// block.
size_t TrackerPlugin::getPreferredBlockSize() const { return preferred_block_size; }
size_t TrackerPlugin::getMaxChannelCount() const { return most_channels; }

Vamp::Plugin::ParameterList TrackerPlugin::getParameterDescriptors() const {
    // A fresh instance still holds the defaults, while this one may already have been changed by
    // setParameter; a descriptor must state the former.
    const TrackerPlugin defaults(m_inputSampleRate);  // the core's
    ParameterList list{
        tempoBound("min_bpm", "Slowest tempo", "The slowest tempo considered", defaults.min_bpm_),
        tempoBound("max_bpm", "Fastest tempo", "The fastest tempo considered", defaults.max_bpm_),
        toggle("learned", "Learned activation",
               "Beats from the learned network (better on real recordings); off: from the onsets alone, in about "
               "half the time",
               defaults.learned_),
        toggle("bars", "Track bars", "Number each beat in its bar and find the downbeats", defaults.bars_),
    };
    // The same loop bounds as in getParameter and setParameter, so each listed length can be read
    // and set.
    for (unsigned beats = shortest_bar; beats <= longest_bar; ++beats)
        list.push_back(toggle(barLengthIdentifier(beats), "Bars of " + std::to_string(beats) + " beats",
                              "With bars tracked, allow bars of " + std::to_string(beats) + " beats",
                              defaults.bar_length_on_[beats - shortest_bar]));
    return list;
}

float TrackerPlugin::getParameter(std::string identifier) const {
    if (identifier == "min_bpm") return min_bpm_;
    if (identifier == "max_bpm") return max_bpm_;
    if (identifier == "learned") return learned_ ? 1.0f : 0.0f;
    if (identifier == "bars") return bars_ ? 1.0f : 0.0f;
    for (unsigned beats = shortest_bar; beats <= longest_bar; ++beats)
        if (identifier == barLengthIdentifier(beats)) return bar_length_on_[beats - shortest_bar] ? 1.0f : 0.0f;
    // An unknown identifier reads as 0, and setParameter ignores it.
    return 0.0f;
}

// Only stores the value: it takes effect at the next initialise, which is also where the core may
// refuse a tempo bound. Switches turn on from 0.5 upwards.
void TrackerPlugin::setParameter(std::string identifier, float value) {
    const bool on = value >= 0.5f;
    if (identifier == "min_bpm") min_bpm_ = value;
    if (identifier == "max_bpm") max_bpm_ = value;
    if (identifier == "learned") learned_ = on;
    if (identifier == "bars") bars_ = on;
    for (unsigned beats = shortest_bar; beats <= longest_bar; ++beats)
        if (identifier == barLengthIdentifier(beats)) bar_length_on_[beats - shortest_bar] = on;
}

// The lengths switched on, in ascending order; empty when all are off, which initialise refuses if
// bars are tracked.
std::vector<unsigned> TrackerPlugin::barLengths() const {
    std::vector<unsigned> lengths;
    for (unsigned beats = shortest_bar; beats <= longest_bar; ++beats)
        if (bar_length_on_[beats - shortest_bar]) lengths.push_back(beats);
    return lengths;
}

Vamp::Plugin::OutputList TrackerPlugin::getOutputDescriptors() const {
    // Sized first and then filled by index, so each descriptor lands at its enum value whatever
    // the order of the lines below.
    OutputList list(activation_output + 1);
    list[beats_output] = output("beats", "Beats", "The beats; with bars tracked, labelled with their number in the bar",
                                0);
    list[downbeats_output] =
        output("downbeats", "Downbeats", "The beats that begin a bar (with bars tracked), labelled with the bar's number", 0);
    list[tempo_output] = output("tempo", "Tempo", "The tempo most of the piece is at", 1);
    list[tempo_output].unit = "BPM";
    // Matches the duration that features gives the global tempo.
    list[tempo_output].hasDuration = true;
    list[local_tempo_output] = output("local_tempo", "Local tempo", "The tempo at each beat, as it moves", 1);
    list[local_tempo_output].unit = "BPM";
    list[activation_output] = output("activation", "Beat activation", "How likely each frame is to hold a beat", 1);
    // Activation values come one per frame at an even spacing, so this output replaces the
    // variable rate set by output.
    list[activation_output].sampleType = OutputDescriptor::FixedSampleRate;
    list[activation_output].sampleRate = static_cast<float>(beatcore_frame_rate());
    list[activation_output].hasKnownExtents = true;
    list[activation_output].minValue = 0.0f;
    list[activation_output].maxValue = 1.0f;
    return list;
}

// Checks the host's layout, hands the settings to a new tracker, and only when the core has
// accepted them stores the layout and empties the buffer. Each refusal is a false return, most
// with a line on standard error.
bool TrackerPlugin::initialise(size_t channels, size_t step_size, size_t block_size) {
    if (channels < getMinChannelCount() || channels > getMaxChannelCount() || step_size == 0) return false;
    // process reads a full step from each block, so this also keeps it within the block. Equal
    // lengths are fine, as is a step of 512 in blocks of 1024.
    if (step_size > block_size) {
        complain("the host's step of " + std::to_string(step_size) + " samples is longer than its blocks of " +
                 std::to_string(block_size) + ": the samples between them would be missing");
        return false;
    }
    // Starting from the defaults leaves every option that has no parameter here at the core's
    // value.
    beatcore_options options = beatcore_default_options();
    options.min_bpm = min_bpm_;
    options.max_bpm = max_bpm_;
    options.activation = learned_ ? BEATCORE_ACTIVATION_NETWORK : BEATCORE_ACTIVATION_ONSETS;
    options.bars = bars_ ? 1 : 0;
    // With bars off the default lengths stay in place, so switching all lengths off is then no
    // error.
    if (bars_) {
        const std::vector<unsigned> lengths = barLengths();
        if (lengths.empty()) {
            complain("with bars tracked, at least one bar length must be on");
            return false;
        }
        std::copy(lengths.begin(), lengths.end(), options.beats_per_bar);
        // Goes with the copy above: with fewer lengths than the defaults have, the old entries
        // behind them are left over and the count excludes them.
        options.beats_per_bar_count = lengths.size();
    }
    tracker_.reset(beatcore_new());
    if (!tracker_) {
        complain("out of memory");
        return false;
    }
    if (beatcore_set_options(tracker_.get(), &options) != BEATCORE_OK) {
        // The message is asked of the tracker, so it has to be printed before the tracker is
        // released.
        complain(beatcore_last_error(tracker_.get()));  // names the option and its value
        // Without a tracker, getRemainingFeatures returns nothing instead of analysing with
        // refused options.
        tracker_.reset();
        return false;
    }
    channels_ = channels;
    step_size_ = step_size;
    samples_.clear();
    return true;
}

// Drops only the audio; the tracker and its options stay, so another pass can begin without
// initialise.
void TrackerPlugin::reset() { samples_.clear(); }

Vamp::Plugin::FeatureSet TrackerPlugin::process(const float *const *input_buffers, Vamp::RealTime) {
    // Consecutive blocks overlap when the step is shorter: each adds its first step.
    for (size_t i = 0; i < step_size_; ++i)
        for (size_t channel = 0; channel < channels_; ++channel) samples_.push_back(input_buffers[channel][i]);
    // Nothing can be reported yet, as the analysis takes the piece as a whole in
    // getRemainingFeatures.
    return {};
}

// Runs the analysis once over all that process gathered, then turns the results into features. No
// tracker, no audio or a failed analysis gives an empty set.
Vamp::Plugin::FeatureSet TrackerPlugin::getRemainingFeatures() {
    // Frames are samples per channel: 88,200 values in two channels are 44,100 frames. Zero
    // channels must not reach the division.
    const size_t frames = channels_ == 0 ? 0 : samples_.size() / channels_;
    if (!tracker_ || frames == 0) return {};
    beatcore_tracker &tracker = *tracker_;
    const int status = beatcore_analyse_samples(&tracker, samples_.data(), frames, static_cast<unsigned>(channels_),
                                                m_inputSampleRate);
    // The audio is no longer needed once the analysis returns, whether it succeeded or not. clear
    // alone would keep the capacity, so shrink_to_fit asks for the memory back before the features
    // are built. A second call finds no frames and returns nothing.
    samples_.clear();
    samples_.shrink_to_fit();
    if (status != BEATCORE_OK) {
        complain(std::string("cannot analyse the audio: ") + beatcore_last_error(&tracker));
        return {};
    }
    return features(tracker);
}
