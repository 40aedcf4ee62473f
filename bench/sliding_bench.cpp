// Sliding-window overhead: how much of a full call is spent outside run_tile.
//
//   sliding_bench MODEL NZ NY NX PZ PY PX [THREADS] [FOLDS]
//
// Runs velk's sliding window on the CPU over a seeded volume with the MNN
// engine and reports engine construction, run_tile and everything else
// (padding, gather, Gaussian accumulation, normalisation, crop) as shares of
// the call, plus the minor page faults of the call. The reference networks
// come from tests/mnn/make_ref_nets.py (ref-small is committed under
// tests/data/mnn; ref-full is written on demand).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_mnn.h"
#include "sliding.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Times the engine it wraps.
class TimedEngine : public velk::Engine {
public:
    TimedEngine(std::unique_ptr<velk::Engine> e, double& run, long& tiles)
        : e_(std::move(e)), run_(run), tiles_(tiles) {}
    void run_tile(const float* in, float* out) override {
        const Clock::time_point t = Clock::now();
        e_->run_tile(in, out);
        run_ += seconds(Clock::now() - t);
        ++tiles_;
    }
    long num_classes() const override { return e_->num_classes(); }

private:
    std::unique_ptr<velk::Engine> e_;
    double& run_;
    long& tiles_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s MODEL NZ NY NX PZ PY PX [THREADS] [FOLDS]\n", argv[0]);
        return 2;
    }
    const std::string model = argv[1];
    velk::Volume v;
    v.nz = std::atol(argv[2]);
    v.ny = std::atol(argv[3]);
    v.nx = std::atol(argv[4]);
    const std::array<long, 3> patch{std::atol(argv[5]), std::atol(argv[6]), std::atol(argv[7])};
    const int threads = argc > 8 ? std::atoi(argv[8]) : 8;
    const int folds = argc > 9 ? std::atoi(argv[9]) : 1;
    v.data.resize(static_cast<size_t>(v.nz * v.ny * v.nx));
    unsigned s = 5;
    for (float& f : v.data) {
        s = s * 1664525u + 1013904223u;
        f = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }

    double make = 0.0, run = 0.0;
    long tiles = 0;
    const velk::detail::EngineFactory factory = [&](const std::string& path, std::array<long, 3> p, int t,
                                                    const std::string& device, const velk::EngineTuning& tuning,
                                                    bool verbose) -> std::unique_ptr<velk::Engine> {
        const Clock::time_point t0 = Clock::now();
        auto e = velk::make_engine(path, p, t, device, tuning, verbose);
        make += seconds(Clock::now() - t0);
        return std::make_unique<TimedEngine>(std::move(e), run, tiles);
    };
    const std::vector<std::string> models(static_cast<size_t>(folds), model);
    const long faults0 = minor_faults();
    const Clock::time_point t0 = Clock::now();
    const velk::ScoreVolume out = velk::detail::sliding_window(v, models, patch, 18, threads, 0.5f, false, "cpu",
                                                               "", velk::EngineTuning{}, factory);
    const double total = seconds(Clock::now() - t0);
    const long faults = minor_faults() - faults0;
    const double rest = total - make - run;
    std::printf("sliding_window %ldx%ldx%ld patch %ldx%ldx%ld threads %d folds %d: %.3f s\n", v.nz, v.ny, v.nx,
                patch[0], patch[1], patch[2], threads, folds, total);
    std::printf("  make_engine        %8.3f s  %5.1f %%\n", make, 100.0 * make / total);
    std::printf("  run_tile           %8.3f s  %5.1f %%\n", run, 100.0 * run / total);
    std::printf("  outside run_tile   %8.3f s  %5.1f %%  (gather, accumulate, normalise, crop)\n", rest,
                100.0 * rest / total);
    std::printf("  per tile: run_tile %.2f ms, outside run_tile %.2f ms (%.1f %% of the tile)\n",
                1e3 * run / tiles, 1e3 * rest / tiles, 100.0 * rest / (rest + run));
    std::printf("  minor page faults  %ld (%.1f MiB first-touched)\n", faults, faults * 4096.0 / 1048576.0);
    return out.data.empty() ? 1 : 0;
}
