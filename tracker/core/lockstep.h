// lockstep.h: one computation's steps shared among threads that take each
// step together, for work whose steps depend on the ones before.
#ifndef BEATCORE_LOCKSTEP_H
#define BEATCORE_LOCKSTEP_H

#include <cstddef>
#include <functional>

namespace beatcore {

/// Runs work(part, step) for every part in [0, parts) and step in
/// [0, steps): part 0 on the calling thread, each other part on a thread of
/// its own. No part starts a step before every part has finished the one
/// before. After a failure the parts do no more work, and the first
/// failure is rethrown once they have all stopped.
void inLockstep(size_t parts, size_t steps, const std::function<void(size_t part, size_t step)> &work);

}  // namespace beatcore

#endif
