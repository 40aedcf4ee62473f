// Types shared by the volume pipeline, the sliding-window driver and the engine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velk {

// Float volume, row-major with z slowest and x fastest (the memory order of a
// MATLAB array of size nx x ny x nz). Carries no spacing.
struct Volume {
    std::vector<float> data;
    long nz = 0;
    long ny = 0;
    long nx = 0;
};

// A cropped volume with its half-open box in the canonical grid.
struct CropResult {
    Volume volume;
    long z0 = 0, z1 = 0;
    long y0 = 0, y1 = 0;
    long x0 = 0, x1 = 0;
};

// Class-major scores: index ((c * nz + z) * ny + y) * nx + x.
struct ScoreVolume {
    std::vector<float> data;
    long classes = 0;
    long nz = 0;
    long ny = 0;
    long nx = 0;
};

// A NIfTI image on the canonical grid with what is needed to write results back
// onto the file's own grid. flip is indexed by canonical axis: flip[perm[a]] is
// the flip of file axis a.
struct NiftiImage {
    Volume volume;
    std::array<float, 16> affine{};
    std::array<float, 16> canon_affine{};
    std::array<float, 3> spacing{};
    std::array<int, 3> perm{0, 1, 2};
    std::array<int, 3> flip{1, 1, 1};
    std::array<long, 3> dims{};
    int datatype = 0;
};

// Engine settings carried in the options record. Slots that only other
// inference back ends read are validated and stored; the MNN engine ignores them.
struct EngineTuning {
    int cudnn_max_workspace = 1;
    int arena_extend = 0;
    std::string cudnn_algo;
    std::uint64_t gpu_mem_limit = 0;
    int gpu_device = 0;
    int gpu_platform = 0;
    bool device_explicit = false;
    bool mnn_fp16 = false;
    bool mnn_buffer = true;
    bool arena = true;
    std::string trt_cache;
};

// Kind of weight file the model store resolves.
enum class WeightVariant : int {
    dynshape = 0,
    coreml = 1,
    mnn_n3d = 2,
};

// Abstract inference engine: one model prepared for one patch size. Made only
// by velk::make_engine; used from one thread.
class Engine {
public:
    virtual ~Engine() = default;
    // in: Pz*Py*Px floats, x fastest; out: room for C*Pz*Py*Px floats, class-major.
    virtual void run_tile(const float* in, float* out) = 0;
    virtual long num_classes() const = 0;
    // Device-side accumulation; engines without it keep these defaults.
    virtual bool gpu_accum_supported() const { return false; }
    virtual bool gpu_accum_begin(const std::array<long, 3>& dims, const float* weights) {
        (void)dims;
        (void)weights;
        return false;
    }
    virtual void gpu_accum_tile(const float* patch, long z0, long y0, long x0) {
        (void)patch;
        (void)z0;
        (void)y0;
        (void)x0;
    }
    virtual void gpu_accum_finish(float* accum) { (void)accum; }
};

}  // namespace velk
