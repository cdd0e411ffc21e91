// parallel.h: independent shares of one computation on threads of their own.
#ifndef BEATCORE_PARALLEL_H
#define BEATCORE_PARALLEL_H

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace beatcore {

/// Runs work(part, first, end) over [0, count) split into `parts` ranges,
/// part 0 on the calling thread, each other on a thread of its own;
/// rethrows the first failure once all have ended.
template <typename Work>
void inParallel(size_t parts, size_t count, const Work &work) {
    std::vector<std::exception_ptr> failures(parts);
    auto run = [&](size_t part) {
        try {
            work(part, count * part / parts, count * (part + 1) / parts);
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t part = 1; part < parts; ++part) helpers.emplace_back(run, part);
        run(0);
    }
    for (const auto &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace beatcore

#endif
