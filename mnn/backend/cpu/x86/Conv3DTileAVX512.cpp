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

template <int NV>
inline void finish(const Conv3DTile& a, __m512* c0, __m512* c1) {
    // Without CONV3D_FINAL all 32 lanes of each voxel go back to a.acc. _mm512_store_ps needs the
    // 64-byte alignment that acc is required to have.
    if (!(a.mode & CONV3D_FINAL)) {
#pragma GCC unroll 16
        for (int j = 0; j < NV; ++j) {
            _mm512_store_ps(a.acc + 32 * j, c0[j]);
            _mm512_store_ps(a.acc + 32 * j + 16, c1[j]);
        }
        return;
    }
    const __m512 zero = _mm512_setzero_ps();
    const __m512 six = _mm512_set1_ps(6.0f);
    const int lanes = a.lanes;
    // m0 keeps lanes below min(lanes, 16) and m1 keeps lanes 16 up to lanes - 1. For example,
    // lanes = 20 gives m0 = 0xFFFF and m1 = (1 << 4) - 1, which keeps lanes 16..19. The guards
    // keep every shift count below 32.
    const __mmask16 m0 = lanes >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << lanes) - 1u);
    const __mmask16 m1 = lanes >= 32 ? (__mmask16)0xFFFF : (lanes <= 16 ? (__mmask16)0 : (__mmask16)((1u << (lanes - 16)) - 1u));
    // t holds the 32 lanes of one voxel after masking, so that each 4-channel block can be copied
    // out with one aligned 128-bit load.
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
        // Only the first a.blocks 4-channel blocks are written. Consecutive blocks lie a.outBlock
        // floats apart, and consecutive voxels lie a.ovs floats apart.
        for (int b = 0; b < a.blocks; ++b) {
            _mm_storeu_ps(o + b * a.outBlock, _mm_load_ps(t + 4 * b));
        }
    }
}

template <int NV>
inline void start(const Conv3DTile& a, __m512* c0, __m512* c1) {
    // Both halves of the 32 lanes are seeded for every voxel, either from the partial sums or from
    // the bias, matching the portable kernel.
    if (a.mode & CONV3D_LOAD) {
#pragma GCC unroll 16
        for (int j = 0; j < NV; ++j) {
            c0[j] = _mm512_load_ps(a.acc + 32 * j);
            c1[j] = _mm512_load_ps(a.acc + 32 * j + 16);
        }
    } else {
        const __m512 b0 = _mm512_loadu_ps(a.bias);
        const __m512 b1 = _mm512_loadu_ps(a.bias + 16);
#pragma GCC unroll 16
        for (int j = 0; j < NV; ++j) {
            c0[j] = b0;
            c1[j] = b1;
        }
    }
}

// Three width taps at unit stride and dilation: voxel j at tap x reads input
// column j + x, so each column is broadcast once and feeds up to three voxels
// (each voxel still takes its taps in ascending x).
template <int NV>
void tile3(const Conv3DTile& a) {
    __m512 c0[NV], c1[NV];
    start<NV>(a, c0, c1);
    for (int r = 0; r < a.rows; ++r) {
        const float* p = a.in + a.rowIn[r];
        const float* q = a.w + a.rowW[r];
        // The three taps' weights sit 32 floats apart, as the dispatcher checks with xW[1] = 32
        // and xW[2] = 64. All six registers are loaded once per row.
        const __m512 w00 = _mm512_loadu_ps(q), w01 = _mm512_loadu_ps(q + 16);
        const __m512 w10 = _mm512_loadu_ps(q + 32), w11 = _mm512_loadu_ps(q + 48);
        const __m512 w20 = _mm512_loadu_ps(q + 64), w21 = _mm512_loadu_ps(q + 80);
#pragma GCC unroll 16
        // Column c feeds tap 0 of voxel c, tap 1 of voxel c - 1 and tap 2 of voxel c - 2. With NV
        // = 2, c runs from 0 to 3. Voxel 0 gets tap 0 at c = 0, tap 1 at c = 1 and tap 2 at c = 2,
        // so each voxel takes its taps in ascending order. Columns are 4 floats apart because vs
        // is 4.
        for (int c = 0; c < NV + 2; ++c) {
            const __m512 v = _mm512_set1_ps(p[4 * c]);
            if (c < NV) {
                c0[c] = _mm512_fmadd_ps(v, w00, c0[c]);
                c1[c] = _mm512_fmadd_ps(v, w01, c1[c]);
            }
            if (c >= 1 && c - 1 < NV) {
                c0[c - 1] = _mm512_fmadd_ps(v, w10, c0[c - 1]);
                c1[c - 1] = _mm512_fmadd_ps(v, w11, c1[c - 1]);
            }
            if (c >= 2) {
                c0[c - 2] = _mm512_fmadd_ps(v, w20, c0[c - 2]);
                c1[c - 2] = _mm512_fmadd_ps(v, w21, c1[c - 2]);
            }
        }
    }
    finish<NV>(a, c0, c1);
}

