// Local-size chooser with tuning.
#include "backend/opencl/core/OpenCLRunningUtils.hpp"

#include <algorithm>
#include <chrono>

namespace MNN {
namespace OpenCL {

// Clamps each entry to at least 1 and halves it until it fits that dimension's item limit. It then
// halves entries from last to first, cycling, until the product fits. Example: {16,8,4} with a
// limit of 256 has product 512, so the third entry halves to 2, giving 256, and the loop stops.
std::vector<uint32_t> fitLocalSize(std::vector<uint32_t> lws, uint64_t maxWorkGroupSize,
                                   const std::vector<uint32_t>& maxItems) {
    for (size_t i = 0; i < lws.size(); ++i) {
        lws[i] = std::max<uint32_t>(1, lws[i]);
        while (i < maxItems.size() && lws[i] > maxItems[i]) lws[i] >>= 1;
    }
    auto product = [&lws] {
        uint64_t p = 1;
        for (auto v : lws) p *= v;
        return p;
    };
    for (int i = (int)lws.size() - 1; product() > maxWorkGroupSize; i = (i + (int)lws.size() - 1) % (int)lws.size()) {
        if (lws[i] > 1) lws[i] >>= 1;
        // Without this break, a maxWorkGroupSize of 0 would loop forever, because the product
        // never drops below 1.
        if (std::all_of(lws.begin(), lws.end(), [](uint32_t v) { return v == 1; })) break;
    }
    return lws;
}

namespace {

// Picks powers of two up to caps of 16, 8 and 4, each bounded by gws in that dimension and by the
// remaining budget; gws needs three entries. Example: gws {10,3,100} with maxWG 64 gives 8 (budget
// 8), then 2 (budget 4), then 4, so the result is {8,2,4}.
std::vector<uint32_t> heuristicLocal(const std::vector<uint32_t>& gws, uint32_t maxWG,
                                     const std::vector<uint32_t>& maxItems) {
    std::vector<uint32_t> lws(3, 1);
    uint32_t budget = std::max<uint32_t>(1, maxWG);
    // Give dimension 0 up to 16, then dimension 1, then dimension 2.
    const uint32_t caps[3] = {16, 8, 4};
    for (int i = 0; i < 3; ++i) {
        uint32_t v = 1;
        while (v * 2 <= caps[i] && v * 2 <= gws[i] && v * 2 <= budget) v *= 2;
        lws[i] = v;
        budget /= v;
    }
    return fitLocalSize(lws, maxWG, maxItems);
}

// Runs the real kernel, so its arguments must already be set. The first finish keeps earlier
// queued work out of the time. Global sizes are rounded up to a multiple of the local size, for
// example 10 with local 8 becomes 16. Returns -1 if the enqueue or the finish fails.
double timeLaunch(OpenCLRuntime* runtime, const std::shared_ptr<KernelWrap>& kernel, const std::vector<uint32_t>& gws,
                  const std::vector<uint32_t>& lws) {
    size_t global[3], local[3];
    for (int i = 0; i < 3; ++i) {
        local[i] = lws[i];
        global[i] = roundUp(gws[i], lws[i]);
    }
    cl_command_queue queue = runtime->commandQueue()();
    clFinish(queue);
    auto t0 = std::chrono::steady_clock::now();
    cl_int err = clEnqueueNDRangeKernel(queue, kernel->get()(), 3, nullptr, global, local, 0, nullptr, nullptr);
    if (err != CL_SUCCESS || clFinish(queue) != CL_SUCCESS) {
        return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

std::vector<uint32_t> localWS3DDefault(const std::vector<uint32_t>& gws, const uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& mKernel, int tuneLevel,
                                       const std::string& programName) {
    // The effective limit is the smaller of the caller's limit (0 is treated as 1) and the
    // device's limit.
    const uint32_t maxWG = (uint32_t)std::min<uint64_t>(std::max<uint32_t>(1, maxWorkGroupSize),
                                                        runtime->maxWorkGroupSize());
    const auto& maxItems = runtime->maxWorkItemSizes();
    const std::vector<uint32_t> fallback = heuristicLocal(gws, maxWG, maxItems);
    if (tuneLevel == CL_TUNE_NONE || mKernel == nullptr) {
        return fallback;
    }
    // The key joins the program and kernel names with the global size, so the same kernel at
    // another global size is timed again. A cached entry is refitted to the current limits, which
    // may be smaller.
    const auto key = std::make_pair(programName + "/" + kernelName, gws);
    auto& tuned = runtime->tunedLwsMap();
    auto found = tuned.find(key);
    if (found != tuned.end() && found->second.size() == 3) {
        return fitLocalSize(found->second, maxWG, maxItems);
    }
    // Candidate side lengths per level: fast tries a few shapes, heavy many.
    std::vector<uint32_t> sides;
    // Levels other than these three get no grid. CL_TUNE_FAST instead adds two fixed shapes below.
    // Before filtering, NORMAL tries 27 combinations, WIDE 216 and HEAVY 343.
    switch (tuneLevel) {
        case CL_TUNE_HEAVY: sides = {1, 2, 4, 8, 16, 32, 64}; break;
        case CL_TUNE_WIDE: sides = {1, 2, 4, 8, 16, 32}; break;
        case CL_TUNE_NORMAL: sides = {1, 4, 16}; break;
        default: sides = {}; break;
    }
    std::vector<std::vector<uint32_t>> candidates = {fallback};
    if (tuneLevel == CL_TUNE_FAST) {
        candidates.push_back(fitLocalSize({8, 4, 1}, maxWG, maxItems));
        candidates.push_back(fitLocalSize({4, 4, 4}, maxWG, maxItems));
    }
    for (uint32_t a : sides)
        for (uint32_t b : sides)
            for (uint32_t c : sides) {
                // Skips shapes whose product exceeds the limit, or that are more than twice the
                // global size in any dimension. For example, gws {1,1,1} keeps only sides 1 and 2.
                if ((uint64_t)a * b * c > maxWG || a > gws[0] * 2 || b > gws[1] * 2 || c > gws[2] * 2) continue;
                candidates.push_back(fitLocalSize({a, b, c}, maxWG, maxItems));
            }
    std::vector<uint32_t> best = fallback;
    double bestTime = -1.0;
    for (const auto& lws : candidates) {
        const double t = timeLaunch(runtime, mKernel, gws, lws);
        // The first of equally fast candidates wins. If every launch fails, best stays the
        // heuristic choice.
        if (t >= 0.0 && (bestTime < 0.0 || t < bestTime)) {
            bestTime = t;
            best = lws;
        }
    }
    // The result is stored even when it is the fallback, so later calls with this key skip timing.
    tuned[key] = best;
    return best;
}

} // namespace OpenCL
} // namespace MNN
