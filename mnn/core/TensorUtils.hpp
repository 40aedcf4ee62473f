// Internal view of a tensor: layout, owner back end, memory kind.
#pragma once
#include <MNN/Tensor.hpp>
#include "schema/MNN_generated.h"

namespace MNN {
class Backend;

struct Tensor::InsideDescribe {
    enum MemoryType {
        // memory comes from a back end
        MEMORY_BACKEND = 0,
        // owned host memory
        MEMORY_HOST = 1,
        // computed at shape time, host memory owned by the tensor
        MEMORY_VIRTUAL = 2,
        // memory given by the user, not owned
        MEMORY_OUTSIDE = 3,
    };
    enum Usage { NORMAL = 0, INPUT = 1, OUTPUT = 2, CONSTANT = 3, TRAINABLE = 4 };

    MNN_DATA_FORMAT dimensionFormat = MNN_DATA_FORMAT_NCHW;
    MemoryType memoryType = MEMORY_BACKEND;
    Usage usage = NORMAL;
    // Back end that holds the memory (null: host memory or none yet).
    Backend* backend = nullptr;
    // Owned host allocation (MEMORY_HOST / MEMORY_VIRTUAL).
    void* ownHost = nullptr;
    halide_dimension_t dims[8];
};

class TensorUtils {
public:
    static Tensor::InsideDescribe* getDescribe(const Tensor* tensor) { return tensor->mDescribe; }
    // Recomputes strides from extents for the tensor's dimension format; strides
    // beyond int saturate (such a tensor fails fitsIndexing).
    static void setLinearLayout(Tensor* tensor);
    // Copies dimensions (and the dimension format when copyFormat).
    static void copyShape(const Tensor* source, Tensor* dest, bool copyFormat = false);
    static void setShape(Tensor* tensor, const std::vector<int>& shape);
    // Elements of storage: channels (dimension 1) rounded up to four when packed;
    // SIZE_MAX when the count overflows.
    static size_t getRawSize(const Tensor* tensor);
    // No negative extent and at most kMaxTensorElements elements of storage:
    // the only tensors that get memory or pass shape computation.
    static bool fitsIndexing(const Tensor* tensor);
    static bool isPacked(const Tensor* tensor) {
        return tensor->mDescribe->dimensionFormat == MNN_DATA_FORMAT_NC4HW4;
    }
    // Frees owned host memory and allocates elements of the tensor's type, zeroed.
    static bool allocHostOwned(Tensor* tensor, Tensor::InsideDescribe::MemoryType kind);
    static void freeHostOwned(Tensor* tensor);
};
} // namespace MNN
