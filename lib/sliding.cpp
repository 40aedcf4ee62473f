// Sliding-window inference over overlapping, Gaussian-weighted patches.
//
// The volume is padded up to the patch where it is smaller, covered by tiles
// whose origins run evenly from 0 to size - patch on each axis, and every
// fold's engine runs every tile. Scores are weighted by a Gaussian map that
// favours the patch centre, summed, and divided by the summed weights and the
// fold count.
#include "sliding.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "checked_size.h"
#include "engine_mnn.h"
#include "host_stop.h"
#include "parallel_blocks.h"
#include "velk_log.h"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds from a to b as a double, used only by the timing printouts.
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Tile origins along one axis: evenly spaced from 0 to image - patch, as many
// as a spacing of at most patch * step needs, rounded to whole voxels.
std::vector<long> compute_steps(long image, long patch, float step) {
    // Callers pass padded extents, so image >= patch holds there. Worked case: image 100, patch
    // 64, step 0.5 gives ceil(36 / 32) = 2, so n = 3 and spacing 18, origins 0, 18, 36; the last
    // origin lands on image - patch, so the final tile ends at the volume edge.
    if (image < patch) throw std::runtime_error("image smaller than patch (pad first)");
    const double d = std::ceil(static_cast<double>(image - patch) /
                               static_cast<double>(static_cast<float>(patch) * step));
    long n = static_cast<long>(d) + 1;
    double spacing = 1e12;
    // When image equals patch, d is 0 and the single origin 0 is used; the huge spacing is only
    // ever multiplied by index 0.
    if (n <= 1) {
        n = 1;
    } else {
        spacing = static_cast<double>(image - patch) / static_cast<double>(n - 1);
    }
    std::vector<long> origins(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) origins[static_cast<size_t>(i)] = std::llround(i * spacing);
    return origins;
}

// Importance map of one patch: exp(-q/2) with sigma = P/8 per axis, scaled so
// the centre is 10; underflowed zeros are raised to the smallest positive entry.
std::vector<float> gaussian_map(const std::array<long, 3>& p) {
    const long pz = p[0], py = p[1], px = p[2];
    std::vector<float> g(static_cast<size_t>(checked_size<float>("Gaussian map", {pz, py, px})));
    // Integer halves: for an even extent such as 64 the centre sits at voxel 32, not between 31
    // and 32.
    const float cz = static_cast<float>(pz / 2), cy = static_cast<float>(py / 2),
                cx = static_cast<float>(px / 2);
    const float sz = 0.125f * static_cast<float>(pz), sy = 0.125f * static_cast<float>(py),
                sx = 0.125f * static_cast<float>(px);
    double largest = 0.0;
    size_t i = 0;
    for (long z = 0; z < pz; ++z) {
        const float dz = (static_cast<float>(z) - cz) / sz;
        for (long y = 0; y < py; ++y) {
            const float dy = (static_cast<float>(y) - cy) / sy;
            for (long x = 0; x < px; ++x, ++i) {
                const float dx = (static_cast<float>(x) - cx) / sx;
                const float q = dx * dx + dy * dy + dz * dz;
                // With P = 64, sigma is 8 and the corner voxel is 4 sigma off on each axis, q =
                // 48, so its weight is about exp(-24) before scaling.
                const double v = std::exp(-0.5 * static_cast<double>(q));
                g[i] = static_cast<float>(v);
                largest = std::max(largest, v);
            }
        }
    }
    // The centre index P/2 always lies inside a non-empty patch and gives q = 0, so largest is
    // exp(0) = 1 and the centre becomes 10.
    const double scale = (largest > 0.0 && pz >= 1) ? 10.0 / largest : 1.0;
    float smallest = 0.0f;
    for (float& v : g) {
        v = static_cast<float>(static_cast<double>(v) * scale);
        if (v > 0.0f && (smallest == 0.0f || v < smallest)) smallest = v;
    }
    // No entry may stay zero: sliding_window divides every voxel by its summed weights, and a
    // voxel covered only where the map underflowed would otherwise get a zero divisor.
    if (smallest == 0.0f) smallest = 1e-6f;
    for (float& v : g)
        if (v == 0.0f) v = smallest;
    return g;
}

