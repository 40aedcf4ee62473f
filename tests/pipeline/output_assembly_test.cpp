#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orient.h"
#include "output_assembly.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The SPM class of each of the 18 model classes; 5 is the background.
const std::uint8_t kSpmOf[18] = {5, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 0};

// One voxel per case: class-major scores of a 1 x 1 x n volume.
velk::ScoreVolume voxels(const std::vector<std::vector<float>>& per_voxel) {
    const long n = static_cast<long>(per_voxel.size());
    const long K = static_cast<long>(per_voxel[0].size());
    velk::ScoreVolume s{std::vector<float>(K * n), K, 1, 1, n};
    for (long v = 0; v < n; ++v)
        for (long c = 0; c < K; ++c) s.data[c * n + v] = per_voxel[v][c];
    return s;
}

velk::UpsampleGrid whole(const velk::ScoreVolume& s) {
    velk::UpsampleGrid g;
    g.extents = {s.nz, s.ny, s.nx};
    g.hi = g.extents;
    return g;
}

std::vector<std::uint8_t> labels_of(const velk::ScoreVolume& s, const velk::AssemblyOptions& o) {
    std::vector<std::uint8_t> l(s.nz * s.ny * s.nx, 99);
    velk::assemble_labels_upsampled(s, whole(s), o, l.data());
    return l;
}

TEST(Labels, RuleTable) {
    velk::AssemblyOptions o;
    o.num_classes = o.n_out = 3;
    const auto l = labels_of(voxels({{1, 1, 1},
                                     {0, 2, 2},
                                     {-5, -4, -6},
                                     {1, kNaN, 0.5f},
                                     {kNaN, 1, 2},
                                     {0, 1, kNaN},
                                     {-INFINITY, -INFINITY, -1}}),
                             o);
    EXPECT_EQ(l, (std::vector<std::uint8_t>{0, 1, 1, 0, 0, 1, 2}));
}

TEST(Labels, SpmMerge) {
    velk::AssemblyOptions o;
    o.num_classes = 18, o.n_out = 6, o.class_map = 1;
    std::vector<float> equal(18, 0.3f);
    // Classes 3 and 13 dominate: groups 2 and 3 tie, the lower wins.
    std::vector<float> tie(18, -100.0f);
    tie[3] = tie[13] = 10.0f;
    // Class 14 and 16 (group 4) together beat the single largest class 1 (group 0).
    std::vector<float> sum(18, -100.0f);
    sum[1] = 1.0f, sum[14] = 0.7f, sum[16] = 0.7f;
    // Class 0 alone is the background group 5.
    std::vector<float> bg(18, -100.0f);
    bg[0] = 1.0f;
    EXPECT_EQ(labels_of(voxels({equal, tie, sum, bg}), o),
              (std::vector<std::uint8_t>{0, 2, 4, 5}));
    // One dominant class per voxel: every model class lands in its own SPM class.
    std::vector<std::vector<float>> one(18, std::vector<float>(18, -3.0f));
    for (int c = 0; c < 18; ++c) one[c][c] = 3.0f;
    EXPECT_EQ(labels_of(voxels(one), o), std::vector<std::uint8_t>(kSpmOf, kSpmOf + 18));
}

// Float64 softmax of one voxel's scores at temperature t, merged into the SPM
// classes when spm is set.
std::vector<double> softmax_reference(const std::vector<float>& s, float t, bool spm) {
    double top = -INFINITY;
    for (float x : s) top = std::max(top, x / static_cast<double>(t));
    std::vector<double> p(s.size());
    double total = 0;
    for (size_t c = 0; c < s.size(); ++c) total += p[c] = std::exp(s[c] / static_cast<double>(t) - top);
    for (double& x : p) x /= total;
    if (!spm) return p;
    std::vector<double> g(6, 0.0);
    for (size_t c = 0; c < 18; ++c) g[kSpmOf[c]] += p[c];
    return g;
}

