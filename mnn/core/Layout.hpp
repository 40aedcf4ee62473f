// Layout conversion between planar (NCHW), channels-last (NHWC) and packed
// (NC4HW4) tensors of the same logical shape.
#pragma once
#include <MNN/Tensor.hpp>
#include "schema/MNN_generated.h"
#include <functional>
#include <vector>

namespace MNN {
class ThreadPool;

Tensor::DimensionType getDimensionTypeOf(MNN_DATA_FORMAT format);

// The extents of a shape given in layout `from`, listed in the order of layout
// `to` (channels move between place 1 and the end when one of them is NHWC).
std::vector<int> shapeInFormat(std::vector<int> shape, MNN_DATA_FORMAT from, MNN_DATA_FORMAT to);

// Logical extents of a tensor: batch, channels and the product of the rest.
struct LogicalShape {
    int batch = 1;
    int channel = 1;
    size_t area = 1;
};
LogicalShape logicalShape(const Tensor* tensor);

// Runs fn(i) for i in [0, count); on the pool when one is given.
using ParallelFor = std::function<void(int count, const std::function<void(int)>& fn)>;

// Copies 4-byte elements between layouts; same-format copies of any element size.
// False when the logical shapes differ or the conversion is not available.
bool convertLayout(const void* src, MNN_DATA_FORMAT srcFormat, void* dst, MNN_DATA_FORMAT dstFormat,
                   const LogicalShape& shape, int bytes, const ParallelFor& parallel = nullptr);

// Host copy between two tensors with host memory.
bool copyHostTensor(const Tensor* src, Tensor* dst, const ParallelFor& parallel = nullptr);

} // namespace MNN