// Where one tile's class scores go: accum[c][z0+z][y0+y][x0+x] += score * gauss.
struct TileAccum {
    float* accum;
    const float* score;
    const float* gauss;
    long zp, yp, xp;          // padded extents
    long pz, py, px;          // patch
    long z0, y0, x0;          // tile origin

    // score is class-major, one patch volume per class, and accum one padded volume per class;
    // each class writes only its own accum plane, so disjoint class ranges can run on separate
    // threads without sharing output.
    void classes(long c0, long c1) const {
        const long pv = pz * py * px;
        for (long c = c0; c < c1; ++c) {
            const float* s = score + c * pv;
            for (long z = 0; z < pz; ++z) {
                for (long y = 0; y < py; ++y) {
                    float* a = accum + ((c * zp + z0 + z) * yp + y0 + y) * xp + x0;
                    const long r = (z * py + y) * px;
                    const float* sr = s + r;
                    const float* gr = gauss + r;
                    for (long x = 0; x < px; ++x) a[x] = sr[x] * gr[x] + a[x];
                }
            }
        }
    }
};

// Runs fn(c0, c1) over class ranges split across short-lived threads; the
// calling thread takes the first range, and the ranges of threads that
// cannot be started (process or memory limits) as well.
template <typename Fn>
void for_class_ranges(long classes, int threads, const Fn& fn) {
    int t = threads;
    if (t < 1) t = static_cast<int>(usable_cpus());
    // m is the thread count clamped to between 1 and classes, chunk is ceil(classes / m). For 5
    // classes on 4 threads: chunk 2, bounds 0, 2, 4, 5, 5, so the last range is empty.
    const int m = std::max(1, std::min(t, static_cast<int>(classes)));
    const long chunk = (classes + m - 1) / m;
    std::vector<long> bounds(static_cast<size_t>(m) + 1);
    for (int i = 0; i <= m; ++i) bounds[static_cast<size_t>(i)] = std::min(classes, i * chunk);
    run_blocks(bounds, fn);
}

// The input centred in zeros on extents at least the patch. When no axis
// needs padding, storage stays empty and data points at the input.
struct Padded {
    std::vector<float> storage;
    const float* data = nullptr;
    long zp = 0, yp = 0, xp = 0;
    long oz = 0, oy = 0, ox = 0;   // offset of input voxel (0,0,0)
};

// Extents and offset of the padded volume; nothing is allocated yet.
Padded padded_grid(const Volume& v, const std::array<long, 3>& patch) {
    Padded p;
    p.zp = std::max(v.nz, patch[0]);
    p.yp = std::max(v.ny, patch[1]);
    p.xp = std::max(v.nx, patch[2]);
    // Half the padding goes before the data, rounded down, so an odd remainder lands at the high
    // end: nz 51 in a patch of 64 gets 6 zero slices before and 7 after.
    p.oz = (p.zp - v.nz) / 2;
    p.oy = (p.yp - v.ny) / 2;
    p.ox = (p.xp - v.nx) / 2;
    return p;
}

// Fills the padded volume of p, voxels its checked voxel count.
void pad_volume(const Volume& v, long voxels, Padded& p) {
    // Without padding the input is used in place, so the volume must outlive every read through
    // p.data.
    if (p.zp == v.nz && p.yp == v.ny && p.xp == v.nx) {
        p.data = v.data.data();
        return;
    }
    p.storage.assign(static_cast<size_t>(voxels), 0.0f);
    // Each input row of nx floats is copied to its shifted place; the zero fill above forms the
    // border.
    for (long z = 0; z < v.nz; ++z)
        for (long y = 0; y < v.ny; ++y)
            std::memcpy(&p.storage[static_cast<size_t>(((z + p.oz) * p.yp + y + p.oy) * p.xp + p.ox)],
                        &v.data[static_cast<size_t>((z * v.ny + y) * v.nx)],
                        static_cast<size_t>(v.nx) * sizeof(float));
    p.data = p.storage.data();
}

