/*
 * Checks the preprocessing steps on small hand-built volumes: cropping to the box of nonzero
 * voxels, in-place z-scoring, computing resampled extents from voxel spacings, and trilinear and
 * cubic resampling. The make helper fills a z-major volume from a function of the voxel index, and
 * most tests index results by hand with that same layout. Refusal cases expect std::runtime_error
 * with an exact message, so any change to the library's wording must be mirrored here. The
 * thread-count test changes the OpenMP team size and sets it back to the default at the end.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "preprocess.h"

namespace {

// f is called once per voxel in z, y, x order, so a stateful f such as a random generator gives
// the same sequence on every run.
velk::Volume make(long nz, long ny, long nx, const std::function<float(long, long, long)>& f) {
    velk::Volume v{std::vector<float>(nz * ny * nx), nz, ny, nx};
    for (long z = 0; z < nz; ++z)
        for (long y = 0; y < ny; ++y)
            for (long x = 0; x < nx; ++x) v.data[(z * ny + y) * nx + x] = f(z, y, x);
    return v;
}

// The box is half-open per axis; tying the cropped extents to it catches a copy of the wrong size
// even when the box itself is right.
void expect_box(const velk::CropResult& r, std::array<long, 6> box) {
    EXPECT_EQ((std::array<long, 6>{r.z0, r.z1, r.y0, r.y1, r.x0, r.x1}), box);
    EXPECT_EQ(r.volume.nz, r.z1 - r.z0);
    EXPECT_EQ(r.volume.ny, r.y1 - r.y0);
    EXPECT_EQ(r.volume.nx, r.x1 - r.x0);
}

// Negative zero counts as zero, so nothing is nonzero and the full box comes back; signbit shows
// the stored values are copied as they are, not rewritten to +0.
TEST(Crop, AllZeroVolumeIsReturnedWhole) {
    const velk::Volume v = make(3, 4, 5, [](long, long, long) { return -0.0f; });
    const velk::CropResult r = velk::crop_to_nonzero(v);
    expect_box(r, {0, 3, 0, 4, 0, 5});
    EXPECT_EQ(r.volume.data.size(), 60u);
    EXPECT_TRUE(std::signbit(r.volume.data[0]));
    // An empty Volume gives an all-zero box instead of failing.
    expect_box(velk::crop_to_nonzero(velk::Volume{}), {0, 0, 0, 0, 0, 0});
}

TEST(Crop, TightBoxNanInsideNegativeZeroOutside) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    velk::Volume v = make(6, 7, 8, [](long, long, long) { return 0.0f; });
    // NaN is not equal to zero, so it counts as nonzero and opens the box at (1, 2, 3); -2 at (4,
    // 5, 6) closes it at (5, 6, 7), leaving the -0.0 corner outside.
    v.data[(1 * 7 + 2) * 8 + 3] = nan;
    v.data[(4 * 7 + 5) * 8 + 6] = -2.0f;
    v.data[(5 * 7 + 6) * 8 + 7] = -0.0f;
    const velk::CropResult r = velk::crop_to_nonzero(v);
    expect_box(r, {1, 5, 2, 6, 3, 7});
    EXPECT_TRUE(std::isnan(r.volume.data[0]));
    EXPECT_EQ(r.volume.data.back(), -2.0f);

    // A single nonzero voxel at (2, 0, 3) gives a 1 x 1 x 1 box holding just that value.
    velk::Volume one = make(4, 4, 4, [](long z, long y, long x) {
        return z == 2 && y == 0 && x == 3 ? 5.0f : 0.0f;
    });
    const velk::CropResult r1 = velk::crop_to_nonzero(one);
    expect_box(r1, {2, 3, 0, 1, 3, 4});
    EXPECT_EQ(r1.volume.data, std::vector<float>{5.0f});
}

TEST(ZScore, ConstantNanAndKnownValues) {
    velk::Volume c = make(2, 3, 4, [](long, long, long) { return 7.5f; });
    // Zero variance gives 0 everywhere, not the NaN that dividing by zero would give.
    velk::zscore_inplace(c);
    for (float v : c.data) EXPECT_EQ(v, 0.0f);

    velk::Volume n = make(1, 2, 2, [](long, long x, long) { return x ? 1.0f : 2.0f; });
    n.data[1] = std::numeric_limits<float>::quiet_NaN();
    // One NaN poisons the mean and deviation, so every output is NaN.
    velk::zscore_inplace(n);
    for (float v : n.data) EXPECT_TRUE(std::isnan(v));

    // 1, 2, 3, 4: mean 2.5, population sd sqrt(1.25).
    velk::Volume k{{1, 2, 3, 4}, 1, 1, 4};
    velk::zscore_inplace(k);
    const float sd = static_cast<float>(std::sqrt(1.25));
    // Exact equality: for 1 the result is (1 - 2.5) / 1.118 = -1.342, with the population
    // deviation, not the sample one.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(k.data[i], (static_cast<float>(i + 1) - 2.5f) / sd);

    velk::Volume e;
    velk::zscore_inplace(e);
    EXPECT_TRUE(e.data.empty());
}

TEST(NewShape, RoundingTable) {
    struct Case {
        long extent;
        float cur, target;
        long expect;
    } cases[] = {{3, 1.0f, 2.0f, 2}, {1, 0.4f, 1.0f, 0}, {256, 1.0f, 0.75f, 341},
                 {181, 1.0f, 0.75f, 241}, {100, 2.0f, 0.5f, 400}, {5, 0.9f, 1.8f, 3}};
    // Each row is round(extent * cur / target): 3 / 2 = 1.5 rounds up to 2, 0.4 rounds down to 0
    // (no minimum of one), 256 / 0.75 = 341.3 gives 341, 5 * 0.9 / 1.8 = 2.5 gives 3. The unit
    // third axis stays 1.
    for (const Case& c : cases) {
        const auto r = velk::compute_new_shape({c.extent, c.extent, 1}, {c.cur, c.cur, 1.0f},
                                               {c.target, c.target, 1.0f});
        EXPECT_EQ(r[0], c.expect) << c.extent << " " << c.cur << "/" << c.target;
        EXPECT_EQ(r[1], c.expect);
        EXPECT_EQ(r[2], 1);
    }
}

// Extents that do not round to a count are refused, naming the extents; the
// largest count that still fits passes.
TEST(NewShape, UnrepresentableExtentsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::array<long, 3> extents;
        std::array<float, 3> cur, target;
        const char* message;  // null: accepted
    } cases[] = {
        {{8, 8, 8}, {1, 1, 1}, {1e-30f, 1e-30f, 1e-30f}, "resampled extents (8e+30, 8e+30, 8e+30) cannot be represented"},
        {{8, 8, 8}, {1e20f, 1e20f, 1e20f}, {0.75f, 0.75f, 0.75f},
         "resampled extents (1.06667e+21, 1.06667e+21, 1.06667e+21) cannot be represented"},
        {{8, 8, 8}, {nan, 1, 1}, {1, 1, 1}, "resampled extents (nan, 8, 8) cannot be represented"},
        {{8, 8, 8}, {1, inf, 1}, {1, 1, 1}, "resampled extents (8, inf, 8) cannot be represented"},
        {{8, 8, 8}, {1, 1, 1}, {1, 1, -2}, "resampled extents (8, 8, -4) cannot be represented"},
        {{1L << 62, 1, 1}, {2, 1, 1}, {1, 1, 1}, "resampled extents (9.22337e+18, 1, 1) cannot be represented"},
        {{1L << 62, 1, 1}, {1, 1, 1}, {1, 1, 1}, nullptr},
    };
    for (const Case& c : cases) {
        try {
            const auto r = velk::compute_new_shape(c.extents, c.cur, c.target);
            if (c.message) {
                ADD_FAILURE() << "accepted " << r[0] << " " << r[1] << " " << r[2] << ", want " << c.message;
            } else {
                EXPECT_EQ(r, c.extents);
            }
        } catch (const std::runtime_error& e) {
            // For accepted rows "(accepted)" never matches, so an unexpected throw fails and shows
            // its own message.
            EXPECT_STREQ(e.what(), c.message ? c.message : "(accepted)");
        }
    }
}

// Output and pass buffers whose size overflows are refused before any is allocated.
TEST(Resample, SizesThatCannotBeRepresentedAreRefused) {
    const velk::Volume v = make(4, 4, 4, [](long, long, long) { return 1.0f; });
    // 3000000^3 = 2.7e19 exceeds 2^63. With an x extent of 2^60 the output fits, but the x-pass
    // buffer of 4 * 4 * 2^60 = 2^64 does not, so the check must cover the intermediate buffers
    // too.
    const long big = 3000000, k60 = 1L << 60;
    struct Case {
        std::array<long, 3> out;
        bool cubic;
        const char* message;
    } cases[] = {
        {{big, big, big}, false, "size of the resampled volume (3000000 x 3000000 x 3000000) cannot be represented"},
        {{big, big, big}, true, "size of the resampled volume (3000000 x 3000000 x 3000000) cannot be represented"},
        {{1, 1, k60}, true, "size of the x-pass buffer (4 x 4 x 1152921504606846976) cannot be represented"},
    };
    for (const Case& c : cases) {
        try {
            if (c.cubic)
                velk::resample_cubic(v, c.out[0], c.out[1], c.out[2]);
            else
                velk::resample_trilinear(v, c.out[0], c.out[1], c.out[2]);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Resample, HandComputedTrilinearCase) {
    // Source coordinates -0.25, 0.25, 0.75, 1.25; the edges clamp.
    const velk::Volume v{{0.0f, 4.0f}, 1, 1, 2};
    // Source coordinate is (i + 0.5) * 2 / 4 - 0.5; -0.25 clamps to 0 giving 0, 0.25 gives 1, 0.75
    // gives 3, 1.25 clamps to 1 giving 4.
    EXPECT_EQ(velk::resample_trilinear(v, 1, 1, 4).data, (std::vector<float>{0, 1, 3, 4}));
    // Half-voxel convention of 4 -> 2: samples at 0.5 and 2.5.
    const velk::Volume w{{0, 1, 2, 3}, 1, 1, 4};
    EXPECT_EQ(velk::resample_trilinear(w, 1, 1, 2).data, (std::vector<float>{0.5f, 2.5f}));
    // Cubic 4 -> 2 at t = 0.5 with taps (0, 0, 1, 2) and (1, 2, 3, 3): the
    // clamped edge taps bend the ramp.
    const velk::Volume c = velk::resample_cubic(w, 1, 1, 2);
    // Exact equality, so any change to the cubic kernel or to edge clamping shows here.
    EXPECT_EQ(c.data, (std::vector<float>{0.4375f, 2.5625f}));
}

TEST(Resample, SameExtentsIdentityConstantsStayConstant) {
    std::mt19937 rng(5);
    const velk::Volume r = make(9, 10, 11, [&](long, long, long) {
        return std::uniform_real_distribution<float>(-3, 3)(rng);
    });
    // Equal extents put every source coordinate on a voxel centre, so both give bit-exact copies.
    EXPECT_EQ(velk::resample_trilinear(r, 9, 10, 11).data, r.data);
    EXPECT_EQ(velk::resample_cubic(r, 9, 10, 11).data, r.data);
    const velk::Volume c = make(7, 6, 5, [](long, long, long) { return 2.75f; });
    // Upsampling to 13 and downsampling to 4, 3 and 2 must keep a constant, border voxels
    // included, so the weights must sum to one.
    for (auto ext : {std::array<long, 3>{13, 4, 9}, std::array<long, 3>{3, 11, 2}}) {
        for (const velk::Volume& o : {velk::resample_trilinear(c, ext[0], ext[1], ext[2]),
                                      velk::resample_cubic(c, ext[0], ext[1], ext[2])}) {
            ASSERT_EQ(o.data.size(), static_cast<size_t>(ext[0] * ext[1] * ext[2]));
            for (float v : o.data) EXPECT_FLOAT_EQ(v, 2.75f);
        }
    }
}

// Both interpolations reproduce a linear function of the source coordinate at
// every output voxel whose taps lie inside the volume.
TEST(Resample, LinearRampAwayFromClampedBorders) {
    const long n[3] = {12, 10, 14}, m[3] = {17, 7, 20};
    auto ramp = [](double z, double y, double x) { return 0.5 * z - 1.25 * y + 2.0 * x + 3.0; };
    const velk::Volume in = make(n[0], n[1], n[2], [&](long z, long y, long x) {
        return static_cast<float>(ramp(z, y, x));
    });
    for (int cubic = 0; cubic < 2; ++cubic) {
        const velk::Volume o = cubic ? velk::resample_cubic(in, m[0], m[1], m[2])
                                     : velk::resample_trilinear(in, m[0], m[1], m[2]);
        const double margin = cubic ? 1.0 : 0.0;
        long checked = 0;
        for (long z = 0; z < m[0]; ++z)
            for (long y = 0; y < m[1]; ++y)
                for (long x = 0; x < m[2]; ++x) {
                    const long i[3] = {z, y, x};
                    double s[3];
                    bool inside = true;
                    for (int a = 0; a < 3; ++a) {
                        // Same source-coordinate mapping as the resamplers; for x, 14 to 20 at
                        // index 0 gives 0.35 - 0.5 = -0.15, outside for both.
                        s[a] = (i[a] + 0.5) * n[a] / m[a] - 0.5;
                        // Trilinear is exact wherever the coordinate lies in [0, n - 1]; cubic
                        // also needs its outer taps unclamped, hence one voxel of margin below and
                        // two above.
                        inside &= s[a] >= margin && s[a] <= n[a] - 1 - margin - (cubic ? 1 : 0);
                    }
                    if (!inside) continue;
                    ++checked;
                    EXPECT_NEAR(o.data[(z * m[1] + y) * m[2] + x], ramp(s[0], s[1], s[2]), 2e-4)
                        << "cubic=" << cubic << " at " << z << "," << y << "," << x;
                }
        // Keeps the test from passing when the inside check excludes almost every voxel.
        EXPECT_GT(checked, 200);
    }
}

TEST(Resample, ZeroOutputExtent) {
    const velk::Volume in{{1, 2, 3, 4}, 1, 2, 2};
    for (const velk::Volume& o :
         {velk::resample_trilinear(in, 0, 3, 3), velk::resample_cubic(in, 2, 0, 2)}) {
        EXPECT_TRUE(o.data.empty());
    }
    // A zero extent gives no data, but the other extents are still recorded.
    EXPECT_EQ(velk::resample_trilinear(in, 0, 3, 3).ny, 3);
}

// The static schedule gives every thread whole planes: results are the same
// bit for bit with one thread and with any team size.
TEST(Resample, BitwiseSameForAnyThreadCount) {
    std::mt19937 rng(9);
    const velk::Volume in = make(70, 66, 75, [&](long, long, long) {
        return std::normal_distribution<float>(0, 1)(rng);
    });
    const int all = omp_get_max_threads();
    // The single-thread result is the reference; memcmp then compares bits, so even the signs of
    // zeros must match for team sizes 3 and the default.
    omp_set_num_threads(1);
    const velk::Volume c1 = velk::resample_cubic(in, 93, 88, 100);
    const velk::Volume t1 = velk::resample_trilinear(c1, 70, 66, 75);
    for (int threads : {3, all}) {
        omp_set_num_threads(threads);
        const velk::Volume cn = velk::resample_cubic(in, 93, 88, 100);
        const velk::Volume tn = velk::resample_trilinear(cn, 70, 66, 75);
        EXPECT_EQ(0, std::memcmp(cn.data.data(), c1.data.data(), c1.data.size() * 4));
        EXPECT_EQ(0, std::memcmp(tn.data.data(), t1.data.data(), t1.data.size() * 4));
    }
    // Restores the default team for the tests that follow.
    omp_set_num_threads(all);
}

}  // namespace
