// aligned_vector.h: vectors whose data starts on a cache line.
//
// Eigen's vectorised exp and log round a little differently from the scalar
// ones it uses for the elements before the first aligned packet. Over a
// buffer whose start lands anywhere the heap puts it, which elements those
// are changes from run to run, and with them the activations' last bits;
// a buffer that always starts on a cache line rounds the same every time.
#ifndef BEATCORE_ALIGNED_VECTOR_H
#define BEATCORE_ALIGNED_VECTOR_H

#include <cstddef>
#include <new>
#include <vector>

namespace beatcore {

inline constexpr std::size_t cache_line_bytes = 64;

template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U> &) {}  // NOLINT(google-explicit-constructor): rebinding
    T *allocate(std::size_t count) {
        return static_cast<T *>(::operator new(count * sizeof(T), std::align_val_t{cache_line_bytes}));
    }
    void deallocate(T *values, std::size_t) { ::operator delete(values, std::align_val_t{cache_line_bytes}); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U> &) const { return true; }
};

template <typename T>
using AlignedVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace beatcore

#endif
