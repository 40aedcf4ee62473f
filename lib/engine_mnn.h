// Inference engine on the MNN runtime: the factory and the back-end name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "velk_types.h"

namespace velk {

// Builds an MNN engine for one weight file prepared for one patch (Pz, Py, Px).
// Throws std::runtime_error ("MNN: ...") when the model cannot be prepared.
std::unique_ptr<Engine> make_engine(const std::string& model_path, std::array<long, 3> patch,
                                    int threads, const std::string& device,
                                    const EngineTuning& tuning, bool verbose);

// Host bytes an engine for the patch needs: the runtime's plan of its session
// on the device it will run on, counted without allocating it (the CPU's
// buffers, and the device's where its memory is host memory, as on a CPU
// OpenCL device), and the host copies of one input and one output. Throws as
// make_engine when the model cannot be loaded.
std::uint64_t engine_host_bytes(const std::string& model_path, std::array<long, 3> patch, int threads,
                                const std::string& device, const EngineTuning& tuning);

// Name of the inference back end: "mnn".
const char* backend_name();

// True when the runtime's model reader accepts the file at path.
bool model_file_readable(const std::string& path);

namespace detail {

// Timing lines ("[sliding]", "[mnn-ctor]") are on while CORVALE_PHASE or
// CORVALE_OP_PROFILE is present; read at each use.
bool timing_on();

}  // namespace detail

}  // namespace velk