TEST(Maps, SoftmaxSumsToOneTemperatureFlattensSpmGroups) {
    std::mt19937 rng(2);
    std::vector<std::vector<float>> v(50, std::vector<float>(18));
    for (auto& s : v)
        for (float& x : s) x = std::normal_distribution<float>(0, 4)(rng);
    // At 0.01 the scaled scores reach several hundred: exp overflows unless
    // the largest is taken off first; at 1e-38 the scaled scores themselves
    // overflow unless it is taken off before scaling.
    for (int spm = 0; spm < 2; ++spm) {
        for (float t : {1.0f, 0.01f, 1e-38f, 1e6f}) {
            velk::AssemblyOptions o;
            o.num_classes = 18, o.n_out = spm ? 6 : 18, o.class_map = spm, o.tpm_t = t;
            velk::ScoreVolume s = voxels(v);
            std::vector<float> m(o.n_out * 50, -1.0f);
            velk::assemble_maps_upsampled(s, whole(s), o, m.data());
            for (long i = 0; i < 50; ++i) {
                const std::vector<double> want = softmax_reference(v[i], t, spm);
                double total = 0;
                for (long c = 0; c < o.n_out; ++c) {
                    ASSERT_TRUE(std::isfinite(m[c * 50 + i])) << "t " << t << " voxel " << i;
                    EXPECT_NEAR(m[c * 50 + i], want[c], 1e-5) << "t " << t << " voxel " << i;
                    total += m[c * 50 + i];
                }
                EXPECT_NEAR(total, 1.0, 1e-5);
                if (t > 1) {
                    const int count[6] = {10, 1, 2, 2, 2, 1};
                    for (long c = 0; c < o.n_out; ++c)
                        EXPECT_NEAR(m[c * 50 + i], (spm ? count[c] : 1) / 18.0, 1e-4);
                }
            }
        }
    }
    // Equal scores: exactly uniform.
    velk::AssemblyOptions o;
    o.num_classes = o.n_out = 4;
    velk::ScoreVolume s = voxels({{2, 2, 2, 2}});
    std::vector<float> m(4);
    velk::assemble_maps_upsampled(s, whole(s), o, m.data());
    EXPECT_EQ(m, (std::vector<float>(4, 0.25f)));
}

TEST(Maps, BitwiseSameForAnyThreadCount) {
    std::mt19937 rng(4);
    velk::ScoreVolume base{std::vector<float>(18 * 20 * 21 * 23), 18, 20, 21, 23};
    for (float& x : base.data) x = std::normal_distribution<float>(0, 3)(rng);
    velk::AssemblyOptions o;
    o.num_classes = 18, o.n_out = 6, o.class_map = 1, o.tpm_t = 0.7f;
    const int all = omp_get_max_threads();
    std::vector<std::vector<float>> maps;
    std::vector<std::vector<std::uint8_t>> labels;
    for (int threads : {1, 3, all}) {
        omp_set_num_threads(threads);
        velk::ScoreVolume s = base;
        labels.push_back(labels_of(s, o));
        maps.emplace_back(6 * base.nz * base.ny * base.nx);
        velk::assemble_maps_upsampled(s, whole(s), o, maps.back().data());
    }
    omp_set_num_threads(all);
    for (size_t i = 1; i < maps.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(maps[i].data(), maps[0].data(), maps[0].size() * 4));
        EXPECT_EQ(labels[i], labels[0]);
    }
}

