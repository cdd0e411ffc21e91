// sample_worker.cpp: the worker thread and its bounded inbox.
#include "sample_worker.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

namespace beatcore {

size_t usableCpus() {
#if defined(__linux__)
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&cpus)));
#else
    return std::max(1u, std::thread::hardware_concurrency());  // 0 when unknown
#endif
}

namespace {
std::atomic<size_t> running_analyses{0};
}

RunningAnalysis::RunningAnalysis() { ++running_analyses; }

RunningAnalysis::~RunningAnalysis() { --running_analyses; }

size_t analysisCpus() { return std::max<size_t>(1, usableCpus() / std::max<size_t>(1, running_analyses.load())); }

struct SampleWorker::Inbox {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<float> samples;
    bool busy = false;  // the worker is consuming a batch
    bool finished = false;
    std::exception_ptr failure;
};

SampleWorker::SampleWorker(Consumer consume) : consume_(std::move(consume)) {
    if (analysisCpus() == 1) return;
    inbox_ = std::make_unique<Inbox>();
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
}

SampleWorker::~SampleWorker() = default;

void SampleWorker::work(std::stop_token stop) {
    std::vector<float> batch;
    try {
        while (true) {
            {
                std::unique_lock lock(inbox_->mutex);
                inbox_->busy = false;
                inbox_->changed.notify_all();
                inbox_->changed.wait(lock, stop, [&] { return !inbox_->samples.empty() || inbox_->finished; });
                if (stop.stop_requested() || inbox_->samples.empty()) return;
                batch.swap(inbox_->samples);
                inbox_->busy = true;
            }
            inbox_->changed.notify_all();  // room for push()
            consume_(batch);
            batch.clear();
        }
    } catch (...) {
        const std::lock_guard lock(inbox_->mutex);
        inbox_->failure = std::current_exception();
        inbox_->busy = false;
    }
    inbox_->changed.notify_all();
}

void SampleWorker::push(std::span<const float> samples) {
    if (!inbox_) return consume_(samples);
    {
        std::unique_lock lock(inbox_->mutex);
        inbox_->changed.wait(lock, [&] { return inbox_->samples.size() < max_waiting || inbox_->failure; });
        if (inbox_->failure) std::rethrow_exception(inbox_->failure);
        inbox_->samples.insert(inbox_->samples.end(), samples.begin(), samples.end());
    }
    inbox_->changed.notify_all();
}

void SampleWorker::finish() {
    if (!inbox_) return;
    {
        std::unique_lock lock(inbox_->mutex);
        inbox_->finished = true;
        inbox_->changed.notify_all();
        inbox_->changed.wait(lock, [&] { return (inbox_->samples.empty() && !inbox_->busy) || inbox_->failure; });
        if (inbox_->failure) std::rethrow_exception(inbox_->failure);
    }
}

}  // namespace beatcore
