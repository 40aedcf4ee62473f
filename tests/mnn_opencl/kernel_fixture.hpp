// Shared helpers for the OpenCL kernel tests: one runtime per test binary,
// buffers from host vectors and plain launches.
#pragma once

#include "backend/opencl/core/runtime/OpenCLRuntime.hpp"
#include "opencl_device.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace cltest {

// The function-local static builds the runtime once per binary on first call; if creation failed,
// every call returns null.
inline MNN::OpenCLRuntime* runtime() {
    static std::unique_ptr<MNN::OpenCLRuntime> rt(new MNN::OpenCLRuntime(MNN::CL_PRECISION_HIGH, 1 | 64, nullptr));
    return rt->isCreateError() ? nullptr : rt.get();
}

// The skip message carries kNoDevice, which the OpenCL test main looks for so that it exits with
// kSkipExit.
#define REQUIRE_OPENCL()                                              \
    if (cltest::runtime() == nullptr) {                               \
        GTEST_SKIP() << cltest::kNoDevice;                            \
    }

// Device buffer holding a copy of host data in the storage type of precision.
inline cl::Buffer upload(const std::vector<float>& host, int precision) {
    auto rt = runtime();
    const bool half = precision != MNN::CL_PRECISION_HIGH;
    // At least one element is allocated, so an empty vector still gets a buffer; each element
    // takes 2 bytes in half storage and 4 otherwise.
    const size_t bytes = std::max<size_t>(1, host.size()) * (half ? 2 : 4);
    cl::Buffer buf(rt->context(), CL_MEM_READ_WRITE, bytes);
    if (half) {
        std::vector<uint16_t> h(host.size());
        for (size_t i = 0; i < host.size(); ++i) h[i] = MNN::fp32ToFp16Truncate(host[i]);
        // The write is blocking (CL_TRUE), so the temporary half vector can go out of scope on
        // return.
        clEnqueueWriteBuffer(rt->commandQueue()(), buf(), CL_TRUE, 0, h.size() * 2, h.data(), 0, nullptr, nullptr);
    } else if (!host.empty()) {
        clEnqueueWriteBuffer(rt->commandQueue()(), buf(), CL_TRUE, 0, bytes, host.data(), 0, nullptr, nullptr);
    }
    return buf;
}

inline std::vector<float> download(const cl::Buffer& buf, size_t count, int precision) {
    auto rt = runtime();
    std::vector<float> out(count);
    // Pass the same precision as at upload, so the bytes are read back in the type they were
    // written in.
    if (precision != MNN::CL_PRECISION_HIGH) {
        std::vector<uint16_t> h(count);
        clEnqueueReadBuffer(rt->commandQueue()(), buf(), CL_TRUE, 0, count * 2, h.data(), 0, nullptr, nullptr);
        for (size_t i = 0; i < count; ++i) out[i] = MNN::fp16ToFp32(h[i]);
    } else {
        clEnqueueReadBuffer(rt->commandQueue()(), buf(), CL_TRUE, 0, count * 4, out.data(), 0, nullptr, nullptr);
    }
    return out;
}

// Enqueues with global rounded up to local and waits; returns the status.
inline cl_int launch(MNN::KernelWrap& k, std::vector<size_t> global, std::vector<size_t> local) {
    // Each global size is rounded up to a multiple of its local size, for example 100 with local
    // 16 becomes 112; the extra work items still run.
    for (size_t i = 0; i < global.size(); ++i) global[i] = (global[i] + local[i] - 1) / local[i] * local[i];
    auto rt = runtime();
    cl_int err = clEnqueueNDRangeKernel(rt->commandQueue()(), k.get()(), (cl_uint)global.size(), nullptr,
                                        global.data(), local.data(), 0, nullptr, nullptr);
    // finish is called only after a successful enqueue, so the first failing status is returned.
    if (err == CL_SUCCESS) err = rt->commandQueue().finish();
    return err;
}

// The values are the same for a given seed and uniform over [-scale, scale).
inline std::vector<float> randomVector(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// Returns the largest absolute value, or 0 for an empty vector.
inline float maxAbs(const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

} // namespace cltest
