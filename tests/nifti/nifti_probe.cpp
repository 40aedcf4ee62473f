// Command-line access to the NIfTI reader and writers for the nibabel tests.
//   nifti_probe read IN CANON_OUT     prints the record, writes canonical float32 voxels
//   nifti_probe labels IN OUT         writes the voxels of IN as a label file, clamped to
//                                     0..255 and truncated (NaN as 0)
//   nifti_probe tpm IN OUT CHANNELS   writes channel c = voxel * (c + 1)
// A failure prints "error: " and the exception's message, exit status 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "nifti_io.h"

namespace {

std::uint8_t label(float v) {
    if (!(v > 0.0f)) return 0;  // NaN too
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

template <typename T, size_t N>
void print(const char* name, const std::array<T, N>& a) {
    std::printf("%s", name);
    for (const T& v : a) std::printf(" %.9g", static_cast<double>(v));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 1;
    const std::string cmd = argv[1];
    try {
        const velk::NiftiImage img = velk::load_nifti_ras(argv[2]);
        const velk::Volume& v = img.volume;
        if (cmd == "read") {
            print("dims", img.dims);
            std::printf("datatype %d\n", img.datatype);
            print("perm", img.perm);
            print("flip", img.flip);
            print("shape", std::array<long, 3>{v.nx, v.ny, v.nz});
            print("affine", img.affine);
            print("canon", img.canon_affine);
            print("spacing", img.spacing);
            FILE* f = std::fopen(argv[3], "wb");
            if (!f || std::fwrite(v.data.data(), 4, v.data.size(), f) != v.data.size()) return 1;
            std::fclose(f);
        } else if (cmd == "labels") {
            std::vector<std::uint8_t> l(v.data.size());
            for (size_t i = 0; i < l.size(); ++i) l[i] = label(v.data[i]);
            velk::save_nifti_labels(argv[3], img, l.data());
        } else if (cmd == "tpm" && argc > 4) {
            const long ch = std::atol(argv[4]);
            std::vector<float> m(v.data.size() * ch);
            for (long c = 0; c < ch; ++c)
                for (size_t i = 0; i < v.data.size(); ++i)
                    m[c * v.data.size() + i] = v.data[i] * static_cast<float>(c + 1);
            velk::save_nifti_tpm(argv[3], img, m.data(), ch);
        } else {
            return 1;
        }
    } catch (const std::exception& e) {
        std::printf("error: %s\n", e.what());
        return 2;
    }
    return 0;
}
