// Element counts of buffers sized from extents. Every count that sizes an
// allocation or an output array is formed here, so that a product that does
// not fit is refused before anything is allocated instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace velk {

// The product of the factors when every factor is >= 0 and the product, in
// elements of elem_bytes bytes, fits a signed 64-bit byte count; -1 otherwise.
inline long counted_size(std::initializer_list<long> factors, std::size_t elem_bytes) {
    std::int64_t n = 1;
    for (const long f : factors)
        if (f < 0 || __builtin_mul_overflow(n, static_cast<std::int64_t>(f), &n)) return -1;
    std::int64_t bytes;
    if (__builtin_mul_overflow(n, static_cast<std::int64_t>(elem_bytes), &bytes)) return -1;
    return static_cast<long>(n);
}

// "a x b x c", the factors as given.
inline std::string format_extents(std::initializer_list<long> factors) {
    std::string s;
    for (const long f : factors) {
        if (!s.empty()) s += " x ";
        s += std::to_string(f);
    }
    return s;
}

// Element count of a buffer with the given extents and elements of elem_bytes
// bytes; throws std::runtime_error naming the buffer and its extents when it
// cannot be represented.
inline long checked_size(const char* what, std::initializer_list<long> factors, std::size_t elem_bytes) {
    const long n = counted_size(factors, elem_bytes);
    if (n < 0)
        throw std::runtime_error(std::string("size of the ") + what + " (" + format_extents(factors) +
                                 ") cannot be represented");
    return n;
}

template <typename T>
long checked_size(const char* what, std::initializer_list<long> factors) {
    return checked_size(what, factors, sizeof(T));
}

}  // namespace velk
