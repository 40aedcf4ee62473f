// Back-end kinds and back-end configuration.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The values are consecutive from 0, so MNN_MEMORY_TYPE_MAX (14) is one past the last kind and can
// serve as a count.
typedef enum {
    MNN_FORWARD_CPU = 0,
    MNN_FORWARD_METAL = 1,
    MNN_FORWARD_CUDA = 2,
    MNN_FORWARD_OPENCL = 3,
    MNN_FORWARD_AUTO = 4,
    MNN_FORWARD_NN = 5,
    MNN_FORWARD_OPENGL = 6,
    MNN_FORWARD_VULKAN = 7,
    MNN_FORWARD_USER_0 = 8,
    MNN_FORWARD_USER_1 = 9,
    MNN_FORWARD_USER_2 = 10,
    MNN_FORWARD_USER_3 = 11,
    MNN_FORWARD_ALL = 12,
    MNN_FORWARD_CPU_EXTENSION = 13,
    MNN_MEMORY_TYPE_MAX
} MNNForwardType;

// GPU mode word: one tuning level, optionally a memory kind.
typedef enum {
    // Each flag has its own bit, so a mode word is their bitwise OR; for example, FAST |
    // MEMORY_IMAGE = 16 + 128 = 144. Bit 5 is unassigned.
    MNN_GPU_TUNING_NONE = 1 << 0,
    MNN_GPU_TUNING_HEAVY = 1 << 1,
    MNN_GPU_TUNING_WIDE = 1 << 2,
    MNN_GPU_TUNING_NORMAL = 1 << 3,
    MNN_GPU_TUNING_FAST = 1 << 4,
    MNN_GPU_MEMORY_BUFFER = 1 << 6,
    MNN_GPU_MEMORY_IMAGE = 1 << 7,
    MNN_GPU_RECORD_OP = 1 << 8,
    MNN_GPU_RECORD_BATCH = 1 << 9,
} MNNGpuMode;

#ifdef __cplusplus
namespace MNN {
// All three modes default to their Normal value, which is 0.
struct BackendConfig {
    enum MemoryMode { Memory_Normal = 0, Memory_High, Memory_Low };
    MemoryMode memory = Memory_Normal;

    enum PowerMode { Power_Normal = 0, Power_High, Power_Low };
    PowerMode power = Power_Normal;

    enum PrecisionMode { Precision_Normal = 0, Precision_High, Precision_Low, Precision_Low_BF16 };
    PrecisionMode precision = Precision_Normal;

    // User-defined context (for OpenCL: a device-context record).
    union {
        // sharedContext and flags share storage, so writing one overwrites the other. The
        // initializer sets the pointer to null.
        void* sharedContext = nullptr;
        size_t flags;
    };
};

// OpenCL device-context record handed through BackendConfig::sharedContext.
struct MNNDeviceContext {
    uint32_t deviceId = 0;
    uint32_t platformId = 0;
    uint32_t platformSize = 0;
    void* contextPtr = nullptr;
};
} // namespace MNN
#endif
