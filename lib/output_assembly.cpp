/*
 * Turns class-major score volumes into uint8 labels or float probabilities on one of two grids. On
 * the input grid, scores_to_box resamples each class to the crop box, labels or softmax values are
 * computed in box order, and paste_box_reoriented writes them through the orientation record into
 * the caller's column-major array, with the background class outside the box. On the upsampled
 * canonical grid the scores stay at model resolution: upsample_grid places the box on that grid
 * and derives its affine, and the *_upsampled functions copy box rows into the full grid. The tile
 * helpers work on at most kTile voxels at a time, one channel after another, so each inner loop
 * reads contiguous memory.
 */
#include "output_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "checked_size.h"
#include "large_buffer.h"
#include "parallel_blocks.h"
#include "preprocess.h"

namespace velk {

// Group index of each model channel; every entry must stay below 6, since spm_group_sums uses it
// as a row of its six-row buffer.
const std::uint8_t VELK18_TO_SPM6[18] = {5, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 0};

namespace {

// Voxels handled together so that the channel loops run along contiguous memory.
constexpr long kTile = 256;

// Six SPM group sums of value(c, i) over the 18 channels, each in channel order.
template <typename F>
void spm_group_sums(float (&g)[6][kTile], long n, F value) {
    // Sums exactly 18 channels, so value must be valid for every c in 0..17.
    for (int j = 0; j < 6; ++j)
        for (long i = 0; i < n; ++i) g[j][i] = 0.0f;
    for (long c = 0; c < 18; ++c) {
        float* gj = g[VELK18_TO_SPM6[c]];
        for (long i = 0; i < n; ++i) gj[i] += value(c, i);
    }
}

// Softmax (and SPM merge) of the voxels [b, b + n) of class-major scores with
// channel stride V.
void softmax_tile(float* s, long V, long b, long n, const AssemblyOptions& o) {
    // q turns the division by the temperature into one multiplication per score; tpm_t must be
    // nonzero.
    const long K = o.num_classes;
    const float q = 1.0f / o.tpm_t;
    float m[kTile], sum[kTile];
    // The largest score comes off before scaling, so that neither the scaled
    // scores nor exp can overflow.
    std::memcpy(m, s + b, n * sizeof(float));
    for (long c = 1; c < K; ++c) {
        const float* p = s + c * V + b;
        for (long i = 0; i < n; ++i) m[i] = p[i] > m[i] ? p[i] : m[i];
    }
    for (long i = 0; i < n; ++i) sum[i] = 0.0f;
    for (long c = 0; c < K; ++c) {
        float* p = s + c * V + b;
        for (long i = 0; i < n; ++i) {
            // Example at tpm_t 1 with two classes scoring 2 and 0: m = 2, e = 1 and about 0.135,
            // sum about 1.135, probabilities about 0.881 and 0.119; at tpm_t 2 the same scores
            // give about 0.731 and 0.269.
            const float e = std::exp((p[i] - m[i]) * q);
            p[i] = e;
            sum[i] += e;
        }
    }
    // One reciprocal per voxel, then a multiplication per channel; each sum is at least 1 because
    // the top class contributes exp(0).
    for (long i = 0; i < n; ++i) sum[i] = 1.0f / sum[i];
    for (long c = 0; c < K; ++c) {
        float* p = s + c * V + b;
        for (long i = 0; i < n; ++i) p[i] *= sum[i];
    }
    if (o.class_map != 1) return;
    float g[6][kTile];
    spm_group_sums(g, n, [&](long c, long i) { return s[c * V + b + i]; });
    // All six group sums are complete in g before any channel is overwritten, because the sums
    // read the channels 0..5 that these copies replace.
    for (int j = 0; j < 6; ++j) std::memcpy(s + j * V + b, g[j], n * sizeof(float));
}

// Labels of the voxels [b, b + n) into out[0, n).
void label_tile(const float* s, long V, long b, long n, const AssemblyOptions& o,
                std::uint8_t* out) {
    const long K = o.num_classes;
    float best[kTile];
    std::uint8_t lab[kTile];
    const float* c0 = s + b;
    // Strict > keeps the first of equal scores, so ties go to the lowest class index.
    for (long i = 0; i < n; ++i) best[i] = c0[i], lab[i] = 0;
    for (long c = 1; c < K; ++c) {
        const float* p = s + c * V + b;
        const std::uint8_t cc = static_cast<std::uint8_t>(c);
        for (long i = 0; i < n; ++i) {
            const bool gt = p[i] > best[i];
            best[i] = gt ? p[i] : best[i];
            lab[i] = gt ? cc : lab[i];
        }
    }
    if (o.class_map == 1) {
        // best[] now holds the largest score as the softmax takes it.
        float g[6][kTile];
        // Each term is at most 1, so nothing overflows; the sums are unnormalised, but every group
        // of a voxel would share the same positive softmax denominator, which does not change
        // which group is largest.
        spm_group_sums(g, n, [&](long c, long i) { return std::exp(s[c * V + b + i] - best[i]); });
        for (long i = 0; i < n; ++i) {
            float top = g[0][i];
            std::uint8_t j0 = 0;
            for (int j = 1; j < 6; ++j)
                if (g[j][i] > top) top = g[j][i], j0 = static_cast<std::uint8_t>(j);
            lab[i] = j0;
        }
    }
    std::memcpy(out, lab, n);
}

void label_run(const float* s, long V, long b, long n, const AssemblyOptions& o,
               std::uint8_t* out) {
    // Splits a run into tiles no longer than kTile, the size of the stack arrays in label_tile;
    // for n = 600 the tiles are 256, 256 and 88 voxels.
    for (long i = 0; i < n; i += kTile) label_tile(s, V, b + i, std::min(kTile, n - i), o, out + i);
}

// Writes an input-grid array: the box data (canonical order, extents of the
// box) where the input voxel lies in the box, fill elsewhere. One sequential
// pass over the output.
template <typename T>
void paste_box_reoriented(const T* boxdata, const CropResult& box, const std::array<long, 3>& dims,
                          const std::array<int, 3>& perm, const std::array<int, 3>& flip, T fill,
                          T* out) {
    const long d0 = dims[0], d1 = dims[1], d2 = dims[2];
    // With an empty output grid nothing is written.
    if (d0 <= 0 || d1 <= 0 || d2 <= 0) return;
    const long lo[3] = {box.x0, box.y0, box.z0};
    const long hi[3] = {box.x1, box.y1, box.z1};
    const long bx = box.x1 - box.x0, by = box.y1 - box.y0;
    const long bstride[3] = {1, bx, bx * by};
    long rlo[3], rhi[3], step[3], base = 0;
    // For input axis a, c = perm[a] is the canonical axis it lies along; [rlo, rhi) is the range
    // of k_a whose canonical coordinate falls inside the box, step is the box offset per unit of
    // k_a, and base collects the constant part of the offset.
    for (int a = 0; a < 3; ++a) {
        const int c = perm[a];
        if (flip[a] == 1) {
            rlo[a] = lo[c], rhi[a] = hi[c];
            step[a] = bstride[c];
            base -= lo[c] * bstride[c];
        } else {
            // Flipped axis: the canonical coordinate is dims[a] - 1 - k. Example: dims[a] = 10 and
            // box [2, 5) give k in [5, 8); k = 5 is canonical 4, box index 2, which is (10 - 1 -
            // 2) minus 5.
            rlo[a] = dims[a] - hi[c], rhi[a] = dims[a] - lo[c];
            step[a] = -bstride[c];
            base += (dims[a] - 1 - lo[c]) * bstride[c];
        }
        // Clamping keeps every write inside the output rows when the box reaches past the input
        // extents.
        rlo[a] = std::max(0L, rlo[a]);
        rhi[a] = std::min(dims[a], rhi[a]);
    }
    T* row = out;
    for (long k2 = 0; k2 < d2; ++k2) {
        const bool in2 = k2 >= rlo[2] && k2 < rhi[2];
        for (long k1 = 0; k1 < d1; ++k1, row += d0) {
            // Rows outside the box in k1 or k2, or with no k0 inside it, are all fill.
            if (!in2 || k1 < rlo[1] || k1 >= rhi[1] || rlo[0] >= rhi[0]) {
                std::fill(row, row + d0, fill);
                continue;
            }
            std::fill(row, row + rlo[0], fill);
            const T* src = boxdata + base + k1 * step[1] + k2 * step[2];
            const long s0 = step[0];
            // A step of 1 means input axis 0 runs along canonical x unflipped, so the row is
            // contiguous in both arrays; src + rlo[0] is already the first in-box element because
            // base holds the -lo offset.
            if (s0 == 1) {
                std::memcpy(row + rlo[0], src + rlo[0], (rhi[0] - rlo[0]) * sizeof(T));
            } else {
                // Strided or reversed axis 0: each element is read on its own.
                for (long k0 = rlo[0]; k0 < rhi[0]; ++k0) row[k0] = src[k0 * s0];
            }
            std::fill(row + rhi[0], row + d0, fill);
        }
    }
}

// Scores resampled with trilinear interpolation from the model grid to the box
// extents, class by class; the scores are released afterwards.
// Every element is written by the resampling, so the buffer starts uninitialised.
std::unique_ptr<float[]> scores_to_box(ScoreVolume&& S, const CropResult& box) {
    // Each class is interpolated separately from its own block of svox values to its own block of
    // bvox values.
    const long bz = box.z1 - box.z0, by = box.y1 - box.y0, bx = box.x1 - box.x0;
    const long bvox = bz * by * bx;
    const long svox = S.nz * S.ny * S.nx;
    std::unique_ptr<float[]> B = detail::uninitialized_large<float>(
        static_cast<std::size_t>(checked_size<float>("box scores", {S.classes, bz, by, bx})));
    for (long c = 0; c < S.classes; ++c)
        resample_trilinear_into(S.data.data() + c * svox, S.nz, S.ny, S.nx, B.get() + c * bvox,
                                bz, by, bx);
    // Swapping with an empty vector releases the capacity, which clear() would keep, so the
    // model-grid scores are freed before the caller allocates more.
    std::vector<float>().swap(S.data);
    return B;
}

}  // namespace

void probability_transform(float* scores, long voxels, const AssemblyOptions& o) {
    // Zero voxels or classes leave the scores untouched.
    if (voxels <= 0 || o.num_classes < 1) return;
    parallel_for_static(voxels, true, [&](long b, long e) {
        // The channel stride is voxels because the scores are class-major; each thread block is
        // further cut into kTile tiles.
        for (long i = b; i < e; i += kTile) softmax_tile(scores, voxels, i, std::min(kTile, e - i), o);
    });
}

void assemble_labels(ScoreVolume&& scores, const CropResult& box,
                     const std::array<long, 3>& dims, const std::array<int, 3>& perm,
                     const std::array<int, 3>& flip, const AssemblyOptions& o,
                     std::uint8_t* labels) {
    const long bz = box.z1 - box.z0, by = box.y1 - box.y0, bx = box.x1 - box.x0;
    const long bvox = bz * by * bx, plane = by * bx;
    std::unique_ptr<float[]> B = scores_to_box(std::move(scores), box);
    // Labels are first computed in box order, then pasted onto the input grid.
    std::vector<std::uint8_t> L(static_cast<std::size_t>(checked_size<std::uint8_t>("box labels", {bz, by, bx})));
    parallel_for_static(bz, true, [&](long zb, long ze) {
        // Each z plane of the box is one contiguous run of by*bx voxels in every channel.
        for (long z = zb; z < ze; ++z) label_run(B.get(), bvox, z * plane, plane, o, L.data() + z * plane);
    });
    // The box scores are freed before the pass over the full input grid, lowering peak memory.
    B.reset();
    paste_box_reoriented<std::uint8_t>(L.data(), box, dims, perm, flip,
                                       static_cast<std::uint8_t>(background_class(o)), labels);
}

void assemble_maps(ScoreVolume&& scores, const CropResult& box, const std::array<long, 3>& dims,
                   const std::array<int, 3>& perm, const std::array<int, 3>& flip,
                   const AssemblyOptions& o, float* maps) {
    const long bvox = (box.z1 - box.z0) * (box.y1 - box.y0) * (box.x1 - box.x0);
    const long ovox = dims[0] * dims[1] * dims[2];
    std::unique_ptr<float[]> B = scores_to_box(std::move(scores), box);
    // The softmax is taken after resampling, so the interpolation acts on raw scores.
    probability_transform(B.get(), bvox, o);
    const int bg = background_class(o);
    // Outside the box the background channel gets 1 and every other channel 0, a one-hot of the
    // background class; channel c is a block of d0*d1*d2 values.
    for (long c = 0; c < o.n_out; ++c)
        paste_box_reoriented<float>(B.get() + c * bvox, box, dims, perm, flip,
                                    c == bg ? 1.0f : 0.0f, maps + c * ovox);
}

UpsampleGrid upsample_grid(const std::array<long, 3>& canon_extents,
                           const std::array<float, 16>& M, float spacing, const CropResult& box,
                           const ScoreVolume& scores) {
    UpsampleGrid g;
    // Only the diagonal of M is read, as voxel sizes in z, y, x order.
    const std::array<float, 3> v = {std::fabs(M[10]), std::fabs(M[5]), std::fabs(M[0])};
    g.extents = compute_new_shape(canon_extents, v, {spacing, spacing, spacing});
    const long start[3] = {box.z0, box.y0, box.x0};
    const long ext[3] = {scores.nz, scores.ny, scores.nx};
    for (int a = 0; a < 3; ++a) {
        // The box start is scaled to the new spacing. Example: start 10 at voxel size 1.2 with
        // spacing 1.0 gives lo 12, and 100 score voxels give hi = min(112, extents).
        g.lo[a] = std::llround(static_cast<double>(start[a]) * static_cast<double>(v[a]) /
                               static_cast<double>(spacing));
        g.hi[a] = std::min(g.lo[a] + ext[a], g.extents[a]);
    }
    // Columns 0, 1, 2 are canonical x, y, z; the outer corner of voxel 0 stays.
    const float f[3] = {spacing / v[2], spacing / v[1], spacing / v[0]};
    for (int r = 0; r < 3; ++r) {
        float t = M[4 * r + 3];
        for (int c = 0; c < 3; ++c) {
            g.affine[4 * r + c] = M[4 * r + c] * f[c];
            // Keeps the outer corner: old corner T - 0.5 M equals new corner t - 0.5 M f when t =
            // T + 0.5 M (f - 1). Example: entry 1.2, spacing 1.0, f about 0.833: t moves by -0.1,
            // and both corners sit 0.6 before T.
            t += 0.5f * M[4 * r + c] * (f[c] - 1.0f);
        }
        g.affine[4 * r + 3] = t;
    }
    g.affine[15] = 1.0f;
    return g;
}

void assemble_labels_upsampled(const ScoreVolume& scores, const UpsampleGrid& g,
                               const AssemblyOptions& o, std::uint8_t* labels) {
    const long Z = g.extents[0], Y = g.extents[1], X = g.extents[2];
    // The whole grid starts as background; only the clipped box rows are labelled afterwards.
    std::fill(labels, labels + Z * Y * X, static_cast<std::uint8_t>(background_class(o)));
    const long nzb = g.hi[0] - g.lo[0], nyb = g.hi[1] - g.lo[1], nxb = g.hi[2] - g.lo[2];
    // A box clipped to nothing, its start at or past the extents, leaves only background.
    if (nzb <= 0 || nyb <= 0 || nxb <= 0) return;
    const long svox = scores.nz * scores.ny * scores.nx;
    const float* s = scores.data.data();
    const long pairs = nzb * nyb;
    // Work is split over (z, y) row pairs, p = dz * nyb + dy.
    parallel_for_static(pairs, true, [&](long pb, long pe) {
        for (long p = pb; p < pe; ++p) {
            const long dz = p / nyb, dy = p % nyb;
            const long z = g.lo[0] + dz, y = g.lo[1] + dy;
            // Scores are read with their own row stride scores.nx, since clipping can make nxb
            // shorter than a score row; output rows start at lo[2] of the full grid.
            label_run(s, svox, (dz * scores.ny + dy) * scores.nx, nxb, o,
                      labels + (z * Y + y) * X + g.lo[2]);
        }
    });
}

void assemble_maps_upsampled(ScoreVolume& scores, const UpsampleGrid& g,
                             const AssemblyOptions& o, float* maps) {
    const long Z = g.extents[0], Y = g.extents[1], X = g.extents[2];
    const long svox = scores.nz * scores.ny * scores.nx;
    // The softmax runs on the model-grid scores in place, so the caller's scores hold
    // probabilities afterwards.
    probability_transform(scores.data.data(), svox, o);
    const int bg = background_class(o);
    // Clamped at zero, so a box clipped away in x takes the all-fill branch.
    const long nxb = std::max(0L, g.hi[2] - g.lo[2]);
    for (long c = 0; c < o.n_out; ++c) {
        const float fill = c == bg ? 1.0f : 0.0f;
        float* row = maps + c * Z * Y * X;
        const float* src = scores.data.data() + c * svox;
        for (long z = 0; z < Z; ++z) {
            const bool inz = z >= g.lo[0] && z < g.hi[0];
            for (long y = 0; y < Y; ++y, row += X) {
                if (!inz || y < g.lo[1] || y >= g.hi[1] || nxb == 0) {
                    std::fill(row, row + X, fill);
                    continue;
                }
                std::fill(row, row + g.lo[2], fill);
                // Copies the first nxb values of the matching score row; z and y are taken
                // relative to the box start.
                std::memcpy(row + g.lo[2],
                            src + ((z - g.lo[0]) * scores.ny + (y - g.lo[1])) * scores.nx,
                            nxb * sizeof(float));
                std::fill(row + g.hi[2], row + X, fill);
            }
        }
    }
}

}  // namespace velk
