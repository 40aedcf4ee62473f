// Size arithmetic that reports overflow instead of wrapping, and the largest
// tensor the runtime handles.
#pragma once
#include <climits>
#include <cstdint>

namespace MNN {

// Most elements (of storage) one tensor may hold: kernels, strides and
// element counts index them with int.
constexpr int64_t kMaxTensorElements = INT_MAX;

// *r = a * b; false when the product does not fit T.
template <typename T>
inline bool checkedMul(T a, T b, T* r) {
    return !__builtin_mul_overflow(a, b, r);
}

} // namespace MNN
