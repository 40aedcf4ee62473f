/*
 * Reorients voxel grids between a file's axis order and a canonical order chosen from the affine.
 * choose_axes maps each input axis to a canonical axis (perm) and direction (flip). make_walk and
 * walk_range turn that mapping into an offset and per-axis steps in canonical memory, then visit
 * any range of input elements in runs along input rows. The copy functions use these runs to
 * convert into a float canonical volume or back into a typed output, so callers can split one grid
 * into ranges. check_affine_grid validates the affine for a given perm, and canonicalize_affine
 * gives the affine of the canonical grid.
 */
#include "orient.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "checked_size.h"
#include "large_buffer.h"

namespace velk {

namespace {

// Greedy axis choice; a column with no non-NaN free row takes the lowest free
// row with flip +1.
void choose_axes(const std::array<float, 16>& A, std::array<int, 3>& perm,
                 std::array<int, 3>& flip) {
    // Marks canonical rows already given to an input axis, so perm always ends as a permutation of
    // 0, 1, 2.
    bool taken[3] = {false, false, false};
    for (int j = 0; j < 3; ++j) {
        double best = -1.0;
        int row = -1;
        for (int r = 0; r < 3; ++r) {
            if (taken[r]) continue;
            // The largest magnitude wins; e.g. a column (0, -2, 0.1) gives row 1 with flip -1. A
            // NaN entry never compares greater, so it is never chosen.
            const double v = std::fabs(static_cast<double>(A[4 * r + j]));
            if (v > best) {
                best = v;
                row = r;
            }
        }
        // Reached only when every free entry in this column is NaN, because any other magnitude
        // beats the starting -1.
        if (row < 0) {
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
}

// Offset of input voxel (0, 0, 0) in canonical memory and the canonical step of
// each input axis, for canonical row length nx and plane rows ny.
struct Walk {
    // base is the canonical offset of input voxel (0, 0, 0); step[a] is how far one step along
    // input axis a moves in canonical memory.
    long base = 0;
    long step[3] = {0, 0, 0};
};

Walk make_walk(const long d[3], long ny, long nx, const std::array<int, 3>& perm,
               const std::array<int, 3>& flip) {
    // Canonical memory is x fastest: canonical axes 0, 1 and 2 have strides 1, nx and nx*ny.
    const long canon_stride[3] = {1, nx, nx * ny};
    Walk w;
    for (int a = 0; a < 3; ++a) {
        const long s = canon_stride[perm[a]];
        if (flip[a] == 1) {
            w.step[a] = s;
        } else {
            w.step[a] = -s;
            // A flipped axis starts at its far end; e.g. d[a] = 4 with stride nx adds 3*nx to
            // base, so input index 0 lands on canonical index 3.
            w.base += (d[a] - 1) * s;
        }
    }
    return w;
}

// Canonical extents (nx, ny, nz) of a grid with input extents d.
std::array<long, 3> canonical_extents(const long d[3], const std::array<int, 3>& perm) {
    std::array<long, 3> e{0, 0, 0};
    // Canonical axis perm[a] takes the extent of input axis a.
    for (int a = 0; a < 3; ++a) e[perm[a]] = d[a];
    return e;
}

// Calls row(offset of the first canonical element, its step, input elements
// done so far, run length) for each run of input elements [first, first +
// count) that lies in one input row.
template <typename Row>
void walk_range(const long d[3], const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                long first, long count, Row&& row) {
    // An empty range or a grid with a non-positive extent calls row never.
    if (count <= 0 || d[0] <= 0 || d[1] <= 0 || d[2] <= 0) return;
    const std::array<long, 3> e = canonical_extents(d, perm);
    const Walk w = make_walk(d, e[1], e[0], perm, flip);
    // Splits the flat input index into coordinates, axis 0 fastest; e.g. d = (4, 3, 2) and first =
    // 7 give (3, 1, 0).
    long k0 = first % d[0];
    long k1 = (first / d[0]) % d[1];
    long k2 = first / d[0] / d[1];
    for (long done = 0; done < count;) {
        // A run stops at the end of an input row or of the range; only the first run can start
        // mid-row, since k0 is reset after it.
        const long n = std::min(d[0] - k0, count - done);
        row(w.base + k0 * w.step[0] + k1 * w.step[1] + k2 * w.step[2], w.step[0], done, n);
        done += n;
        k0 = 0;
        // Wrapping axis 1 carries into the next plane.
        if (++k1 == d[1]) k1 = 0, ++k2;
    }
}

}  // namespace

void axes_to_canonical(const std::array<float, 16>& A, std::array<int, 3>& perm,
                       std::array<int, 3>& flip) {
    choose_axes(A, perm, flip);
}

GridCheck check_affine_grid(const std::array<float, 16>& A, const std::array<int, 3>& perm) {
    GridCheck g;
    // Only the top three rows and translation are checked here; the last row is checked against a
    // tolerance below.
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(A[i])) {
            g.fault = GridFault::not_finite;
            return g;
        }
    const auto a = [&A](int r, int c) { return static_cast<double>(A[4 * r + c]); };
    double norms = 1.0;
    for (int j = 0; j < 3; ++j) {
        // The spacing of axis j is the magnitude of the entry that chose its canonical axis, not
        // the column length.
        g.voxel_size[j] = std::fabs(a(perm[j], j));
        // The product of column lengths scales the singularity test, so an affine with small
        // spacings (e.g. 0.001, giving norms 1e-9) is judged relative to its size.
        norms *= std::sqrt(a(0, j) * a(0, j) + a(1, j) * a(1, j) + a(2, j) * a(2, j));
    }
    for (int j = 0; j < 3; ++j)
        if (!(g.voxel_size[j] >= kMinVoxelSize)) {
            g.fault = GridFault::voxel_size;
            return g;
        }
    const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                       a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                       a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
    // Negated likewise, so a NaN determinant is called singular.
    if (!(std::fabs(det) >= 1e-6 * norms)) {
        g.fault = GridFault::singular;
        return g;
    }
    // Noise of an affine computed in single precision (an inverse, a product)
    // stays within a few ulps of its largest entry; 1e-5 of it (at least of 1)
    // is some 80 ulps, and far below a translation or a scale in the last row.
    double scale = 1.0;
    for (int i = 0; i < 12; ++i) scale = std::max(scale, std::fabs(static_cast<double>(A[i])));
    const double tolerance = 1e-5 * scale;
    for (int c = 0; c < 4; ++c)
        if (!(std::fabs(a(3, c) - (c == 3 ? 1.0 : 0.0)) <= tolerance)) g.fault = GridFault::last_row;
    return g;
}

std::array<float, 16> canonicalize_affine(const std::array<float, 16>& A,
                                          const std::array<int, 3>& perm,
                                          const std::array<int, 3>& flip,
                                          const std::array<long, 3>& dims) {
    // M maps canonical voxel indices to world coordinates: input column j, times its flip, becomes
    // column perm[j].
    std::array<float, 16> M{};
    M[15] = 1.0f;
    for (int j = 0; j < 3; ++j) {
        const int k = perm[j];
        const float s = static_cast<float>(flip[j]);
        for (int r = 0; r < 3; ++r) M[4 * r + k] = A[4 * r + j] * s;
        if (flip[j] == -1) {
            // A flipped axis reads canonical index i as input index dims[j]-1-i, so the origin
            // moves by the column times dims[j]-1; e.g. 256 voxels add 255 times the column.
            const float last = static_cast<float>(dims[j] - 1);
            for (int r = 0; r < 3; ++r) M[4 * r + 3] += A[4 * r + j] * last;
        }
    }
    for (int r = 0; r < 3; ++r) M[4 * r + 3] += A[4 * r + 3];
    return M;
}

template <typename T>
void copy_range_to_canonical(const T* input, long d0, long d1, long d2,
                             const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                             long first, long count, float* canonical) {
    const long d[3] = {d0, d1, d2};
    walk_range(d, perm, flip, first, count, [&](long at, long step, long done, long n) {
        float* dst = canonical + at;
        // Input elements are read in order, so the run starts at the count already done.
        const T* src = input + done;
        if (step == 1) {
            for (long i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
        } else if (step == -1) {
            // A reversed row written forwards, which vectorises.
            float* low = dst - (n - 1);
            for (long i = 0; i < n; ++i) low[i] = static_cast<float>(src[n - 1 - i]);
        } else {
            // A permuted axis strides by nx or nx*ny, negative when flipped.
            for (long i = 0; i < n; ++i) dst[i * step] = static_cast<float>(src[i]);
        }
    });
}

template <typename T, typename U>
void copy_range_from_canonical(const T* canonical, long d0, long d1, long d2,
                               const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                               long first, long count, U* output) {
    const long d[3] = {d0, d1, d2};
    walk_range(d, perm, flip, first, count, [&](long at, long step, long done, long n) {
        const T* src = canonical + at;
        U* dst = output + done;
        if (step == 1) {
            for (long i = 0; i < n; ++i) dst[i] = static_cast<U>(src[i]);
        } else if (step == -1) {
            // The mirror of the reversed-row case above: the canonical run is read from its low
            // end backwards.
            const T* low = src - (n - 1);
            for (long i = 0; i < n; ++i) dst[i] = static_cast<U>(low[n - 1 - i]);
        } else {
            for (long i = 0; i < n; ++i) dst[i] = static_cast<U>(src[i * step]);
        }
    });
}

void size_canonical(long d0, long d1, long d2, const std::array<int, 3>& perm, Volume& out) {
    const long d[3] = {d0, d1, d2};
    const std::array<long, 3> extent = canonical_extents(d, perm);
    out.nx = extent[0];
    out.ny = extent[1];
    out.nz = extent[2];
    // Any non-positive input extent yields an empty volume while nx, ny and nz still take the
    // permuted extents.
    const bool empty = d0 <= 0 || d1 <= 0 || d2 <= 0;
    detail::assign_large(
        out.data, empty ? 0 : static_cast<std::size_t>(checked_size<float>("canonical volume", {d0, d1, d2})), 0.0f);
}

template <typename T>
void copy_reorient_to_canonical(const T* input, long d0, long d1, long d2,
                                const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                                Volume& out) {
    size_canonical(d0, d1, d2, perm, out);
    // An empty grid leaves out.data empty and copies nothing.
    if (out.data.empty()) return;
    // The whole grid is one range here; the range functions let callers cover it in parts.
    copy_range_to_canonical(input, d0, d1, d2, perm, flip, 0, d0 * d1 * d2, out.data.data());
}

// The canonical extents are derived again from d and perm, so the passed nz, ny and nx are not
// read.
template <typename T, typename U>
void copy_reorient_from_canonical(const T* canonical, long /*nz*/, long /*ny*/, long /*nx*/,
                                  long d0, long d1, long d2, const std::array<int, 3>& perm,
                                  const std::array<int, 3>& flip, U* output) {
    copy_range_from_canonical(canonical, d0, d1, d2, perm, flip, 0, d0 * d1 * d2, output);
}

// Instantiates the reading path for each input element type converted to float; the writing path
// below exists only for uint8 and float.
#define VELK_TO_CANONICAL(T)                                                               \
    template void copy_reorient_to_canonical<T>(const T*, long, long, long,                \
                                                const std::array<int, 3>&,                 \
                                                const std::array<int, 3>&, Volume&);       \
    template void copy_range_to_canonical<T>(const T*, long, long, long,                   \
                                             const std::array<int, 3>&,                    \
                                             const std::array<int, 3>&, long, long, float*);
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
template void copy_range_from_canonical<unsigned char, unsigned char>(
    const unsigned char*, long, long, long, const std::array<int, 3>&, const std::array<int, 3>&,
    long, long, unsigned char*);
template void copy_range_from_canonical<float, float>(const float*, long, long, long,
                                                      const std::array<int, 3>&,
                                                      const std::array<int, 3>&, long, long,
                                                      float*);

}  // namespace velk
