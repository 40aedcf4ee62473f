// Reorientation of a voxel grid onto the canonical grid, where array axis k
// runs along world axis k (0 = x, 1 = y, 2 = z) towards increasing coordinate,
// and back. A pure permutation of voxels: no interpolation.
#pragma once

#include <array>

#include "velk_types.h"

namespace velk {

// Orientation record from the 3x3 linear part of a row-major 4x4 voxel-to-world
// affine. Greedy by input axis: axis j takes the free world axis (row) with the
// largest |A[r][j]|, ties to the lower row; flip[j] is -1 when that entry is
// negative. perm[j] is the world axis that input axis j lies along.
// A column with only NaN entries among its free rows takes the lowest free row
// with flip +1.
void axes_to_canonical(const std::array<float, 16>& A, std::array<int, 3>& perm,
                       std::array<int, 3>& flip);

// Smallest voxel size, in mm, of a grid the pipeline works on (as the float
// that affine entries are held in).
constexpr float kMinVoxelSize = 1e-6f;

// What keeps an affine from describing a voxel grid, in the order checked: an
// entry of its 3x4 part that is not finite, a voxel size below kMinVoxelSize,
// a 3x3 part whose determinant is below 1e-6 times the product of its column
// norms (singular at single precision), or a last row other than 0 0 0 1
// beyond rounding noise (a transposed affine carries its translation there).
enum class GridFault { none, not_finite, voxel_size, singular, last_row };
struct GridCheck {
    GridFault fault = GridFault::none;
    // By input axis: the entry the axis takes on the canonical grid, as a size.
    std::array<double, 3> voxel_size{};
};
// perm: the record axes_to_canonical gives for A.
GridCheck check_affine_grid(const std::array<float, 16>& A, const std::array<int, 3>& perm);

// Affine of the canonical grid: maps each canonical voxel to the same world
// point as the input voxel it was copied from. dims = d0, d1, d2 by input axis.
std::array<float, 16> canonicalize_affine(const std::array<float, 16>& A,
                                          const std::array<int, 3>& perm,
                                          const std::array<int, 3>& flip,
                                          const std::array<long, 3>& dims);

// Sizes out (zero-filled) to the canonical extents of a d0 x d1 x d2 input
// grid: nx, ny, nz are the permuted d.
void size_canonical(long d0, long d1, long d2, const std::array<int, 3>& perm, Volume& out);

// Copies a column-major d0 x d1 x d2 array onto the canonical grid, converting
// to float. out is resized (zero-filled) to the permuted extents.
// Instances: signed char, unsigned char, short, unsigned short, int,
// unsigned int, float, double.
template <typename T>
void copy_reorient_to_canonical(const T* input, long d0, long d1, long d2,
                                const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                                Volume& out);

// Elements [first, first + count) of the same copy: input holds those
// elements (input element i is element first + i of the d0 x d1 x d2 array,
// counted k0 + d0 * (k1 + d1 * k2)); canonical is the permuted grid, already
// sized. Same instances as copy_reorient_to_canonical.
template <typename T>
void copy_range_to_canonical(const T* input, long d0, long d1, long d2,
                             const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                             long first, long count, float* canonical);

// Copies canonical data (extents nz, ny, nx matching the record) back to the
// column-major input grid: output[k0 + d0 * (k1 + d1 * k2)].
// Instances: <unsigned char, unsigned char>, <float, float>.
template <typename T, typename U>
void copy_reorient_from_canonical(const T* canonical, long nz, long ny, long nx, long d0,
                                  long d1, long d2, const std::array<int, 3>& perm,
                                  const std::array<int, 3>& flip, U* output);

// Elements [first, first + count) of the input grid from canonical data:
// output[i] receives element first + i. Same instances.
template <typename T, typename U>
void copy_range_from_canonical(const T* canonical, long d0, long d1, long d2,
                               const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                               long first, long count, U* output);

}  // namespace velk
