// Portable tile kernel and the run-time choice of the instruction-set path.
#include "backend/cpu/compute/Conv3DTile.hpp"
#include <atomic>
#include <cmath>
#include <cstring>

namespace MNN {

// Each voxel j gets a local 32-lane accumulator. It starts from a.acc when CONV3D_LOAD is set and
// from the bias otherwise. It then takes one fma per row and per x tap, in list order. This is the
// same order as the vector paths, so all of them give the same bits.
void conv3dTilePortable(const Conv3DTile& a) {
    constexpr int L = kConv3DLanes;
    float acc[L];
    for (int j = 0; j < a.nv; ++j) {
        for (int l = 0; l < L; ++l) {
            acc[l] = (a.mode & CONV3D_LOAD) ? a.acc[j * L + l] : a.bias[l];
        }
        for (int r = 0; r < a.rows; ++r) {
            // The row offset plus j*vs reaches voxel j. The int64_t cast keeps j*vs from
            // overflowing int before the pointer add.
            const float* ip = a.in + a.rowIn[r] + (int64_t)j * a.vs;
            const float* wp = a.w + a.rowW[r];
            for (int k = 0; k < a.nx; ++k) {
                const float v = ip[a.xIn[k]];
                const float* q = wp + a.xW[k];
                for (int l = 0; l < L; ++l) {
                    acc[l] = std::fma(v, q[l], acc[l]);
                }
            }
        }
        // Without CONV3D_FINAL the sums are parked in a.acc for a later call over further rows. No
        // activation or store happens in that case.
        if (!(a.mode & CONV3D_FINAL)) {
            for (int l = 0; l < L; ++l) {
                a.acc[j * L + l] = acc[l];
            }
            continue;
        }
        float* o = a.out + (int64_t)j * a.ovs;
        for (int l = 0; l < L; ++l) {
            float v = acc[l];
            if (a.act == 2) {
                v = v < 0.0f ? 0.0f : (v > 6.0f ? 6.0f : v);
            } else if (a.act == 1) {
                v = v < 0.0f ? 0.0f : v;
            }
            // The activation runs first. Lanes at or past a.lanes are then forced to zero, and
            // only lanes whose 4-channel block l/4 is below a.blocks are stored. For example,
            // lanes = 10 and blocks = 3 store lanes 0..11, with 10 and 11 written as zero.
            if (l >= a.lanes) {
                v = 0.0f;
            }
            if (l / 4 < a.blocks) {
                o[(l / 4) * a.outBlock + (l % 4)] = v;
            }
        }
    }
}

// The AVX-512 path is only reported when AVX2 and FMA are also present. Builds for other
// processors skip the x86 checks and return the portable level.
int conv3dDetectLevel() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        if (__builtin_cpu_supports("avx512f")) {
            return CONV3D_AVX512;
        }
        return CONV3D_AVX2;
    }
#endif
    return CONV3D_PORTABLE;
}

static std::atomic<int> gLevelOverride{-1};

// Detection runs once, because it is a function-local static. The override is read on every call,
// and it wins only when it is non-negative and below the detected level.
int conv3dActiveLevel() {
    static const int detected = conv3dDetectLevel();
    const int forced = gLevelOverride.load();
    if (forced >= 0 && forced < detected) {
        return forced;
    }
    return detected;
}

void conv3dSetLevel(int level) {
    gLevelOverride.store(level);
}

// Each path comes with the most voxels its tile kernel handles: 12, 6 or 8. Any other level, and
// every level on non-x86 builds, falls back to the portable kernel.
Conv3DKernel conv3dKernel(int level) {
    switch (level) {
#if defined(__x86_64__) || defined(__i386__)
        case CONV3D_AVX512:
            return {conv3dTileAVX512, 12};
        case CONV3D_AVX2:
            return {conv3dTileAVX2, 6};
#endif
        default:
            return {conv3dTilePortable, 8};
    }
}

} // namespace MNN