// Element counts of the call's buffers, all checked before the first is allocated.
struct BufferSizes {
    long padded_voxels, accum, patch, score, out;
    bool padding;
};

BufferSizes buffer_sizes(const Padded& p, const std::array<long, 3>& extents, const std::array<long, 3>& patch,
                         long C) {
    BufferSizes b;
    // padded_voxels is sized even without padding, since the weight sum and each class plane use
    // it.
    b.padded_voxels = checked_size<float>("padded volume", {p.zp, p.yp, p.xp});
    b.accum = checked_size<float>("accumulator", {C, p.zp, p.yp, p.xp});
    b.patch = checked_size<float>("patch", {patch[0], patch[1], patch[2]});
    b.score = checked_size<float>("score buffer", {C, patch[0], patch[1], patch[2]});
    // Without padding the padded accumulator already is the result, so no separate cropped volume
    // is sized.
    b.padding = p.zp != extents[0] || p.yp != extents[1] || p.xp != extents[2];
    b.out = b.padding ? checked_size<float>("score volume", {C, extents[0], extents[1], extents[2]}) : 0;
    return b;
}

}  // namespace

double sliding_window_bytes(const std::array<long, 3>& extents, const std::array<long, 3>& patch, long num_classes,
                            double engine_bytes) {
    // Only the extents are filled: padded_grid and buffer_sizes read nothing else of a Volume.
    Volume shape;
    shape.nz = extents[0], shape.ny = extents[1], shape.nx = extents[2];
    const BufferSizes b = buffer_sizes(padded_grid(shape, patch), extents, patch, num_classes);
    // Padded copy, accumulator, weight sum and Gaussian map live throughout;
    // the tile buffers and the engine during the folds, the cropped result after them.
    const auto bytes = [](long n) { return static_cast<double>(n) * sizeof(float); };
    // The padded copy counts only when padding is needed, since pad_volume otherwise points at the
    // input; the second padded_voxels term is the weight sum and the patch term the Gaussian map.
    const double held = bytes(b.padding ? b.padded_voxels : 0) + bytes(b.accum) + bytes(b.padded_voxels) +
                        bytes(b.patch);
    // The tile, score buffer and engine are all freed before the cropped result is allocated, so
    // only the larger of the two phases adds to the peak.
    return held + std::max(bytes(b.patch) + bytes(b.score) + engine_bytes, bytes(b.out));
}

