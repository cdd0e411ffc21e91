// The worker thread between decoding and a stage: every sample reaches the
// stage once, in order; what the stage throws reaches the caller; an
// abandoned worker stops.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sample_worker.h"

namespace beatcore {
namespace {

/// 0, 1, 2, ... in blocks of 1 to 5000 samples, three times what may wait.
std::vector<std::vector<float>> countingBlocks() {
    std::vector<std::vector<float>> blocks;
    float next = 0.0f;
    for (size_t size = 1; next < 3.0f * SampleWorker::max_waiting; size = size * 7 % 5000 + 1) {
        blocks.emplace_back(size);
        std::iota(blocks.back().begin(), blocks.back().end(), next);
        next += static_cast<float>(size);
    }
    return blocks;
}

TEST(SampleWorker, HandsOnEverySampleInOrder) {
    // The consumer is slow at first, so the inbox fills and push() waits.
    std::vector<float> consumed;
    SampleWorker worker([&](std::span<const float> samples) {
        if (consumed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        consumed.insert(consumed.end(), samples.begin(), samples.end());
    });
    std::vector<float> pushed;
    for (const auto &block : countingBlocks()) {
        worker.push(block);
        pushed.insert(pushed.end(), block.begin(), block.end());
    }
    worker.finish();
    EXPECT_EQ(consumed, pushed);
}

TEST(SampleWorker, PassesOnWhatTheConsumerThrows) {
    size_t calls = 0;
    SampleWorker worker([&](std::span<const float>) {
        if (++calls == 3) throw std::runtime_error("stage failed");
    });
    const auto run = [&] {
        for (const auto &block : countingBlocks()) worker.push(block);
        worker.finish();
    };
    EXPECT_THROW(run(), std::runtime_error);
}

TEST(SampleWorker, StopsWhenAbandoned) {
    // As when decoding fails: destroyed while samples wait, never finished.
    size_t consumed = 0;
    {
        SampleWorker worker([&](std::span<const float> samples) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            consumed += samples.size();
        });
        for (const auto &block : countingBlocks()) worker.push(block);
    }
    EXPECT_GT(consumed, 0u);
}

}  // namespace
}  // namespace beatcore
