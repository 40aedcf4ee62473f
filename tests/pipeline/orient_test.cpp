/*
 * Tests the orientation code in orient.h: choosing which world axis and sign each voxel axis of an
 * affine maps to, classifying degenerate grids, rewriting the affine for the canonical voxel
 * order, and copying voxel data into and out of that order. Each test first gets the perm and flip
 * record from axes_to_canonical and then passes it on to check_affine_grid, canonicalize_affine or
 * the copy functions. The expected values are worked out by hand in case tables. Round trips and
 * range copies are compared against whole-volume copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orient.h"

namespace {

using Affine = std::array<float, 16>;
using Rec = std::array<int, 3>;

// Builds a row-major 4x4 affine where entry A[4*r+c] is row r, column c. Columns 0..2 are the
// direction vectors of the voxel axes, and column 3 is the translation t. A{} zeroes the last row
// and A[15] sets it to 0 0 0 1.
Affine from_columns(std::array<float, 3> c0, std::array<float, 3> c1, std::array<float, 3> c2,
                    std::array<float, 3> t = {0, 0, 0}) {
    Affine A{};
    for (int r = 0; r < 3; ++r) {
        A[4 * r + 0] = c0[r];
        A[4 * r + 1] = c1[r];
        A[4 * r + 2] = c2[r];
        A[4 * r + 3] = t[r];
    }
    A[15] = 1;
    return A;
}

struct AxisCase {
    const char* name;
    Affine A;
    Rec perm, flip;
};

// In "mixed", column 0 is (0,-1,0), so axis 0 goes to world row 1 with flip -1. Column 1 goes to
// row 2 with flip +1 and column 2 to row 0 with flip -1, giving perm {1,2,0}. In the greedy case,
// column 0 takes row 0 because 1 > 0.5, so column 1 is left row 1 even though its row-0 entry 3 is
// larger.
TEST(Orient, AxisChoiceTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float h = std::sqrt(0.5f);
    const AxisCase cases[] = {
        {"diagonal", from_columns({2, 0, 0}, {0, 3, 0}, {0, 0, 4}), {0, 1, 2}, {1, 1, 1}},
        {"mixed", from_columns({0, -1, 0}, {0, 0, 1.5f}, {-2, 0, 0}), {1, 2, 0}, {-1, 1, -1}},
        {"45 degrees ties to lower row", from_columns({h, h, 0}, {-h, h, 0}, {0, 0, 1}), {0, 1, 2},
         {1, 1, 1}},
        {"zero column", from_columns({0, 0, 0}, {1, 0, 0}, {0, 0, 1}), {0, 1, 2}, {1, 1, 1}},
        {"all zero", from_columns({0, 0, 0}, {0, 0, 0}, {0, 0, 0}), {0, 1, 2}, {1, 1, 1}},
        {"negative zero is +1", from_columns({-0.0f, 0, 0}, {0, -0.0f, 0}, {0, 0, -0.0f}),
         {0, 1, 2}, {1, 1, 1}},
        {"greedy: earlier axis wins the row", from_columns({1, 0.5f, 0}, {3, 2, 0}, {0, 0, 1}),
         {0, 1, 2}, {1, 1, 1}},
        {"NaN entry never chosen", from_columns({nan, -1, 0}, {1, 0, 0}, {0, 0, 1}), {1, 0, 2},
         {-1, 1, 1}},
    };
    for (const auto& c : cases) {
        // Filled with 9 so that any field axes_to_canonical leaves unwritten fails the comparison
        // rather than matching by chance.
        Rec perm{9, 9, 9}, flip{9, 9, 9};
        velk::axes_to_canonical(c.A, perm, flip);
        EXPECT_EQ(perm, c.perm) << c.name;
        EXPECT_EQ(flip, c.flip) << c.name;
    }
}

// A column that is NaN throughout still gets the row the other columns leave free, with flip +1,
// so the record stays a valid permutation.
TEST(Orient, AllNanColumnGivesAValidRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Affine A = from_columns({1, 0, 0}, {nan, nan, nan}, {0, 0, 1});
    Rec perm, flip;
    velk::axes_to_canonical(A, perm, flip);
    EXPECT_EQ(perm, (Rec{0, 1, 2}));
    EXPECT_EQ(flip, (Rec{1, 1, 1}));
}

// The expected voxel sizes are the magnitudes of the entry each axis's record row selects, not the
// column lengths. For "oblique 45 degrees" that gives h, h, 1. For "shear leaves an axis no step",
// column 1 gets row 1, whose entry is 0. The cases expect 1e-6 to pass and 1e-30 to be rejected as
// a voxel_size fault.
TEST(Orient, DegenerateGridsAreNamed) {
    using velk::GridFault;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float h = std::sqrt(0.5f);
    // Returns a copy of A with its bottom row replaced, for the last-row cases.
    const auto last_row = [](Affine A, std::array<float, 4> row) {
        for (int c = 0; c < 4; ++c) A[12 + c] = row[c];
        return A;
    };
    // A scanner-like affine whose largest entry is the translation -126, which sets the scale for
    // last-row noise.
    const Affine scanner = from_columns({0.9f, -0.1f, 0}, {0.1f, 0.9f, 0}, {0, 0, 1.2f}, {-90, -126, -72});
    struct Case {
        const char* name;
        Affine A;
        GridFault fault;
        std::array<double, 3> size;  // checked unless the entries are not finite
    };
    const Case cases[] = {
        {"diagonal", from_columns({2, 0, 0}, {0, 3, 0}, {0, 0, 4}), GridFault::none, {2, 3, 4}},
        {"oblique 45 degrees", from_columns({h, h, 0}, {-h, h, 0}, {0, 0, 1}), GridFault::none, {h, h, 1}},
        {"permuted and flipped", from_columns({0, -1, 0}, {0, 0, 1.5f}, {-2, 0, 0}), GridFault::none,
         {1, 1.5, 2}},
        {"micrometre voxels", from_columns({1e-6f, 0, 0}, {0, 1e-6f, 0}, {0, 0, 1e-6f}), GridFault::none,
         {1e-6f, 1e-6f, 1e-6f}},
        {"all zero", from_columns({0, 0, 0}, {0, 0, 0}, {0, 0, 0}), GridFault::voxel_size, {0, 0, 0}},
        {"zero column", from_columns({0, 0, 0}, {1, 0, 0}, {0, 0, 1}), GridFault::voxel_size, {0, 0, 1}},
        {"1e-30 mm voxels", from_columns({1e-30f, 0, 0}, {0, 1e-30f, 0}, {0, 0, 1e-30f}),
         GridFault::voxel_size, {1e-30f, 1e-30f, 1e-30f}},
        {"shear leaves an axis no step", from_columns({1, 1, 0}, {1, 0, 0}, {0, 0, 1}), GridFault::voxel_size,
         {1, 0, 1}},
        {"two equal columns", from_columns({1, 1, 0}, {1, 1, 0}, {0, 0, 1}), GridFault::singular, {1, 1, 1}},
        {"nearly equal columns", from_columns({1, 1, 0}, {1, 1.0000001f, 0}, {0, 0, 1}), GridFault::singular,
         {1, 1.0000001f, 1}},
        {"NaN entry", from_columns({nan, -1, 0}, {1, 0, 0}, {0, 0, 1}), GridFault::not_finite, {}},
        {"infinite translation", from_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, inf, 0}),
         GridFault::not_finite, {}},
        // Last-row noise up to 1e-5 of the largest entry (126 here) is rounding.
        {"last row with rounding noise", last_row(scanner, {1e-3f, 0, -1e-3f, 1 + 1e-3f}), GridFault::none,
         {0.9, 0.9, 1.2}},
        {"transposed", last_row(from_columns({0.9f, 0.1f, 0}, {-0.1f, 0.9f, 0}, {0, 0, 1.2f}), {-90, -126, -72, 1}),
         GridFault::last_row, {0.9, 0.9, 1.2}},
        {"last row scaled", last_row(scanner, {0, 0, 0, 1 + 2e-3f}), GridFault::last_row, {0.9, 0.9, 1.2}},
    };
    for (const Case& c : cases) {
        Rec perm, flip;
        velk::axes_to_canonical(c.A, perm, flip);
        const velk::GridCheck g = velk::check_affine_grid(c.A, perm);
        EXPECT_EQ(static_cast<int>(g.fault), static_cast<int>(c.fault)) << c.name;
        // not_finite cases carry no expected sizes.
        if (c.fault == GridFault::not_finite) continue;
        // The tolerance is relative, so a size of 0 must match exactly.
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(g.voxel_size[j], c.size[j], 1e-7 * c.size[j]) << c.name;
    }
}

TEST(Orient, CanonicalAffine) {
    // Identity record: M equals A.
    const Affine A = from_columns({2, 0, 0}, {0, 3, 0}, {0, 0, 4}, {5, 6, 7});
    Rec perm, flip;
    velk::axes_to_canonical(A, perm, flip);
    EXPECT_EQ(velk::canonicalize_affine(A, perm, flip, {10, 11, 12}), A);

    // x reversed: M[0][0] = 1, M[0][3] = t0 - (d0 - 1).
    const Affine B = from_columns({-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {20, -3, 4});
    velk::axes_to_canonical(B, perm, flip);
    // With d0 = 8, canonical index 0 is input index 7, whose world x is 20 - 7 = 13.
    const Affine M = velk::canonicalize_affine(B, perm, flip, {8, 5, 6});
    EXPECT_EQ(M, from_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {13, -3, 4}));
}

// Every one of the 48 permutations and flips: each canonical voxel maps to the
// same world point as its input voxel, and the copy back restores the input.
TEST(Orient, AllRecordsKeepWorldPointsAndRoundTrip) {
    // The extents and voxel sizes differ per axis, so any mixed-up axis shows as a wrong extent or
    // world point.
    const long d[3] = {3, 4, 5};
    const float size[3] = {0.5f, 1.25f, 2.0f};
    int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    std::mt19937 rng(1);
    std::vector<float> f(d[0] * d[1] * d[2]);
    std::vector<unsigned char> u(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        f[i] = std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng);
        u[i] = static_cast<unsigned char>(rng());
    }
    for (auto& p : perms) {
        for (int s = 0; s < 8; ++s) {
            Affine A{};
            A[15] = 1;
            // Puts voxel axis a along world row p[a], negated when bit a of s is set. The 6
            // permutations times 8 sign patterns give the 48 records.
            for (int a = 0; a < 3; ++a) A[4 * p[a] + a] = (s >> a & 1 ? -1.0f : 1.0f) * size[a];
            // A nonzero translation makes the shift that canonicalize_affine adds for flipped axes
            // matter.
            A[3] = 10, A[7] = -20, A[11] = 30;
            Rec perm, flip;
            velk::axes_to_canonical(A, perm, flip);
            ASSERT_EQ(perm, (Rec{p[0], p[1], p[2]}));
            const Affine M = velk::canonicalize_affine(A, perm, flip, {d[0], d[1], d[2]});
            velk::Volume v;
            velk::copy_reorient_to_canonical<float>(f.data(), d[0], d[1], d[2], perm, flip, v);
            ASSERT_EQ(v.nx * v.ny * v.nz, d[0] * d[1] * d[2]);
            // The canonical extent along world axis perm[0] must equal the input extent d0.
            EXPECT_EQ((std::array<long, 3>{v.nx, v.ny, v.nz})[perm[0]], d[0]);
            for (long k2 = 0; k2 < d[2]; ++k2)
                for (long k1 = 0; k1 < d[1]; ++k1)
                    for (long k0 = 0; k0 < d[0]; ++k0) {
                        const long k[3] = {k0, k1, k2};
                        long c[3];
                        for (int a = 0; a < 3; ++a)
                            c[perm[a]] = flip[a] == 1 ? k[a] : d[a] - 1 - k[a];
                        for (int r = 0; r < 3; ++r) {
                            const float w_in = A[4 * r] * k0 + A[4 * r + 1] * k1 +
                                               A[4 * r + 2] * k2 + A[4 * r + 3];
                            const float w_can = M[4 * r] * c[0] + M[4 * r + 1] * c[1] +
                                                M[4 * r + 2] * c[2] + M[4 * r + 3];
                            // World coordinates reach about 40 here, so 1e-4 allows float rounding
                            // in the sums.
                            EXPECT_NEAR(w_in, w_can, 1e-4f);
                        }
                        // Canonical data is x-fastest, at (cz*ny + cy)*nx + cx. The input is
                        // column-major with k0 fastest.
                        EXPECT_EQ(v.data[(c[2] * v.ny + c[1]) * v.nx + c[0]],
                                  f[k0 + d[0] * (k1 + d[1] * k2)]);
                    }
            // The -1 fill makes any element the reverse copy misses fail the memcmp. memcmp asks
            // for bitwise equality.
            std::vector<float> back(f.size(), -1.0f);
            // The canonical extents are passed as nz, ny, nx, followed by the input extents d0,
            // d1, d2.
            velk::copy_reorient_from_canonical<float, float>(v.data.data(), v.nz, v.ny, v.nx, d[0],
                                                             d[1], d[2], perm, flip, back.data());
            EXPECT_EQ(0, std::memcmp(back.data(), f.data(), f.size() * sizeof(float)));
            // The same round trip for bytes. The Volume holds floats, which represent 0..255
            // exactly, so converting back must restore every byte.
            velk::Volume vu;
            velk::copy_reorient_to_canonical<unsigned char>(u.data(), d[0], d[1], d[2], perm,
                                                            flip, vu);
            // Narrows the canonical float voxels back to bytes for the reverse copy.
            std::vector<unsigned char> cu(vu.data.begin(), vu.data.end());
            std::vector<unsigned char> ub(u.size(), 0);
            velk::copy_reorient_from_canonical<unsigned char, unsigned char>(
                cu.data(), vu.nz, vu.ny, vu.nx, d[0], d[1], d[2], perm, flip, ub.data());
            EXPECT_EQ(ub, u);
        }
    }
}

// Pieces of the element range, cut inside and at the ends of rows, copy the
// same as the whole volume, both ways.
TEST(Orient, RangesCopyLikeTheWholeVolume) {
    // With rows of 5 and slices of 20, the cuts fall inside a row (1, 4, 7, 33), at a row end (5),
    // at a slice end (20), and on the last element (59, 60).
    const long d[3] = {5, 4, 3};
    const long n = d[0] * d[1] * d[2];
    std::vector<float> f(n);
    // Each element holds its own index, so a misplaced element shows in the comparison.
    for (long i = 0; i < n; ++i) f[i] = static_cast<float>(i);
    const Rec records[][2] = {{{0, 1, 2}, {1, 1, 1}}, {{2, 0, 1}, {-1, 1, -1}}, {{1, 2, 0}, {1, -1, 1}}};
    const std::vector<long> cuts = {0, 1, 4, 5, 7, 20, 33, 59, 60};
    for (const auto& r : records) {
        velk::Volume whole;
        velk::copy_reorient_to_canonical<float>(f.data(), d[0], d[1], d[2], r[0], r[1], whole);
        std::vector<float> canon(n, -1.0f), back(n, -1.0f);
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            const long first = cuts[k], count = cuts[k + 1] - cuts[k];
            // The source pointer is advanced to first, while first is also passed as the global
            // index that fixes where the elements land in the full canonical array.
            velk::copy_range_to_canonical<float>(f.data() + first, d[0], d[1], d[2], r[0], r[1],
                                                 first, count, canon.data());
            // Reads from the whole canonical volume and writes input elements first..first+count-1
            // through back + first.
            velk::copy_range_from_canonical<float, float>(whole.data.data(), d[0], d[1], d[2], r[0],
                                                          r[1], first, count, back.data() + first);
        }
        EXPECT_EQ(canon, whole.data) << "perm " << r[0][0] << r[0][1] << r[0][2];
        EXPECT_EQ(back, f) << "perm " << r[0][0] << r[0][1] << r[0][2];
    }
}

// Copies the values as an n x 1 x 1 volume with the identity record, so only the element
// conversion to float is exercised.
template <typename T>
std::vector<float> convert(const std::vector<T>& in) {
    velk::Volume v;
    velk::copy_reorient_to_canonical<T>(in.data(), static_cast<long>(in.size()), 1, 1, {0, 1, 2},
                                        {1, 1, 1}, v);
    return v.data;
}

TEST(Orient, ElementTypesConvertToFloat) {
    using V = std::vector<float>;
    EXPECT_EQ(convert<signed char>({-128, -1, 0, 127}), (V{-128, -1, 0, 127}));
    EXPECT_EQ(convert<unsigned char>({0, 1, 255}), (V{0, 1, 255}));
    EXPECT_EQ(convert<short>({-32768, -1, 32767}), (V{-32768, -1, 32767}));
    EXPECT_EQ(convert<unsigned short>({0, 65535}), (V{0, 65535}));
    // Above 2^24: nearest float (ties to even).
    EXPECT_EQ(convert<int>({16777217, 16777219, -2147483647 - 1, 2147483647}),
              (V{16777216.0f, 16777220.0f, -2147483648.0f, 2147483648.0f}));
    // 2147483649 rounds to 2^31, and 4294967295 rounds to 2^32.
    EXPECT_EQ(convert<unsigned int>({16777217u, 2147483649u, 4294967295u}),
              (V{16777216.0f, 2147483648.0f, 4294967296.0f}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Float input keeps the sign of -0, the subnormal 1e-45 and NaN.
    const V f = convert<float>({-0.0f, 1e-45f, nan, 3.5f});
    EXPECT_TRUE(std::signbit(f[0]));
    EXPECT_EQ(f[1], 1e-45f);
    EXPECT_TRUE(std::isnan(f[2]));
    EXPECT_EQ(f[3], 3.5f);
    // 1 + 1e-9 rounds to 1.0f, and 1e300 overflows to infinity.
    EXPECT_EQ(convert<double>({0.1, 1.0 + 1e-9, 1e300}),
              (V{0.1f, 1.0f, std::numeric_limits<float>::infinity()}));
}

TEST(Orient, ZeroExtentGivesEmptyPermutedVolume) {
    velk::Volume v;
    v.data.assign(7, 1.0f);
    const float dummy = 0;
    // Perm {2,0,1} sends d0 = 3 to z, d1 = 4 to x and d2 = 0 to y. The old 7 elements must be
    // dropped.
    velk::copy_reorient_to_canonical<float>(&dummy, 3, 4, 0, {2, 0, 1}, {1, -1, 1}, v);
    EXPECT_EQ(v.nx, 4);
    EXPECT_EQ(v.ny, 0);
    EXPECT_EQ(v.nz, 3);
    EXPECT_TRUE(v.data.empty());
    unsigned char out = 42;
    // With zero elements, the reverse copy reads nothing from the null source and must leave out
    // untouched.
    velk::copy_reorient_from_canonical<unsigned char, unsigned char>(nullptr, 3, 0, 4, 3, 4, 0,
                                                                     {2, 0, 1}, {1, -1, 1}, &out);
    EXPECT_EQ(out, 42);
}

}  // namespace
