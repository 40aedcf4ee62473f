// Crop to the non-zero box, z-score and resampling of canonical volumes
// (z slowest, x fastest). Nothing here knows of affines or spacing units.
#pragma once

#include <array>

#include "velk_types.h"

namespace velk {

// Tight box of the voxels that do not compare equal to 0 (NaN counts as
// non-zero, -0.0 as zero). Without any such voxel the whole volume is copied
// with the box (0, nz, 0, ny, 0, nx).
CropResult crop_to_nonzero(const Volume& in);
// The part of in inside box (its bounds, within in), with those bounds.
CropResult crop_to_box(const Volume& in, const CropResult& box);

// (v - mean) / sd over every voxel, population variance in double; sd is
// floored at 1e-8, so a constant volume becomes all zeros.
void zscore_inplace(Volume& v);

// llround(current / target * extent) per axis; may be 0. An extent that is
// negative, not finite or beyond the range of long throws std::runtime_error
// naming the extents.
std::array<long, 3> compute_new_shape(const std::array<long, 3>& extents,
                                      const std::array<float, 3>& current_spacing,
                                      const std::array<float, 3>& target_spacing);

// Resampling with voxel centres aligned: output index i samples the input at
// (i + 0.5) * n_in / n_out - 0.5, indices clamped to the volume.
Volume resample_trilinear(const Volume& in, long nz, long ny, long nx);
// Separable Catmull-Rom (Keys, a = -0.5) cubic resampling.
Volume resample_cubic(const Volume& in, long nz, long ny, long nx);

// resample_trilinear between caller-owned buffers: in holds inz*iny*inx
// values, out receives onz*ony*onx values. Every input extent must be >= 1
// when the output is not empty.
void resample_trilinear_into(const float* in, long inz, long iny, long inx, float* out,
                             long onz, long ony, long onx);

}  // namespace velk
