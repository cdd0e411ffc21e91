// tracker_plugin.h: the tracker as a Vamp plugin. The analysis needs the whole
// piece, so process() only gathers the host's blocks (all channels,
// interleaved) and getRemainingFeatures() hands them to the core and returns
// every output at once.
#ifndef TRACKBEATS_VAMP_TRACKER_PLUGIN_H
#define TRACKBEATS_VAMP_TRACKER_PLUGIN_H

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <vamp-sdk/Plugin.h>

#include "beat_core.h"

class TrackerPlugin : public Vamp::Plugin {
public:
    explicit TrackerPlugin(float input_sample_rate);

    std::string getIdentifier() const override;
    std::string getName() const override;
    std::string getDescription() const override;
    std::string getMaker() const override;
    int getPluginVersion() const override;
    std::string getCopyright() const override;

    InputDomain getInputDomain() const override { return TimeDomain; }
    size_t getPreferredBlockSize() const override;
    size_t getMinChannelCount() const override { return 1; }
    size_t getMaxChannelCount() const override;

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;

    OutputList getOutputDescriptors() const override;

    bool initialise(size_t channels, size_t step_size, size_t block_size) override;
    void reset() override;
    FeatureSet process(const float *const *input_buffers, Vamp::RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

private:
    static constexpr unsigned shortest_bar = BEATCORE_FEWEST_BEATS_PER_BAR;  // the bar lengths offered, in beats
    static constexpr unsigned longest_bar = 7;  // of the core's 12: the rest is rare, and a long list

    std::vector<unsigned> barLengths() const;

    // Parameters.
    float min_bpm_;
    float max_bpm_;
    bool learned_;
    bool bars_;
    std::array<bool, longest_bar - shortest_bar + 1> bar_length_on_;

    // Set by initialise().
    std::unique_ptr<beatcore_tracker, decltype(&beatcore_close)> tracker_{nullptr, beatcore_close};
    size_t channels_ = 0;
    size_t step_size_ = 0;
    std::vector<float> samples_;  // interleaved
};

#endif
