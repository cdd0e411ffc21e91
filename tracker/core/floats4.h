// floats4.h: four floats as one value, for the loops that the compiler
// leaves scalar; the operations are those of each float alone, so results
// are the same whatever the target's vectors.
#ifndef BEATCORE_FLOATS4_H
#define BEATCORE_FLOATS4_H

#include <cstdint>
#include <cstring>

namespace beatcore {

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

inline Floats4 load4(const float *from) {
    Floats4 values;
    std::memcpy(&values, from, sizeof values);
    return values;
}

inline void store4(float *to, Floats4 values) { std::memcpy(to, &values, sizeof values); }

}  // namespace beatcore

#endif
