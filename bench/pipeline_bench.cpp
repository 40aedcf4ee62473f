// Volume pipeline stages on a 256^3 int16 volume at 1 mm: reorientation,
// crop, z-score, cubic resampling to 0.75 mm, trilinear back, and output
// assembly of labels and maps. Prints one line per stage and thread count:
//   stage threads ms minor_faults
// Usage: pipeline_bench [raw_int16_file [n]]   (default: a synthetic volume)
#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "orient.h"
#include "output_assembly.h"
#include "preprocess.h"

namespace {

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Each of the three repetitions calls setup before the clock and fault count start, so setup is
// not measured. The fastest time is kept, together with the faults of that same repetition.
void stage(const char* name, int threads, const std::function<void()>& f,
           const std::function<void()>& setup = [] {}) {
    double best = 1e30;
    long faults = 0;
    for (int rep = 0; rep < 3; ++rep) {
        setup();
        const long f0 = minor_faults();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Because of the comma operator, faults is updated only when this repetition is the new
        // fastest.
        if (ms < best) best = ms, faults = minor_faults() - f0;
    }
    std::printf("%-22s %2d %9.1f %8ld\n", name, threads, best, faults);
    // Flushing after each line makes every stage's result visible as soon as it finishes, even
    // when output goes to a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 2 ? std::atol(argv[2]) : 256;
    std::vector<short> img(n * n * n, 0);
    if (argc > 1) {
        FILE* f = std::fopen(argv[1], "rb");
        // The file must supply exactly n^3 int16 values; a shorter file ends the run with status
        // 1.
        if (!f || std::fread(img.data(), 2, img.size(), f) != img.size()) return 1;
        std::fclose(f);
    } else {
        std::mt19937 rng(1);
        // Only a box inset from every face is filled, leaving a zero border for crop to remove.
        // For n = 256, z covers 20..235, y 30..245 and x 25..230, with values from 100 to 1099.
        for (long z = 20; z < n - 20; ++z)
            for (long y = 30; y < n - 10; ++y)
                for (long x = 25; x < n - 25; ++x) img[(z * n + y) * n + x] = 100 + rng() % 1000;
    }
    // An LPS-ordered 1 mm grid: x and y reversed.
    const std::array<float, 16> A{-1, 0, 0, 128, 0, -1, 0, 128, 0, 0, 1, -128, 0, 0, 0, 1};
    const int all = omp_get_max_threads();
    std::printf("%-22s %2s %9s %8s\n", "stage", "th", "ms", "minflt");
    // Runs once on one thread and then on all threads; when only one is available, the one-thread
    // pass runs twice.
    for (int threads : {1, all}) {
        omp_set_num_threads(threads);
        std::array<int, 3> perm, flip;
        velk::Volume canon;
        velk::CropResult crop;
        velk::Volume model, back;
        stage("reorient", threads, [&] {
            velk::axes_to_canonical(A, perm, flip);
            velk::copy_reorient_to_canonical<short>(img.data(), n, n, n, perm, flip, canon);
        });
        stage("crop", threads, [&] { crop = velk::crop_to_nonzero(canon); });
        // zscore works in place, so each repetition first restores this unnormalised copy; that
        // copy falls inside the timed span.
        velk::Volume crop0 = crop.volume;
        stage("zscore", threads, [&] {
            crop.volume = crop0;
            velk::zscore_inplace(crop.volume);
        });
        const auto ext = velk::compute_new_shape({crop.volume.nz, crop.volume.ny, crop.volume.nx},
                                                 {1, 1, 1}, {0.75f, 0.75f, 0.75f});
        stage("cubic 1->0.75mm", threads,
              [&] { model = velk::resample_cubic(crop.volume, ext[0], ext[1], ext[2]); });
        stage("trilinear 0.75->1mm", threads, [&] {
            back = velk::resample_trilinear(model, crop.volume.nz, crop.volume.ny, crop.volume.nx);
        });
        // Output assembly of 6 classes from the model grid to the input grid.
        velk::AssemblyOptions o;
        // Both the class count and the output count are 6.
        o.num_classes = o.n_out = 6;
        velk::ScoreVolume scores{{}, 6, model.nz, model.ny, model.nx};
        scores.data.resize(6 * model.data.size());
        // Class c is the model volume scaled by c - 2.5: class 0 gets -2.5 times each value and
        // class 5 gets 2.5 times, so the classes differ in both sign and size.
        for (long c = 0; c < 6; ++c)
            for (size_t i = 0; i < model.data.size(); ++i)
                scores.data[c * model.data.size() + i] = model.data[i] * (c - 2.5f);
        std::vector<std::uint8_t> labels(n * n * n);
        std::vector<float> maps(6 * n * n * n);
        velk::ScoreVolume work;
        // The assembly calls move from work, so this untimed setup refills it from scores before
        // every repetition.
        auto fresh = [&] { work = scores; };
        stage("labels 6 classes", threads, [&] {
            velk::assemble_labels(std::move(work), crop, {n, n, n}, perm, flip, o, labels.data());
        }, fresh);
        stage("maps 6 classes", threads, [&] {
            velk::assemble_maps(std::move(work), crop, {n, n, n}, perm, flip, o, maps.data());
        }, fresh);
    }
    return 0;
}
