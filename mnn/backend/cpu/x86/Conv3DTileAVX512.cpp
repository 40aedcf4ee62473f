// 3D convolution tile kernel for AVX-512: two 16-lane accumulators per voxel
// (32 output channels), up to 12 voxels, one broadcast per voxel and tap.
// Only internal-linkage code lives here, so nothing compiled for AVX-512 can
// be picked up by callers on other processors.
#include "backend/cpu/compute/Conv3DTile.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f,fma")
// GCC 12 flags _mm512_undefined_ps inside max/min as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace MNN {
namespace {

template <int NV, int VS>
void tile(const Conv3DTile& a) {
    __m512 c0[NV], c1[NV];
    {
        const __m512 b0 = _mm512_loadu_ps(a.bias);
        const __m512 b1 = _mm512_loadu_ps(a.bias + 16);
#pragma GCC unroll 16
        for (int j = 0; j < NV; ++j) {
            c0[j] = b0;
            c1[j] = b1;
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
            const __m512 w0 = _mm512_loadu_ps(q);
            const __m512 w1 = _mm512_loadu_ps(q + 16);
#pragma GCC unroll 16
            for (int j = 0; j < NV; ++j) {
                const __m512 v = _mm512_set1_ps(p[j * vs]);
                c0[j] = _mm512_fmadd_ps(v, w0, c0[j]);
                c1[j] = _mm512_fmadd_ps(v, w1, c1[j]);
            }
        }
    }
    const __m512 zero = _mm512_setzero_ps();
    const __m512 six = _mm512_set1_ps(6.0f);
    const int lanes = a.lanes;
    const __mmask16 m0 = lanes >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << lanes) - 1u);
    const __mmask16 m1 = lanes >= 32 ? (__mmask16)0xFFFF : (lanes <= 16 ? (__mmask16)0 : (__mmask16)((1u << (lanes - 16)) - 1u));
    alignas(64) float t[32];
    for (int j = 0; j < NV; ++j) {
        __m512 v0 = c0[j], v1 = c1[j];
        if (a.act != 0) {
            v0 = _mm512_max_ps(v0, zero);
            v1 = _mm512_max_ps(v1, zero);
            if (a.act == 2) {
                v0 = _mm512_min_ps(v0, six);
                v1 = _mm512_min_ps(v1, six);
            }
        }
        _mm512_store_ps(t, _mm512_maskz_mov_ps(m0, v0));
        _mm512_store_ps(t + 16, _mm512_maskz_mov_ps(m1, v1));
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
        case 3: return tile<3, VS>;
        case 4: return tile<4, VS>;
        case 5: return tile<5, VS>;
        case 6: return tile<6, VS>;
        case 7: return tile<7, VS>;
        case 8: return tile<8, VS>;
        case 9: return tile<9, VS>;
        case 10: return tile<10, VS>;
        case 11: return tile<11, VS>;
        default: return tile<12, VS>;
    }
}

} // namespace

void conv3dTileAVX512(const Conv3DTile& a) {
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
