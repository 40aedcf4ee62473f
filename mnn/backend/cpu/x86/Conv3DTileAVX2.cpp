// 3D convolution tile kernel for AVX2 with FMA: the 32 output channels of a
// block go in two halves of 16 (two 8-lane accumulators per voxel), up to 6
// voxels, so that accumulators, weights and the broadcast fit the 16
// registers. Internal linkage only, as in the AVX-512 kernel.
#include "backend/cpu/compute/Conv3DTile.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace MNN {
namespace {

template <int NV, int VS>
void half(const Conv3DTile& a, int h) {
    __m256 c0[NV], c1[NV];
    const int lane0 = 16 * h;
    if (a.mode & CONV3D_LOAD) {
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
            c0[j] = _mm256_load_ps(a.acc + 32 * j + lane0);
            c1[j] = _mm256_load_ps(a.acc + 32 * j + lane0 + 8);
        }
    } else {
        const __m256 b0 = _mm256_loadu_ps(a.bias + lane0), b1 = _mm256_loadu_ps(a.bias + lane0 + 8);
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
            c0[j] = b0;
            c1[j] = b1;
        }
    }
    const int vs = VS > 0 ? VS : a.vs;
    const int nx = a.nx;
    for (int r = 0; r < a.rows; ++r) {
        const float* ip = a.in + a.rowIn[r];
        const float* wp = a.w + a.rowW[r] + lane0;
        for (int k = 0; k < nx; ++k) {
            const float* p = ip + a.xIn[k];
            const float* q = wp + a.xW[k];
            const __m256 w0 = _mm256_loadu_ps(q);
            const __m256 w1 = _mm256_loadu_ps(q + 8);
#pragma GCC unroll 8
            for (int j = 0; j < NV; ++j) {
                const __m256 v = _mm256_broadcast_ss(p + j * vs);
                c0[j] = _mm256_fmadd_ps(v, w0, c0[j]);
                c1[j] = _mm256_fmadd_ps(v, w1, c1[j]);
            }
        }
    }
    if (!(a.mode & CONV3D_FINAL)) {
#pragma GCC unroll 8
        for (int j = 0; j < NV; ++j) {
            _mm256_store_ps(a.acc + 32 * j + lane0, c0[j]);
            _mm256_store_ps(a.acc + 32 * j + lane0 + 8, c1[j]);
        }
        return;
    }
    const __m256 zero = _mm256_setzero_ps();
    const __m256 six = _mm256_set1_ps(6.0f);
    const int b0 = 4 * h, b1 = a.blocks < b0 + 4 ? a.blocks : b0 + 4;
    alignas(32) float t[16];
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
        __m256 v0 = c0[j], v1 = c1[j];
        if (a.act != 0) {
            v0 = _mm256_max_ps(v0, zero);
            v1 = _mm256_max_ps(v1, zero);
            if (a.act == 2) {
                v0 = _mm256_min_ps(v0, six);
                v1 = _mm256_min_ps(v1, six);
            }
        }
        _mm256_store_ps(t, v0);
        _mm256_store_ps(t + 8, v1);
        for (int l = a.lanes - lane0; l < 16; ++l) {
            if (l >= 0) t[l] = 0.0f;
        }
        float* o = a.out + (int64_t)j * a.ovs;
        for (int b = b0; b < b1; ++b) {
            _mm_storeu_ps(o + b * a.outBlock, _mm_load_ps(t + 4 * (b - b0)));
        }
    }
}

template <int NV, int VS>
void tile(const Conv3DTile& a) {
    half<NV, VS>(a, 0);
    // The second half holds channels only when the block has more than 16,
    // but its partial sums must be kept whenever they are.
    if (a.blocks > 4 || !(a.mode & CONV3D_FINAL)) {
        half<NV, VS>(a, 1);
    }
}

typedef void (*Fn)(const Conv3DTile&);

template <int VS>
Fn pick(int nv) {
    switch (nv) {
        case 1: return tile<1, VS>;
        case 2: return tile<2, VS>;
        case 3: return tile<3, VS>;
        case 4: return tile<4, VS>;
        case 5: return tile<5, VS>;
        default: return tile<6, VS>;
    }
}

} // namespace

void conv3dTileAVX2(const Conv3DTile& a) {
    Fn f;
    if (a.vs == 4) {
        f = pick<4>(a.nv);
    } else if (a.vs == 8) {
        f = pick<8>(a.nv);
    } else {
        f = pick<0>(a.nv);
    }
    f(a);
}

} // namespace MNN

#pragma GCC pop_options
#endif