// Two width taps where the first reads one column further than the second
// (odd outputs of a stride-2 transposed convolution): columns are visited
// from the right, so each voxel still takes the first tap before the second.
template <int NV>
void tile2r(const Conv3DTile& a) {
    __m512 c0[NV], c1[NV];
    start<NV>(a, c0, c1);
    // xIn[0] = 4 and xIn[1] = 0, so voxel j reads column j + 1 for tap a and column j for tap b.
    const int wa = a.xW[0], wb = a.xW[1];
    for (int r = 0; r < a.rows; ++r) {
        const float* p = a.in + a.rowIn[r];
        const float* q = a.w + a.rowW[r];
        const __m512 a0 = _mm512_loadu_ps(q + wa), a1 = _mm512_loadu_ps(q + wa + 16);
        const __m512 b0 = _mm512_loadu_ps(q + wb), b1 = _mm512_loadu_ps(q + wb + 16);
#pragma GCC unroll 16
        // Walking c from NV down to 0 gives voxel c - 1 its tap a before voxel c gets tap b from
        // the same column. With NV = 1, c = 1 feeds tap a to voxel 0, then c = 0 feeds tap b to
        // it, keeping the tap order.
        for (int c = NV; c >= 0; --c) {
            const __m512 v = _mm512_set1_ps(p[4 * c]);
            if (c >= 1) {
                c0[c - 1] = _mm512_fmadd_ps(v, a0, c0[c - 1]);
                c1[c - 1] = _mm512_fmadd_ps(v, a1, c1[c - 1]);
            }
            if (c < NV) {
                c0[c] = _mm512_fmadd_ps(v, b0, c0[c]);
                c1[c] = _mm512_fmadd_ps(v, b1, c1[c]);
            }
        }
    }
    finish<NV>(a, c0, c1);
}

template <int NV, int VS>
void tile(const Conv3DTile& a) {
    __m512 c0[NV], c1[NV];
    start<NV>(a, c0, c1);
    // VS is 4 or 8 when the stride is known at compile time. 0 means the stride is read from the
    // tile at run time.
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
    finish<NV>(a, c0, c1);
}

typedef void (*Fn)(const Conv3DTile&);

// nv values 1..11 pick their own instance. Any other value maps to the 12-voxel instance.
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

Fn pick3(int nv) {
    switch (nv) {
        case 1: return tile3<1>;
        case 2: return tile3<2>;
        case 3: return tile3<3>;
        case 4: return tile3<4>;
        case 5: return tile3<5>;
        case 6: return tile3<6>;
        case 7: return tile3<7>;
        case 8: return tile3<8>;
        case 9: return tile3<9>;
        case 10: return tile3<10>;
        case 11: return tile3<11>;
        default: return tile3<12>;
    }
}

Fn pick2r(int nv) {
    switch (nv) {
        case 1: return tile2r<1>;
        case 2: return tile2r<2>;
        case 3: return tile2r<3>;
        case 4: return tile2r<4>;
        case 5: return tile2r<5>;
        case 6: return tile2r<6>;
        case 7: return tile2r<7>;
        case 8: return tile2r<8>;
        case 9: return tile2r<9>;
        case 10: return tile2r<10>;
        case 11: return tile2r<11>;
        default: return tile2r<12>;
    }
}

} // namespace

// The specialised patterns are tried first: three unit-stride width taps, then the reversed
// two-tap case. Otherwise the general kernel is picked by voxel stride.
void conv3dTileAVX512(const Conv3DTile& a) {
    Fn f;
    if (a.nx == 3 && a.vs == 4 && a.xIn[1] == 4 && a.xIn[2] == 8 && a.xW[1] == 32 && a.xW[2] == 64) {
        f = pick3(a.nv);
    } else if (a.nx == 2 && a.vs == 4 && a.xIn[0] == 4 && a.xIn[1] == 0) {
        f = pick2r(a.nv);
    } else if (a.vs == 4) {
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