namespace detail {

ScoreVolume sliding_window(const Volume& volume, const std::vector<std::string>& model_paths,
                           std::array<long, 3> patch, long num_classes, int threads, float step,
                           bool verbose, const std::string& device, const std::string& trt_cache,
                           const EngineTuning& tuning, const EngineFactory& make) {
    // At least one fold is needed: the weight sums are scaled by the fold count before dividing,
    // and zero folds would divide every score by zero.
    if (model_paths.empty()) throw std::runtime_error("no model paths provided");
    EngineTuning settings = tuning;
    // A cache path already set in tuning wins; the argument fills it only when empty.
    if (settings.trt_cache.empty()) settings.trt_cache = trt_cache;

    Padded padded = padded_grid(volume, patch);
    const long zp = padded.zp, yp = padded.yp, xp = padded.xp;
    const long pz = patch[0], py = patch[1], px = patch[2];
    const long C = num_classes;
    // Every size is checked here before pad_volume or any assign allocates, so an unrepresentable
    // size throws before memory is taken.
    const BufferSizes sizes = buffer_sizes(padded, {volume.nz, volume.ny, volume.nx}, patch, C);
    const long padded_voxels = sizes.padded_voxels;
    const long accum_size = sizes.accum;
    const long pv = sizes.patch;
    const long score_size = sizes.score;
    pad_volume(volume, padded_voxels, padded);
    // Tiles are laid over the padded extents, which are at least the patch, so compute_steps never
    // sees an image smaller than the patch.
    const std::vector<long> oz = compute_steps(zp, pz, step);
    const std::vector<long> oy = compute_steps(yp, py, step);
    const std::vector<long> ox = compute_steps(xp, px, step);
    const long tiles = static_cast<long>(oz.size() * oy.size() * ox.size());
    log_tag("infer",
            "image (Z,Y,X) (%ld,%ld,%ld)  patch (%ld,%ld,%ld)  step %.2f  tiles %ld  weights %zu  "
            "backend %s",
            zp, yp, xp, pz, py, px, static_cast<double>(step), tiles, model_paths.size(),
            backend_name());

    const std::vector<float> gauss = gaussian_map(patch);
    ScoreVolume accum;
    accum.classes = C;
    accum.nz = zp;
    accum.ny = yp;
    accum.nx = xp;
    // Zeroed because the host path adds each tile's weighted scores into it.
    accum.data.assign(static_cast<size_t>(accum_size), 0.0f);
    std::vector<float> wsum, tile, score;
    // One weight plane serves all classes: every class receives the same Gaussian at the same
    // tile.
    wsum.assign(static_cast<size_t>(padded_voxels), 0.0f);
    tile.assign(static_cast<size_t>(pv), 0.0f);
    score.assign(static_cast<size_t>(score_size), 0.0f);

    const size_t folds = model_paths.size();
    for (size_t k = 0; k < folds; ++k) {
        const std::string& path = model_paths[k];
        log_tag("weight", "%zu/%zu  %s", k + 1, folds, path.c_str());
        const Clock::time_point made0 = Clock::now();
        // One engine is made per fold and dropped at the end of that fold, so at most one is
        // alive, matching the single engine_bytes in sliding_window_bytes.
        std::unique_ptr<Engine> engine = make(path, patch, threads, device, settings, verbose);
        if (timing_on())
            std::fprintf(stderr, "[sliding] fold %zu make_engine (model load + session + resize): %.1f ms\n",
                         k, ms_between(made0, Clock::now()));
        // The score buffer and accumulator are sized for C classes, so an engine reporting another
        // count is rejected before it runs a tile.
        if (engine->num_classes() != C)
            throw std::runtime_error("fold " + std::to_string(k) + " (" + path + ") declares num_classes=" +
                                     std::to_string(engine->num_classes()) +
                                     " but caller passed num_classes=" + std::to_string(C));
        const bool supported = engine->gpu_accum_supported();
        // begin is tried only when the engine supports it; when it returns false the fold falls
        // back to run_tile and host accumulation.
        const bool armed = supported && engine->gpu_accum_begin({zp, yp, xp}, gauss.data());
        if (supported && timing_on())
            std::fprintf(stderr, "[sliding] fold %zu GPU accumulation: %s\n", k,
                         armed ? "ON" : "begin() failed -> host path");

        double t_gather = 0.0, t_run = 0.0, t_accum = 0.0;
        long t = 0;
        for (const long z0 : oz) {
            for (const long y0 : oy) {
                for (const long x0 : ox) {
                    ++t;
                    const Clock::time_point a = Clock::now();
                    // Gather: the patch at the tile origin is copied row by row from the padded
                    // volume into the contiguous tile buffer the engine reads.
                    for (long z = 0; z < pz; ++z)
                        for (long y = 0; y < py; ++y)
                            std::memcpy(&tile[static_cast<size_t>((z * py + y) * px)],
                                        padded.data + ((z0 + z) * yp + y0 + y) * xp + x0,
                                        static_cast<size_t>(px) * sizeof(float));
                    const Clock::time_point b = Clock::now();
                    // When armed the engine gets the tile origin, the Gaussian map having been
                    // handed over at begin; score and the host accumulation go unused.
                    if (armed)
                        engine->gpu_accum_tile(tile.data(), z0, y0, x0);
                    else
                        engine->run_tile(tile.data(), score.data());
                    const Clock::time_point c = Clock::now();
                    if (!armed) {
                        const TileAccum job{accum.data.data(), score.data(), gauss.data(), zp, yp, xp,
                                            pz, py, px, z0, y0, x0};
                        // One tile's scores are weighted and added range by range of classes; the
                        // job is rebuilt per tile since the origin changes.
                        for_class_ranges(C, threads, [&job](long c0, long c1) { job.classes(c0, c1); });
                    }
                    // Weights are summed only in the first fold: every fold runs the same tiles
                    // with the same map, so the total over all folds is this sum times folds,
                    // applied after the loop.
                    if (k == 0) {
                        for (long z = 0; z < pz; ++z)
                            for (long y = 0; y < py; ++y) {
                                float* w = &wsum[static_cast<size_t>(((z0 + z) * yp + y0 + y) * xp + x0)];
                                const float* g = &gauss[static_cast<size_t>((z * py + y) * px)];
                                for (long x = 0; x < px; ++x) w[x] += g[x];
                            }
                    }
                    const Clock::time_point d = Clock::now();
                    t_gather += ms_between(a, b);
                    t_run += ms_between(b, c);
                    t_accum += ms_between(c, d);
                    log_progress("tile", t, tiles);
                    poll_host_stop();
                }
            }
        }
        if (armed) {
            const Clock::time_point a = Clock::now();
            engine->gpu_accum_finish(accum.data.data());
            t_run += ms_between(a, Clock::now());
        }
        if (timing_on()) {
            const double n = tiles > 1 ? static_cast<double>(tiles) : 1.0;
            std::fprintf(stderr,
                         "\n[sliding] fold %zu CPU/GPU split over %lld tiles:\n"
                         "  patch gather (CPU)      : %8.1f ms  (%6.1f ms/tile)\n"
                         "  run_tile (GPU+xfer)     : %8.1f ms  (%6.1f ms/tile)\n"
                         "  gaussian accumulate(CPU): %8.1f ms  (%6.1f ms/tile)\n",
                         k, static_cast<long long>(tiles), t_gather, t_gather / n, t_run, t_run / n,
                         t_accum, t_accum / n);
        }
        // Freed before the next fold's engine is made.
        engine.reset();
    }
    // Tile and score buffers are released, not just cleared, before the cropped output is
    // allocated, keeping the peak to the larger phase.
    std::vector<float>().swap(score);
    std::vector<float>().swap(tile);

    const float f = static_cast<float>(folds);
    // Worked case: a voxel under two tiles with weights 10 and 2, over 2 folds, gets wsum 24;
    // accum holds the four weighted scores, so the quotient is their fold-averaged weighted mean.
    for (float& w : wsum) w *= f;
    for_class_ranges(C, threads, [&](long c0, long c1) {
        for (long c = c0; c < c1; ++c) {
            float* a = accum.data.data() + c * padded_voxels;
            for (long i = 0; i < padded_voxels; ++i) a[i] /= wsum[static_cast<size_t>(i)];
        }
    });

    // With no padding accum is already on the volume grid and is returned without a copy.
    if (zp == volume.nz && yp == volume.ny && xp == volume.nx) return accum;
    ScoreVolume out;
    out.classes = C;
    out.nz = volume.nz;
    out.ny = volume.ny;
    out.nx = volume.nx;
    out.data.assign(static_cast<size_t>(sizes.out), 0.0f);
    // Crop: each class's rows are copied from the padded offset back to the input extents; class
    // ranges again run in parallel on disjoint output planes.
    for_class_ranges(C, threads, [&](long c0, long c1) {
        for (long c = c0; c < c1; ++c)
            for (long z = 0; z < volume.nz; ++z)
                for (long y = 0; y < volume.ny; ++y)
                    std::memcpy(&out.data[static_cast<size_t>(((c * volume.nz + z) * volume.ny + y) * volume.nx)],
                                &accum.data[static_cast<size_t>(((c * zp + z + padded.oz) * yp + y + padded.oy) * xp +
                                                                padded.ox)],
                                static_cast<size_t>(volume.nx) * sizeof(float));
    });
    return out;
}

}  // namespace detail

ScoreVolume sliding_window(const Volume& volume, const std::vector<std::string>& model_paths,
                           std::array<long, 3> patch, long num_classes, int threads, float step,
                           bool verbose, const std::string& device, const std::string& trt_cache,
                           const EngineTuning& tuning) {
    // The public entry binds the engine factory to make_engine.
    return detail::sliding_window(volume, model_paths, patch, num_classes, threads, step, verbose, device,
                                  trt_cache, tuning, &make_engine);
}

}  // namespace velk
