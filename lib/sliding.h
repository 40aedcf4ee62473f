// Sliding-window inference: overlapping Gaussian-weighted patches, averaged
// over model folds.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velk_types.h"

namespace velk {

// Runs every fold's model over overlapping patches of volume and returns the
// fold-averaged, Gaussian-weighted class scores on the grid of volume.
// threads < 1 means the hardware concurrency for the accumulation.
ScoreVolume sliding_window(const Volume& volume, const std::vector<std::string>& model_paths,
                           std::array<long, 3> patch, long num_classes, int threads, float step,
                           bool verbose, const std::string& device, const std::string& trt_cache,
                           const EngineTuning& tuning);

// Bytes sliding_window holds at its peak for a volume of the given extents
// (z, y, x), engine_bytes being what one engine holds besides. Throws as
// sliding_window does when a buffer size cannot be represented.
double sliding_window_bytes(const std::array<long, 3>& extents, const std::array<long, 3>& patch, long num_classes,
                            double engine_bytes);

namespace detail {

// Same signature as velk::make_engine.
using EngineFactory = std::function<std::unique_ptr<Engine>(
    const std::string& model_path, std::array<long, 3> patch, int threads,
    const std::string& device, const EngineTuning& tuning, bool verbose)>;

// sliding_window with the engine factory given (tests run it on fake engines).
ScoreVolume sliding_window(const Volume& volume, const std::vector<std::string>& model_paths,
                           std::array<long, 3> patch, long num_classes, int threads, float step,
                           bool verbose, const std::string& device, const std::string& trt_cache,
                           const EngineTuning& tuning, const EngineFactory& make);

}  // namespace detail
}  // namespace velk