TEST(Upsample, GridAffineBoxStartAndClipping) {
    // Axis-aligned 1 mm grid at the origin, 0.5 mm: 0.5 diagonal, -0.25 shift.
    std::array<float, 16> M{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    velk::CropResult box;
    box.z0 = 10, box.y0 = 0, box.x0 = 3;
    velk::ScoreVolume s{{}, 2, 5, 100, 4};
    velk::UpsampleGrid g = velk::upsample_grid({20, 30, 40}, M, 0.5f, box, s);
    EXPECT_EQ(g.affine, (std::array<float, 16>{0.5f, 0, 0, -0.25f, 0, 0.5f, 0, -0.25f, 0, 0,
                                               0.5f, -0.25f, 0, 0, 0, 1}));
    EXPECT_EQ(g.extents, (std::array<long, 3>{40, 60, 80}));
    EXPECT_EQ(g.lo, (std::array<long, 3>{20, 0, 6}));
    EXPECT_EQ(g.hi, (std::array<long, 3>{25, 60, 10}));  // y clipped at the grid edge

    // 1 mm to 0.75 mm: a box starting at voxel 10 starts at llround(13.333) = 13.
    g = velk::upsample_grid({20, 30, 40}, M, 0.75f, box, s);
    EXPECT_EQ(g.lo[0], 13);
    EXPECT_EQ(g.extents, (std::array<long, 3>{27, 40, 53}));

    // 2 mm to 3 mm: starts 2, 4, 7 scale to 1.33, 2.67, 4.67 and round to 1, 3, 5.
    const std::array<float, 16> M2{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    velk::CropResult box2;
    box2.z0 = 2, box2.y0 = 4, box2.x0 = 7;
    g = velk::upsample_grid({20, 30, 40}, M2, 3.0f, box2, s);
    EXPECT_EQ(g.lo, (std::array<long, 3>{1, 3, 5}));
    EXPECT_EQ(g.hi, (std::array<long, 3>{6, 20, 9}));

    // Unequal voxel sizes with a flipped axis: the outer corner of voxel 0 stays.
    M = {-2, 0, 0, 50, 0, 1, 0, -7, 0, 0, 3, 9, 0, 0, 0, 1};
    g = velk::upsample_grid({10, 10, 10}, M, 1.0f, box, s);
    for (int r = 0; r < 3; ++r) {
        const float corner_old = M[4 * r + 3] - 0.5f * (M[4 * r] + M[4 * r + 1] + M[4 * r + 2]);
        const float corner_new = g.affine[4 * r + 3] -
                                 0.5f * (g.affine[4 * r] + g.affine[4 * r + 1] + g.affine[4 * r + 2]);
        EXPECT_FLOAT_EQ(corner_old, corner_new);
    }
    EXPECT_EQ(g.affine[0], -1.0f);
    EXPECT_EQ(g.affine[10], 1.0f);
}

// Each axis is scaled by its own voxel size: extent llround(v / s * n), box
// start llround(a0 * v / s), box end min(start + score extent, extent), with
// v_x, v_y, v_z = |M[0][0]|, |M[1][1]|, |M[2][2]|.
TEST(Upsample, GridExtentsOnUnequalVoxelSizes) {
    struct Case {
        const char* name;
        float vx, vy, vz, spacing;
        std::array<long, 3> canon, start, scores, extents, lo, hi;  // z, y, x
    };
    const std::vector<Case> cases = {
        // 1 x 1 x 3 mm to 1.5 mm: Z' = 3/1.5 * 10 = 20, Y' = X' = 20/1.5 = 13.3 -> 13;
        // starts 2*2 = 4, 4/1.5 = 2.7 -> 3, 5/1.5 = 3.3 -> 3.
        {"thick slices", 1, 1, 3, 1.5f, {10, 20, 20}, {2, 4, 5}, {16, 9, 12}, {20, 13, 13}, {4, 3, 3},
         {20, 12, 13}},
        // 0.8 x 1.2 x 2.5 mm (x flipped) to 1 mm: Z' = 2.5 * 12 = 30, Y' = 1.2 * 30 = 36,
        // X' = 0.8 * 40 = 32; starts 2*2.5 = 5, 7*1.2 = 8.4 -> 8, 9*0.8 = 7.2 -> 7.
        {"three sizes", -0.8f, 1.2f, 2.5f, 1.0f, {12, 30, 40}, {2, 7, 9}, {20, 30, 30}, {30, 36, 32}, {5, 8, 7},
         {25, 36, 32}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::array<float, 16> M{k.vx, 0, 0, 4, 0, k.vy, 0, -6, 0, 0, k.vz, 2, 0, 0, 0, 1};
        velk::CropResult box;
        box.z0 = k.start[0], box.y0 = k.start[1], box.x0 = k.start[2];
        const velk::ScoreVolume s{{}, 2, k.scores[0], k.scores[1], k.scores[2]};
        const velk::UpsampleGrid g = velk::upsample_grid(k.canon, M, k.spacing, box, s);
        EXPECT_EQ(g.extents, k.extents);
        EXPECT_EQ(g.lo, k.lo);
        EXPECT_EQ(g.hi, k.hi);
    }
}

TEST(Upsample, LabelsAndMapsOutsideTheBox) {
    velk::ScoreVolume s{std::vector<float>(18 * 2 * 2 * 3, 0.0f), 18, 2, 2, 3};
    velk::UpsampleGrid g;
    g.extents = {3, 4, 4};
    g.lo = {1, 2, 2};
    g.hi = {3, 4, 4};  // x clipped to 2 of the 3 score columns
    for (int spm = 0; spm < 2; ++spm) {
        velk::AssemblyOptions o;
        o.num_classes = 18, o.n_out = spm ? 6 : 18, o.class_map = spm;
        std::vector<std::uint8_t> l(48, 99);
        velk::assemble_labels_upsampled(s, g, o, l.data());
        velk::ScoreVolume t = s;
        std::vector<float> m(o.n_out * 48, -1.0f);
        velk::assemble_maps_upsampled(t, g, o, m.data());
        const int bg = spm ? 5 : 0;
        for (long z = 0; z < 3; ++z)
            for (long y = 0; y < 4; ++y)
                for (long x = 0; x < 4; ++x) {
                    const long i = (z * 4 + y) * 4 + x;
                    const bool in = z >= 1 && y >= 2 && x >= 2;
                    EXPECT_EQ(l[i], in ? 0 : bg);
                    for (long c = 0; c < o.n_out; ++c) {
                        const float want = in ? (spm ? std::array<float, 6>{10, 1, 2, 2, 2, 1}[c]
                                                     : 1.0f) / 18.0f
                                              : (c == bg ? 1.0f : 0.0f);
                        EXPECT_FLOAT_EQ(m[c * 48 + i], want);
                    }
                }
    }
}

// Input-grid path: scores on the box grid whose label is known per voxel,
// pasted into the canonical grid and reoriented; checked against the
// canonical buffer copied back with copy_reorient_from_canonical.
TEST(InputGrid, BoxPastedAndReorientedForEveryRecord) {
    // The paste and reorientation are serial; one thread keeps 192 tiny runs cheap.
    const int all = omp_get_max_threads();
    omp_set_num_threads(1);
    const long nz = 5, ny = 6, nx = 7;
    velk::CropResult box;
    box.z0 = 1, box.z1 = 4, box.y0 = 0, box.y1 = 5, box.x0 = 2, box.x1 = 7;
    const long bz = 3, by = 5, bx = 5, bvox = bz * by * bx;
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int spm = 0; spm < 2; ++spm) {
        velk::AssemblyOptions o;
        o.num_classes = spm ? 18 : 4, o.n_out = spm ? 6 : 4, o.class_map = spm;
        const long K = o.num_classes;
        const int bg = spm ? 5 : 0;
        // Label of box voxel i is i mod K (SPM group of that class with SPM).
        velk::ScoreVolume base{std::vector<float>(K * bvox), K, bz, by, bx};
        std::vector<std::uint8_t> want_box(bvox);
        for (long i = 0; i < bvox; ++i) {
            for (long c = 0; c < K; ++c) base.data[c * bvox + i] = c == i % K ? 4.0f : -4.0f;
            want_box[i] = spm ? kSpmOf[i % K] : static_cast<std::uint8_t>(i % K);
        }
        std::vector<std::uint8_t> canon(nz * ny * nx, bg);
        for (long z = 0; z < bz; ++z)
            for (long y = 0; y < by; ++y)
                for (long x = 0; x < bx; ++x)
                    canon[((box.z0 + z) * ny + box.y0 + y) * nx + box.x0 + x] =
                        want_box[(z * by + y) * bx + x];
        for (auto& p : perms)
            for (int f = 0; f < 8; ++f) {
                std::array<int, 3> perm{p[0], p[1], p[2]}, flip;
                std::array<long, 3> dims;
                const long cext[3] = {nx, ny, nz};
                for (int a = 0; a < 3; ++a) {
                    flip[a] = f >> a & 1 ? -1 : 1;
                    dims[a] = cext[perm[a]];
                }
                const long n = dims[0] * dims[1] * dims[2];
                std::vector<std::uint8_t> want(n), got(n, 99);
                velk::copy_reorient_from_canonical<std::uint8_t, std::uint8_t>(
                    canon.data(), nz, ny, nx, dims[0], dims[1], dims[2], perm, flip, want.data());
                velk::assemble_labels(velk::ScoreVolume(base), box, dims, perm, flip, o,
                                      got.data());
                ASSERT_EQ(got, want) << "perm " << p[0] << p[1] << p[2] << " flips " << f;

                std::vector<float> maps(o.n_out * n, -1.0f);
                velk::assemble_maps(velk::ScoreVolume(base), box, dims, perm, flip, o,
                                    maps.data());
                for (long i = 0; i < n; ++i) {
                    double total = 0;
                    long best = 0;
                    for (long c = 0; c < o.n_out; ++c) {
                        total += maps[c * n + i];
                        if (maps[c * n + i] > maps[best * n + i]) best = c;
                    }
                    EXPECT_NEAR(total, 1.0, 1e-5);
                    EXPECT_EQ(best, want[i]);
                    if (!spm && want[i] == bg) { EXPECT_GT(maps[bg * n + i], 0.99f); }
                }
            }
    }
    omp_set_num_threads(all);
}

// Scores on a coarser model grid are resampled back to the box with trilinear
// interpolation: a constant score field stays constant.
TEST(InputGrid, ScoresResampledToTheBox) {
    velk::ScoreVolume s{std::vector<float>(3 * 4 * 4 * 4), 3, 4, 4, 4};
    for (long i = 0; i < 64; ++i) s.data[i] = 1.0f, s.data[64 + i] = 2.0f, s.data[128 + i] = 0.0f;
    velk::CropResult box;
    box.z0 = 0, box.z1 = 6, box.y0 = 1, box.y1 = 4, box.x0 = 0, box.x1 = 5;
    velk::AssemblyOptions o;
    o.num_classes = o.n_out = 3;
    const std::array<long, 3> dims{5, 4, 6};
    std::vector<float> maps(3 * 120);
    velk::assemble_maps(std::move(s), box, dims, {0, 1, 2}, {1, 1, 1}, o, maps.data());
    const float e0 = std::exp(1.0f - 2.0f), e2 = std::exp(0.0f - 2.0f);
    const float p1 = 1.0f / (e0 + 1.0f + e2);
    for (long i = 0; i < 120; ++i) {
        const long y = i / 5 % 4;
        const bool in = y >= 1;
        EXPECT_FLOAT_EQ(maps[120 + i], in ? p1 : 0.0f);
        EXPECT_FLOAT_EQ(maps[i], in ? e0 * p1 : 1.0f);
    }
}

}  // namespace
