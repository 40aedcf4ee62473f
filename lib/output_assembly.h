// Turns fold-averaged class scores into uint8 labels or float probability maps,
// written straight into output memory the caller owns (the gateway's MATLAB
// arrays). Two grids: the input grid (scores resampled back to the crop box,
// pasted and reoriented) or the full canonical grid at the model spacing.
#pragma once

#include <array>
#include <cstdint>

#include "velk_types.h"

namespace velk {

// SPM class of each of the 18 model classes.
extern const std::uint8_t VELK18_TO_SPM6[18];

struct AssemblyOptions {
    long num_classes = 18;  // channels of the scores
    long n_out = 18;        // channels of a probability output
    int class_map = 0;      // 1: merge the 18 classes to the 6 SPM classes
    float tpm_t = 1.0f;     // softmax temperature
};

// Background label, and the probability channel that holds 1.0 outside the box.
inline int background_class(const AssemblyOptions& o) { return o.class_map == 1 ? 5 : 0; }

// Softmax with temperature over the class-major scores of `voxels` voxels
// (channel c of voxel v at c * voxels + v), in place; with class_map 1 the
// six SPM group sums then overwrite channels 0..5.
void probability_transform(float* scores, long voxels, const AssemblyOptions& o);

// Label of each voxel of class-major scores; labels[v] for v < voxels.
void label_scores(const float* scores, long voxels, const AssemblyOptions& o,
                  std::uint8_t* labels);

// ---- Input grid ----
// dims: input extents d0, d1, d2; perm, flip: the orientation record; box: the
// crop box on the canonical grid (its volume is not read). The scores are
// consumed: they are released once resampled to the box.
// labels: d0*d1*d2 values.
void assemble_labels(ScoreVolume&& scores, const CropResult& box,
                     const std::array<long, 3>& dims, const std::array<int, 3>& perm,
                     const std::array<int, 3>& flip, const AssemblyOptions& o,
                     std::uint8_t* labels);
// maps: d0*d1*d2*n_out values, channel slowest.
void assemble_maps(ScoreVolume&& scores, const CropResult& box, const std::array<long, 3>& dims,
                   const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                   const AssemblyOptions& o, float* maps);

// ---- Full canonical grid at the model spacing (upsample mode) ----
struct UpsampleGrid {
    std::array<long, 3> extents{};  // Z', Y', X'
    std::array<long, 3> lo{};       // box start on that grid, z, y, x
    std::array<long, 3> hi{};       // box end, clipped at the extents
    std::array<float, 16> affine{}; // voxel-to-world of that grid, row-major
};

// canon_extents: nz, ny, nx of the canonical grid; M: its affine; spacing: the
// model spacing; the box start and the score extents place the box.
UpsampleGrid upsample_grid(const std::array<long, 3>& canon_extents,
                           const std::array<float, 16>& M, float spacing, const CropResult& box,
                           const ScoreVolume& scores);

// labels: X'*Y'*Z' values in canonical order.
void assemble_labels_upsampled(const ScoreVolume& scores, const UpsampleGrid& g,
                               const AssemblyOptions& o, std::uint8_t* labels);
// maps: X'*Y'*Z'*n_out values, channel slowest. The scores are transformed in place.
void assemble_maps_upsampled(ScoreVolume& scores, const UpsampleGrid& g,
                             const AssemblyOptions& o, float* maps);

}  // namespace velk
