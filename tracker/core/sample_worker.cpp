// sample_worker.cpp: the worker thread and its bounded inbox.
#include "sample_worker.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "cpu_share.h"

namespace beatcore {

// The worker is told to stop by a flag under the inbox's mutex, not by a
// std::stop_token: waiting with one registers a stop_callback, whose
// destructor, when the stop request runs it, waits on a semaphore for the
// request to finish. Where atomics cannot wait by themselves (Windows),
// libstdc++ 12 waits on a condition variable that it notifies without
// holding the mutex, so that wake-up can be lost: the worker never ends and
// its join hangs (under Wine, 2 of 12 processes analysing a few files, some
// failing as soon as they started).
struct SampleWorker::Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    bool busy = false;  // the worker is consuming a batch
    bool finished = false;
    bool stopping = false;  // the SampleWorker is being destroyed
    std::exception_ptr failure;
};

SampleWorker::SampleWorker(Consumer consume) : consume_(std::move(consume)) {
    if (analysisCpus() == 1) return;
    inbox_ = std::make_unique<Inbox>();
    worker_ = std::thread([this] { work(); });
}

SampleWorker::~SampleWorker() {
    if (!inbox_) return;
    {
        const std::lock_guard lock(inbox_->mutex);
        inbox_->stopping = true;
    }
    inbox_->changed.notify_all();
    worker_.join();
}

void SampleWorker::work() {
    std::vector<float> batch;
    try {
        while (true) {
            {
                std::unique_lock lock(inbox_->mutex);
                inbox_->busy = false;
                inbox_->changed.notify_all();
                inbox_->changed.wait(
                    lock, [&] { return !inbox_->samples.empty() || inbox_->finished || inbox_->stopping; });
                if (inbox_->stopping || inbox_->samples.empty()) return;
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
