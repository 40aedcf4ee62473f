#include "memory_check.h"

#include "checked_size.h"
#include "sliding.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace velk {
namespace {

double bytes_of(const char* what, const std::array<long, 3>& e, std::size_t elem) {
    return static_cast<double>(checked_size(what, {e[0], e[1], e[2]}, elem)) * static_cast<double>(elem);
}

double bytes_of(const char* what, long channels, const std::array<long, 3>& e, std::size_t elem) {
    return static_cast<double>(checked_size(what, {channels, e[0], e[1], e[2]}, elem)) * static_cast<double>(elem);
}

// The output array: uint8 labels or single maps of n_out channels.
double output_bytes(const RunShape& r, const std::array<long, 3>& e) {
    return r.tpm ? bytes_of("output", r.n_out, e, sizeof(float)) : bytes_of("output", e, sizeof(std::uint8_t));
}

}  // namespace

double run_bytes(const RunShape& r, double engine_bytes) {
    const std::array<long, 3>& c = r.crop;
    const std::array<long, 3>& g = r.grid;
    const double grid = bytes_of("resampled volume", g, sizeof(float));
    // Cubic resampling: the crop, the model grid, the x pass and the y pass.
    const double resample = bytes_of("crop box", c, sizeof(float)) + grid +
                            bytes_of("x-pass buffer", {c[0], c[1], g[2]}, sizeof(float)) +
                            bytes_of("y-pass buffer", {c[0], g[1], g[2]}, sizeof(float));
    const double sliding = grid + sliding_window_bytes(g, r.patch, r.num_classes, engine_bytes);
    // Assembly: the scores on the model grid with the output array, and on the
    // input grid the scores resampled to the box, then its labels.
    const double scores = bytes_of("score volume", r.num_classes, g, sizeof(float));
    double assembly;
    double output;
    if (r.upsample) {
        output = output_bytes(r, r.upsampled);
        assembly = scores + output;
    } else {
        output = output_bytes(r, r.input);
        const double box = bytes_of("box scores", r.num_classes, c, sizeof(float));
        const double labels = r.tpm ? 0.0 : bytes_of("box labels", c, sizeof(std::uint8_t));
        assembly = output + box + std::max(scores, labels);
    }
    const double returned = r.host_copies_output ? 2.0 * output : output;
    return std::max({resample, sliding, assembly, returned});
}

std::array<long, 3> smaller_patch(const std::array<long, 3>& patch) {
    const std::array<long, 3> presets[] = {{192, 192, 128}, {128, 128, 96}};
    for (const std::array<long, 3>& p : presets) {
        const bool within = p[0] <= patch[0] && p[1] <= patch[1] && p[2] <= patch[2];
        if (within && p != patch) return p;
    }
    return {std::max(1L, patch[0] / 2), std::max(1L, patch[1] / 2), std::max(1L, patch[2] / 2)};
}

std::string memory_refusal(double need_bytes, long available_mib, const std::array<long, 3>& patch) {
    const double available = static_cast<double>(available_mib) * 1048576.0;
    if (available_mib <= 0 || need_bytes <= available) return "";
    const std::array<long, 3> p = smaller_patch(patch);
    char msg[320];
    std::snprintf(msg, sizeof msg,
                  "the run needs at least %.1f GB of memory but %.1f GB are available; "
                  "use a smaller opts.patch (e.g. [%ld %ld %ld]) or a coarser opts.spacing",
                  need_bytes / 1e9, available / 1e9, p[0], p[1], p[2]);
    return msg;
}

}  // namespace velk
