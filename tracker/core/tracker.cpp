#include "tracker.h"

#include <span>

#include "analysis.h"
#include "bar_model.h"
#include "beat_grid.h"
#include "beats.h"
#include "click_track.h"
#include "cpu_share.h"
#include "envelope.h"
#include "filterbank.h"
#include "network.h"
#include "onsets.h"
#include "options.h"
#include "sample_worker.h"
#include "spectrogram.h"
#include "tempo_candidates.h"
#include "tempo_fit.h"
#include "tempo_model.h"

namespace beatcore {
namespace {

/// Hands the source's blocks at rate_hz to stage, counting them and taking
/// their envelope on the way.
void feed(const MonoSource &source, int rate_hz, const BlockConsumer &stage, Result &result) {
    size_t samples = 0;
    Envelope envelope(rate_hz);
    source(rate_hz, [&](std::span<const float> block) {
        samples += block.size();
        envelope.push(block);
        stage(block);
    });
    result.duration_s = static_cast<double>(samples) / rate_hz;
    result.envelope = envelope.finish();
}

/// One spectrogram at the full rate, on a thread of its own (given the
/// CPUs), for the network and the onsets both: the onsets' bands are the
/// network's first.
void runNetworkAndOnsets(const MonoSource &source, OnsetAnalyser &onsets, Result &result) {
    NetworkActivation network;
    BandLevels bands(spectrogram_highest_band_hz);
    Spectrogram spectrogram(1, [&](std::span<const float> magnitudes, bool past_end) {
        const std::span<const float> levels = bands.of(magnitudes);
        network.push(levels);
        onsets.push(levels, past_end);
    });
    SampleWorker spectrogram_worker([&](std::span<const float> block) { spectrogram.push(block); });
    feed(source, static_cast<int>(full_rate_hz), [&](std::span<const float> block) { spectrogram_worker.push(block); },
         result);
    spectrogram_worker.finish();
    spectrogram.finish();
    NetworkActivations activations = network.finish();
    result.activation = std::move(activations.beat);
    result.downbeat_activation = std::move(activations.downbeat);
}

/// The onsets alone read a spectrogram at their own rate.
void runOnsets(const MonoSource &source, OnsetAnalyser &onsets, Result &result) {
    BandLevels bands(onset_highest_band_hz);
    Spectrogram spectrogram(onset_rate_divisor, [&](std::span<const float> magnitudes, bool past_end) {
        onsets.push(bands.of(magnitudes), past_end);
    });
    feed(source, static_cast<int>(onset_rate_hz), [&](std::span<const float> block) { spectrogram.push(block); },
         result);
    spectrogram.finish();
}

}  // namespace

Result track(const beatcore_options &options, const MonoSource &source, const std::atomic<bool> &cancel) {
    const RunningAnalysis running;  // analyses on other handles share the CPUs with it
    const bool network = options.activation == BEATCORE_ACTIVATION_NETWORK;
    const bool bars = options.bars != 0;
    Result result;

    // Decode block by block to mono, feeding the activations as the blocks
    // come: a file is never whole in memory. The onsets say where the music
    // sounds; the network, when it runs, where the beats are.
    OnsetAnalyser onsets;
    if (bars) onsets.keepBarFeatures();
    if (network)
        runNetworkAndOnsets(source, onsets, result);
    else
        runOnsets(source, onsets, result);
    const std::vector<float> onset_activation = onsets.finish();
    // Without the network the beat activation is the onsets' strength per frame, 0..1.
    if (!network) result.activation = onset_activation;

    // Tempo and beat phase by Viterbi decoding of the activation, section by
    // section, beats refined to its peaks.
    const TempoModel model(options.min_bpm, options.max_bpm, frame_rate_hz,
                           network ? network_transition_lambda : onset_transition_lambda);
    const Activations activations{onset_activation,
                                  network ? std::span<const float>(result.activation) : std::span<const float>{},
                                  result.downbeat_activation};
    const std::vector<SectionBeats> sections = trackSectionBeats(activations, model, frame_rate_hz, cancel);
    result.beats = beatTimes(sections, activations, frame_rate_hz);

    // Bars: each beat numbered in its bar, section by section.
    if (bars) {
        for (const BarPosition &position :
             trackBars(sections, activations, onsets.takeBarFeatures(), barLengths(options))) {
            result.beats_in_bar.push_back(position.beat_in_bar);
            result.bar_lengths.push_back(position.beats_per_bar);
        }
    }

    // The beats on constant grids where they keep one period, then the tempo of the beats handed out.
    if (options.grid != 0) {
        GridPlacement grid = placeOnGrid(result.beats, result.beats_in_bar, result.duration_s);
        result.beats = std::move(grid.beats);
        result.grid_stretches = std::move(grid.stretches);
        result.main_grid = grid.main;
    }
    TempoFit tempo = fitTempo(result.beats);
    result.tempo_bpm = tempo.bpm;
    result.tempo_curve = std::move(tempo.curve);
    if (options.tempo_candidates != 0)
        result.tempo_candidates = tempoCandidates(model, result.activation, result.tempo_bpm, result.beats.size(),
                                                  options.min_bpm, options.max_bpm, cancel);
    return result;
}

void writeClickTrackOf(const Result &result, const std::string &audio_path, const std::string &out_path,
                       const std::atomic<bool> &cancel) {
    // Downbeats, when bars were tracked, get the higher click.
    std::vector<double> beats, downbeats;
    for (size_t i = 0; i < result.beats.size(); ++i)
        (!result.beats_in_bar.empty() && result.beats_in_bar[i] == 1 ? downbeats : beats).push_back(result.beats[i]);
    writeClickTrack(audio_path, beats, downbeats, out_path, cancel);
}

}  // namespace beatcore
