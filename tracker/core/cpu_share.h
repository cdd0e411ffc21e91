// cpu_share.h: the CPUs one analysis may keep busy, when a batch runs
// several analyses in this process at once.
#ifndef BEATCORE_CPU_SHARE_H
#define BEATCORE_CPU_SHARE_H

#include <cstddef>

namespace beatcore {

/// The CPUs this process may run on (at least 1).
size_t usableCpus();

/// Counts itself, while it lives, among the analyses this process runs at
/// once, which share the CPUs.
class RunningAnalysis {
public:
    RunningAnalysis();
    ~RunningAnalysis();
    RunningAnalysis(const RunningAnalysis &) = delete;
    RunningAnalysis &operator=(const RunningAnalysis &) = delete;
};

/// The CPUs one analysis may keep busy: its even share of usableCpus()
/// among the analyses running at once, at least 1. Its threads beyond them
/// would only take turns with the other analyses' threads.
size_t analysisCpus();

}  // namespace beatcore

#endif
