// Mutated headers and bodies, plain and gzip, must read or fail with an
// exception; never crash. A bounded number of cases with a fixed seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nifti_io.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void spill(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The volume, 4·5·6, holds as many voxels as the dims 5·6·4, so the writer accepts it as a
// reference.
velk::NiftiImage reference() {
    velk::NiftiImage ref;
    ref.volume.nz = 4, ref.volume.ny = 5, ref.volume.nx = 6;
    ref.volume.data.assign(120, 0.0f);
    ref.affine = {0, -2, 0, 10, 1.5f, 0, 0, -3, 0, 0, 1, 4, 0, 0, 0, 1};
    ref.perm = {1, 0, 2};
    ref.flip = {-1, 1, 1};  // by canonical axis: file axis 1 runs against world x
    ref.dims = {5, 6, 4};
    return ref;
}

// Reads the file; returns 1 on success, 0 on a reported error.
int attempt(const std::string& path) {
    // Only these three exception types count as a reported error; any other escapes and fails the
    // test. Accepted mutants must still give a volume whose size matches nz·ny·nx.
    try {
        const velk::NiftiImage img = velk::load_nifti_ras(path);
        EXPECT_EQ(static_cast<long>(img.volume.data.size()),
                  img.volume.nz * img.volume.ny * img.volume.nx);
        return 1;
    } catch (const std::runtime_error&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return 0;
}

// Header offsets that steer the reader.
const int kFields[] = {0, 1, 2, 3, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 70, 71, 72, 73,
                       76, 79, 80, 83, 88, 91, 108, 109, 110, 111, 112, 115, 116, 119, 252,
                       253, 254, 255, 256, 259, 264, 267, 280, 283, 296, 299, 312, 315, 344,
                       345, 346};

void fuzz(const std::vector<std::uint8_t>& good, const std::string& path, int cases,
          std::mt19937& rng, bool header_biased) {
    int ok = 0;
    for (int i = 0; i < cases; ++i) {
        std::vector<std::uint8_t> b = good;
        // Each case gets 1 to 4 edits. Kind 0 cuts the copy to a random shorter length. Kind 3
        // writes 0xFF. Kinds 1 and 2 write a random byte, and with header_biased set, kind 1 aims
        // at a listed header offset.
        const int edits = 1 + rng() % 4;
        for (int e = 0; e < edits; ++e) {
            const unsigned kind = rng() % 4;
            if (kind == 0 && !b.empty()) {
                b.resize(rng() % b.size());
            } else if (!b.empty()) {
                const size_t at = header_biased && kind == 1
                                      ? kFields[rng() % (sizeof kFields / sizeof kFields[0])]
                                      : rng() % b.size();
                // A listed offset can lie past a copy an earlier edit cut short, so out-of-range
                // positions are skipped.
                if (at < b.size()) b[at] = static_cast<std::uint8_t>(kind == 3 ? 0xFF : rng());
            }
        }
        spill(path, b);
        ok += attempt(path);
    }
    std::remove(path.c_str());
    // Some mutations still read; most are rejected.
    EXPECT_GT(ok, 0);
    // Requires at least one rejection as well as the one success above, so the mutations neither
    // all pass nor all fail.
    EXPECT_LT(ok, cases);
}

TEST(NiftiFuzz, PlainAndGzipNeverCrash) {
    const velk::NiftiImage ref = reference();
    std::vector<std::uint8_t> labels(120);
    for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::uint8_t>(i);
    velk::save_nifti_labels("fuzz_base.nii", ref, labels.data());
    const std::vector<std::uint8_t> plain = slurp("fuzz_base.nii");
    // 352 header bytes plus 120 one-byte labels.
    ASSERT_EQ(plain.size(), 352u + 120u);
    ASSERT_EQ(attempt("fuzz_base.nii"), 1);
    // The fixed seed makes the plain cases repeatable. The gzip round draws from the same
    // generator, so its cases follow from the plain round's draws.
    std::mt19937 rng(12345);
    fuzz(plain, "fuzz_case.nii", 3000, rng, true);

    // gzip -n leaves out the name and timestamp, so the compressed base is the same bytes on every
    // run.
    ASSERT_EQ(0, std::system("gzip -c -n fuzz_base.nii > fuzz_base.nii.gz"));
    const std::vector<std::uint8_t> gz = slurp("fuzz_base.nii.gz");
    ASSERT_EQ(attempt("fuzz_base.nii.gz"), 1);
    // Offsets in the compressed stream do not line up with header fields, so this round mutates at
    // random positions only.
    fuzz(gz, "fuzz_case.nii.gz", 1000, rng, false);
}

}  // namespace
