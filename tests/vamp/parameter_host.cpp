// parameter_host.cpp: a small Vamp host for the plugin's tests, for what
// vamp-simple-host cannot do: set parameters and choose the block and step
// sizes (consecutive blocks overlap when the step is shorter). Reads
// interleaved 32-bit float samples from standard input and prints one
// output's features, a line each: "seconds: value... label".
//     parameter_host OUTPUT RATE CHANNELS BLOCK STEP [ID=VALUE ...]
// The plugin, trackbeats:tracker, is found on VAMP_PATH. Exit status 1 when
// it is missing or refuses to initialise, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <vamp-hostsdk/PluginLoader.h>

namespace {

using Vamp::Plugin;
using Vamp::HostExt::PluginLoader;

std::vector<float> readSamples() {
    std::vector<float> samples;
    float buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, sizeof(float), 4096, stdin)) > 0) samples.insert(samples.end(), buffer, buffer + count);
    return samples;
}

int outputIndex(const Plugin &plugin, const std::string &identifier) {
    const Plugin::OutputList outputs = plugin.getOutputDescriptors();
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i].identifier == identifier) return static_cast<int>(i);
    return -1;
}

void print(const Plugin::FeatureList &features) {
    for (const Plugin::Feature &feature : features) {
        std::printf("%.9f:", feature.timestamp.sec + feature.timestamp.nsec / 1e9);
        for (float value : feature.values) std::printf(" %.9g", static_cast<double>(value));
        std::printf(" %s\n", feature.label.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: parameter_host OUTPUT RATE CHANNELS BLOCK STEP [ID=VALUE ...]\n");
        return 2;
    }
    const std::string output = argv[1];
    const float rate = std::strtof(argv[2], nullptr);
    const size_t channels = std::strtoul(argv[3], nullptr, 10);
    const size_t block = std::strtoul(argv[4], nullptr, 10);
    const size_t step = std::strtoul(argv[5], nullptr, 10);

    PluginLoader *loader = PluginLoader::getInstance();
    const std::unique_ptr<Plugin> plugin(loader->loadPlugin("trackbeats:tracker", rate, 0));
    if (!plugin) {
        std::fprintf(stderr, "parameter_host: trackbeats:tracker not found on VAMP_PATH\n");
        return 1;
    }
    for (int i = 6; i < argc; ++i) {
        const std::string setting = argv[i];
        const size_t equals = setting.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "parameter_host: %s is not ID=VALUE\n", argv[i]);
            return 2;
        }
        plugin->setParameter(setting.substr(0, equals), std::strtof(setting.c_str() + equals + 1, nullptr));
    }
    const int index = outputIndex(*plugin, output);
    if (index < 0) {
        std::fprintf(stderr, "parameter_host: the plugin has no output %s\n", output.c_str());
        return 2;
    }
    if (!plugin->initialise(channels, step, block)) {
        std::fprintf(stderr, "parameter_host: the plugin refused to initialise\n");
        return 1;
    }

    // Each block holds `block` frames from where the last one started plus
    // `step`, the end padded with silence, as hosts do.
    const std::vector<float> samples = readSamples();
    const size_t frames = samples.size() / channels;
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(block));
    std::vector<const float *> pointers;
    for (const std::vector<float> &buffer : buffers) pointers.push_back(buffer.data());
    for (size_t start = 0; start < frames; start += step) {
        for (size_t c = 0; c < channels; ++c)
            for (size_t i = 0; i < block; ++i)
                buffers[c][i] = start + i < frames ? samples[(start + i) * channels + c] : 0.0f;
        const Vamp::RealTime time = Vamp::RealTime::frame2RealTime(static_cast<long>(start), static_cast<unsigned>(rate));
        print(plugin->process(pointers.data(), time)[index]);
    }
    print(plugin->getRemainingFeatures()[index]);
    return 0;
}
