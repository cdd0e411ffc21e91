// sample_worker.h: a stage of the analysis on a thread of its own, so that
// decoding and the stages fed from it run side by side.
#ifndef BEATCORE_SAMPLE_WORKER_H
#define BEATCORE_SAMPLE_WORKER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <thread>

namespace beatcore {

/// Hands samples to a consumer that runs on a worker thread when the
/// analysis has more than one CPU (cpu_share.h), and in push() itself when
/// not. Samples keep their order; at most max_waiting wait for the worker
/// (beyond them push() waits), so memory stays bounded however far decoding
/// runs ahead.
class SampleWorker {
public:
    using Consumer = std::function<void(std::span<const float>)>;
    /// 10 s at the full rate.
    static constexpr size_t max_waiting = 441000;

    explicit SampleWorker(Consumer consume);
    /// Stops the worker, leaving samples unconsumed (after a failure).
    ~SampleWorker();
    SampleWorker(const SampleWorker &) = delete;
    SampleWorker &operator=(const SampleWorker &) = delete;

    /// Rethrows what the consumer threw, if it did.
    void push(std::span<const float> samples);
    /// Returns once every sample pushed is consumed (push no more after
    /// it); rethrows what the consumer threw, if it did.
    void finish();
    /// Whether the consumer runs on a thread of its own.
    bool threaded() const { return inbox_ != nullptr; }

private:
    struct Inbox;
    void work();

    Consumer consume_;
    std::unique_ptr<Inbox> inbox_;
    std::thread worker_;  // told to stop and joined by the destructor
};

}  // namespace beatcore

#endif
