// 3D convolution tile kernel for AVX2 with FMA: four 8-lane accumulators per
// voxel (32 output channels), up to 3 voxels. Internal linkage only, as in
// the AVX-512 kernel.
#include "backend/cpu/compute/Conv3DTile.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace MNN {
namespace {

template <int NV, int VS>
void tile(const Conv3DTile& a) {
    __m256 c[NV][4];
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        const __m256 b = _mm256_loadu_ps(a.bias + 8 * m);
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) {
            c[j][m] = (a.mode & CONV3D_LOAD) ? _mm256_load_ps(a.acc + 32 * j + 8 * m) : b;
        }
    }
    const int vs = VS > 0 ? VS : a.vs;
    const int nx = a.nx;
    for (int r = 0; r < a.rows; ++r) {
        const float* ip = a.in + a.rowIn[r];
        const float* wp = a.w + a.rowW[r];
        for (int k = 0; k < nx; ++k) {
            const float* p = ip + a.xIn[k];
            const float* q = wp + a.xW[k];
            const __m256 w0 = _mm256_loadu_ps(q);
            const __m256 w1 = _mm256_loadu_ps(q + 8);
            const __m256 w2 = _mm256_loadu_ps(q + 16);
            const __m256 w3 = _mm256_loadu_ps(q + 24);
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) {
                const __m256 v = _mm256_broadcast_ss(p + j * vs);
                c[j][0] = _mm256_fmadd_ps(v, w0, c[j][0]);
                c[j][1] = _mm256_fmadd_ps(v, w1, c[j][1]);
                c[j][2] = _mm256_fmadd_ps(v, w2, c[j][2]);
                c[j][3] = _mm256_fmadd_ps(v, w3, c[j][3]);
            }
        }
    }
    if (!(a.mode & CONV3D_FINAL)) {
        for (int j = 0; j < NV; ++j) {
            for (int m = 0; m < 4; ++m) {
                _mm256_store_ps(a.acc + 32 * j + 8 * m, c[j][m]);
            }
        }
        return;
    }
    const __m256 zero = _mm256_setzero_ps();
    const __m256 six = _mm256_set1_ps(6.0f);
    alignas(32) float t[32];
    for (int j = 0; j < NV; ++j) {
        for (int m = 0; m < 4; ++m) {
            __m256 v = c[j][m];
            if (a.act != 0) {
                v = _mm256_max_ps(v, zero);
                if (a.act == 2) {
                    v = _mm256_min_ps(v, six);
                }
            }
            _mm256_store_ps(t + 8 * m, v);
        }
        for (int l = a.lanes; l < 32; ++l) {
            t[l] = 0.0f;
        }
        float* o = a.out + (int64_t)j * a.ovs;
        for (int b = 0; b < a.blocks; ++b) {
            _mm_storeu_ps(o + b * a.outBlock, _mm_load_ps(t + 4 * b));
        }
    }
}

typedef void (*Fn)(const Conv3DTile&);

template <int VS>
Fn pick(int nv) {
    switch (nv) {
        case 1: return tile<1, VS>;
        case 2: return tile<2, VS>;
        default: return tile<3, VS>;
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
