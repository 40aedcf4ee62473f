// NIfTI reading and writing of a 256^3 int16 image. Reads the files named on
// the command line, makes our own chunked .nii.gz of the first, and writes
// label (uint8) and probability (float32) files into DIR. One line per case:
//   case threads ms
// Usage: nifti_bench DIR PLAIN.nii OTHER.nii.gz...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nifti_io.h"
#include "tuvaro_zlib.h"

namespace {

void timed(const std::string& name, int threads, const std::function<void()>& f) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%-28s %2d %9.1f\n", name.c_str(), threads, best);
    std::fflush(stdout);
}

std::string base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    const std::string dir = argv[1];
    const std::string plain = argv[2];
    std::vector<std::string> reads = {plain};
    {
        std::ifstream f(plain, std::ios::binary);
        const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(f), {}};
        const std::vector<std::uint8_t> gz =
            brevio::detail::deflate(b.data(), b.size(), tuvaro::zlib::Format::gzip, 6);
        std::ofstream o(dir + "/ours.nii.gz", std::ios::binary);
        o.write(reinterpret_cast<const char*>(gz.data()), static_cast<std::streamsize>(gz.size()));
        reads.push_back(dir + "/ours.nii.gz");
    }
    for (int i = 3; i < argc; ++i) reads.push_back(argv[i]);
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    for (int threads : {1, all}) {
        setenv("BREVIO_THREADS", std::to_string(threads).c_str(), 1);
        velk::NiftiImage img;
        for (const std::string& r : reads)
            timed("read " + base(r), threads, [&] { img = velk::load_nifti_ras(r); });
        std::vector<std::uint8_t> labels(img.volume.data.size());
        for (size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::uint8_t>(i % 7);
        for (const char* ext : {".nii", ".nii.gz"}) {
            timed(std::string("write labels") + ext, threads,
                  [&] { velk::save_nifti_labels(dir + "/labels" + ext, img, labels.data()); });
            timed(std::string("write float32") + ext, threads,
                  [&] { velk::save_nifti_tpm(dir + "/maps" + ext, img, img.volume.data.data(), 1); });
        }
    }
    return 0;
}
