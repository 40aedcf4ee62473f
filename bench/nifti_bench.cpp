// One NIfTI case timed over several calls in this process, the threads set
// by BREVIO_THREADS. Prints one line:
//   median_ms faults_first_call faults_second_call output_pages
// (minor page faults; output_pages: 4 KiB pages of the volume a read returns).
// Usage:
//   nifti_bench compress SRC DST         our own .nii.gz of SRC's bytes
//   nifti_bench REPS read FILE
//   nifti_bench REPS labels SRC DST      SRC's voxels as uint8 labels
//   nifti_bench REPS maps SRC DST        SRC's voxels as one float32 map
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "nifti_io.h"
#include "tuvaro_zlib.h"

namespace {

long minor_faults() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
}

void run(int reps, long output_pages, const std::function<void()>& f) {
    std::vector<double> ms;
    std::vector<long> faults;
    for (int i = 0; i < reps; ++i) {
        const long f0 = minor_faults();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                         .count());
        faults.push_back(minor_faults() - f0);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f %ld %ld %ld\n", ms[ms.size() / 2], faults[0], faults.size() > 1 ? faults[1] : -1,
                output_pages);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "compress" && argc == 4) {
        std::ifstream f(argv[2], std::ios::binary);
        const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(f), {}};
        const std::vector<std::uint8_t> gz =
            brevio::detail::deflate(b.data(), b.size(), tuvaro::zlib::Format::gzip, 6);
        std::ofstream o(argv[3], std::ios::binary);
        o.write(reinterpret_cast<const char*>(gz.data()), static_cast<std::streamsize>(gz.size()));
        return o ? 0 : 1;
    }
    if (argc < 4) return 1;
    const int reps = std::max(1, std::atoi(argv[1]));
    const std::string what = argv[2];
    if (what == "read") {
        velk::NiftiImage img = velk::load_nifti_ras(argv[3]);
        const long pages = static_cast<long>(img.volume.data.size() * sizeof(float) / 4096);
        img = velk::NiftiImage();
        run(reps, pages, [&] { img = velk::load_nifti_ras(argv[3]); });
        return 0;
    }
    if (argc < 5) return 1;
    const velk::NiftiImage src = velk::load_nifti_ras(argv[3]);
    const std::string dst = argv[4];
    if (what == "labels") {
        const std::vector<std::uint8_t> labels(src.volume.data.begin(), src.volume.data.end());
        run(reps, 0, [&] { velk::save_nifti_labels(dst, src, labels.data()); });
    } else if (what == "maps") {
        run(reps, 0, [&] { velk::save_nifti_tpm(dst, src, src.volume.data.data(), 1); });
    } else {
        return 1;
    }
    return 0;
}
