#include "orient.h"

#include <cmath>
#include <cstddef>

#include "large_buffer.h"

namespace velk {

namespace {

// Greedy axis choice; returns false when some column had no non-NaN free row
// (that column then takes the lowest free row with flip +1).
bool choose_axes(const std::array<float, 16>& A, std::array<int, 3>& perm,
                 std::array<int, 3>& flip) {
    bool taken[3] = {false, false, false};
    bool ok = true;
    for (int j = 0; j < 3; ++j) {
        double best = -1.0;
        int row = -1;
        for (int r = 0; r < 3; ++r) {
            if (taken[r]) continue;
            const double v = std::fabs(static_cast<double>(A[4 * r + j]));
            if (v > best) {
                best = v;
                row = r;
            }
        }
        if (row < 0) {
            ok = false;
            for (int r = 0; r < 3 && row < 0; ++r)
                if (!taken[r]) row = r;
            perm[j] = row;
            flip[j] = 1;
        } else {
            perm[j] = row;
            flip[j] = A[4 * row + j] >= 0.0f ? 1 : -1;
        }
        taken[row] = true;
    }
    return ok;
}

// Offset of input voxel (0, 0, 0) in canonical memory and the canonical step of
// each input axis, for canonical row length nx and plane rows ny.
struct Walk {
    long base = 0;
    long step[3] = {0, 0, 0};
};

Walk make_walk(const long d[3], long ny, long nx, const std::array<int, 3>& perm,
               const std::array<int, 3>& flip) {
    const long canon_stride[3] = {1, nx, nx * ny};
    Walk w;
    for (int a = 0; a < 3; ++a) {
        const long s = canon_stride[perm[a]];
        if (flip[a] == 1) {
            w.step[a] = s;
        } else {
            w.step[a] = -s;
            w.base += (d[a] - 1) * s;
        }
    }
    return w;
}

}  // namespace

void axes_to_canonical(const std::array<float, 16>& A, std::array<int, 3>& perm,
                       std::array<int, 3>& flip) {
    choose_axes(A, perm, flip);
}

bool affine_orientable(const std::array<float, 16>& A) {
    std::array<int, 3> perm{}, flip{};
    return choose_axes(A, perm, flip);
}

std::array<float, 16> canonicalize_affine(const std::array<float, 16>& A,
                                          const std::array<int, 3>& perm,
                                          const std::array<int, 3>& flip,
                                          const std::array<long, 3>& dims) {
    std::array<float, 16> M{};
    M[15] = 1.0f;
    for (int j = 0; j < 3; ++j) {
        const int k = perm[j];
        const float s = static_cast<float>(flip[j]);
        for (int r = 0; r < 3; ++r) M[4 * r + k] = A[4 * r + j] * s;
        if (flip[j] == -1) {
            const float last = static_cast<float>(dims[j] - 1);
            for (int r = 0; r < 3; ++r) M[4 * r + 3] += A[4 * r + j] * last;
        }
    }
    for (int r = 0; r < 3; ++r) M[4 * r + 3] += A[4 * r + 3];
    return M;
}

template <typename T>
void copy_reorient_to_canonical(const T* input, long d0, long d1, long d2,
                                const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                                Volume& out) {
    const long d[3] = {d0, d1, d2};
    long extent[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) extent[perm[a]] = d[a];
    out.nx = extent[0];
    out.ny = extent[1];
    out.nz = extent[2];
    const bool empty = d0 <= 0 || d1 <= 0 || d2 <= 0;
    detail::assign_large(out.data, empty ? 0 : static_cast<std::size_t>(d0 * d1 * d2), 0.0f);
    if (empty) return;

    const Walk w = make_walk(d, out.ny, out.nx, perm, flip);
    float* dst = out.data.data();
    const T* src = input;
    for (long k2 = 0; k2 < d2; ++k2) {
        for (long k1 = 0; k1 < d1; ++k1, src += d0) {
            float* row = dst + w.base + k1 * w.step[1] + k2 * w.step[2];
            if (w.step[0] == 1) {
                for (long k0 = 0; k0 < d0; ++k0) row[k0] = static_cast<float>(src[k0]);
            } else {
                const long s0 = w.step[0];
                for (long k0 = 0; k0 < d0; ++k0) row[k0 * s0] = static_cast<float>(src[k0]);
            }
        }
    }
}

template <typename T, typename U>
void copy_reorient_from_canonical(const T* canonical, long /*nz*/, long ny, long nx, long d0,
                                  long d1, long d2, const std::array<int, 3>& perm,
                                  const std::array<int, 3>& flip, U* output) {
    if (d0 <= 0 || d1 <= 0 || d2 <= 0) return;
    const long d[3] = {d0, d1, d2};
    const Walk w = make_walk(d, ny, nx, perm, flip);
    U* dst = output;
    for (long k2 = 0; k2 < d2; ++k2) {
        for (long k1 = 0; k1 < d1; ++k1, dst += d0) {
            const T* row = canonical + w.base + k1 * w.step[1] + k2 * w.step[2];
            if (w.step[0] == 1) {
                for (long k0 = 0; k0 < d0; ++k0) dst[k0] = static_cast<U>(row[k0]);
            } else {
                const long s0 = w.step[0];
                for (long k0 = 0; k0 < d0; ++k0) dst[k0] = static_cast<U>(row[k0 * s0]);
            }
        }
    }
}

#define VELK_TO_CANONICAL(T)                                                               \
    template void copy_reorient_to_canonical<T>(const T*, long, long, long,                \
                                                const std::array<int, 3>&,                 \
                                                const std::array<int, 3>&, Volume&);
VELK_TO_CANONICAL(signed char)
VELK_TO_CANONICAL(unsigned char)
VELK_TO_CANONICAL(short)
VELK_TO_CANONICAL(unsigned short)
VELK_TO_CANONICAL(int)
VELK_TO_CANONICAL(unsigned int)
VELK_TO_CANONICAL(float)
VELK_TO_CANONICAL(double)
#undef VELK_TO_CANONICAL

template void copy_reorient_from_canonical<unsigned char, unsigned char>(
    const unsigned char*, long, long, long, long, long, long, const std::array<int, 3>&,
    const std::array<int, 3>&, unsigned char*);
template void copy_reorient_from_canonical<float, float>(const float*, long, long, long, long,
                                                         long, long, const std::array<int, 3>&,
                                                         const std::array<int, 3>&, float*);

}  // namespace velk
