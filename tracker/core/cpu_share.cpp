// cpu_share.cpp: the process's CPUs and the count of analyses running.
#include "cpu_share.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

namespace beatcore {

size_t usableCpus() {
#if defined(__linux__)
    cpu_set_t cpus;
    // The affinity mask counts just the CPUs this process is allowed, so a process pinned to 2 of
    // 16 gets 2; a failed call falls back to 1.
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

// Division rounds down: 16 CPUs among 3 analyses give 5 each, and 2 among 4 give 0, raised to 1.
// The inner max avoids dividing by zero when no RunningAnalysis lives.
size_t analysisCpus() { return std::max<size_t>(1, usableCpus() / std::max<size_t>(1, running_analyses.load())); }

}  // namespace beatcore
