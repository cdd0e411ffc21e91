// lockstep.cpp: the threads and the barrier between their steps.
#include "lockstep.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace beatcore {
namespace {

/// Times a part that has finished a step gives way before it sleeps: steps
/// last tens of microseconds, about as long as waking a sleeping thread
/// takes, so the parts mostly wait for each other awake; on a busy machine
/// a part that lost its CPU is not waited for long by the others.
constexpr int yields_before_sleeping = 200;

/// Where the parts wait for each other after each step. A plain condition
/// variable under its mutex: where atomics cannot wait by themselves
/// (Windows), libstdc++'s std::barrier waits on one notified without its
/// mutex, whose wake-up can be lost (sample_worker.cpp).
class Barrier {
public:
    explicit Barrier(size_t parts) : parts_(parts) {}

    void arriveAndWait() {
        size_t generation;
        {
            const std::lock_guard lock(mutex_);
            generation = generation_.load(std::memory_order_relaxed);
            if (++arrived_ == parts_) return pass();
        }
        const auto passed = [&] { return generation_.load(std::memory_order_acquire) != generation; };
        for (int i = 0; i < yields_before_sleeping; ++i) {
            if (passed()) return;
            std::this_thread::yield();
        }
        std::unique_lock lock(mutex_);
        passed_.wait(lock, passed);
    }

    /// For a part that will never arrive (its thread could not start).
    void leave() {
        const std::lock_guard lock(mutex_);
        if (--parts_ == arrived_ && arrived_ > 0) pass();
    }

private:
    /// Lets the waiting parts go on; under the mutex.
    void pass() {
        arrived_ = 0;
        generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        passed_.notify_all();
    }

    size_t parts_;
    size_t arrived_ = 0;
    std::atomic<size_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable passed_;
};

}  // namespace

void inLockstep(size_t parts, size_t steps, const std::function<void(size_t part, size_t step)> &work) {
    Barrier barrier(parts);
    std::vector<std::exception_ptr> failures(parts);
    std::atomic<bool> failed{false};
    // Every part passes every barrier, failed or not, so that none waits
    // for one that has stopped.
    auto run = [&](size_t part) {
        for (size_t step = 0; step < steps; ++step) {
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    work(part, step);
                } catch (...) {
                    failures[part] = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
            barrier.arriveAndWait();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t part = 1; part < parts; ++part) {
            try {
                helpers.emplace_back(run, part);
            } catch (...) {
                failures[part] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
                for (; part < parts; ++part) barrier.leave();
            }
        }
        run(0);
    }
    for (const auto &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace beatcore
