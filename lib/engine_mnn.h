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

// Host memory an engine for the patch holds, by part, planned without
// sizing its session; counts only where the memory is host memory (the CPU's
// buffers, and the device's on a CPU OpenCL device). Throws as make_engine
// when the model cannot be loaded.
struct EngineMemory {
    std::uint64_t held = 0;         // the loaded model and its planned session, measured on the heap
    std::uint64_t repacked = 0;     // the second copy of the weights a CPU session makes when sized
    std::uint64_t pool = 0;         // the runtime's plan of the session's buffers
    std::uint64_t host_copies = 0;  // the engine's host copies of one input and one output
    std::uint64_t staging = 0;      // an OpenCL session's host staging of input and output
    bool opencl = false;            // the session runs on an OpenCL device
    std::uint64_t total() const { return held + repacked + pool + host_copies + staging; }
};
EngineMemory engine_host_memory(const std::string& model_path, std::array<long, 3> patch, int threads,
                                const std::string& device, const EngineTuning& tuning);

// True when an engine for the device string asks for an OpenCL session
// ("opencl", "auto" or empty).
bool wants_opencl(const std::string& device);

// Gives the heap's free pages back to the system. An engine leaves much of
// what it freed resident in the heap (the arenas of the runtime's worker
// threads), where the large buffers that follow it cannot use it.
void release_engine_heap();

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
