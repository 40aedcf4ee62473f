// What a run needs of the host memory, counted before its buffers exist, and
// the refusal of a run that needs more than is available.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velk {

// The extents that size a run's buffers, all z, y, x except the input's.
struct RunShape {
    std::array<long, 3> crop{};      // crop box (the cropped volume)
    std::array<long, 3> grid{};      // model grid
    std::array<long, 3> patch{};
    long num_classes = 0;
    long n_out = 0;                  // channels of the probability maps
    bool tpm = false;
    bool upsample = false;
    std::array<long, 3> input{};     // d0, d1, d2: the canonical volume, and the output grid without upsample
    std::array<long, 3> upsampled{}; // the full canonical grid at the model spacing
    bool host_copies_output = false; // the host copies the output array when the call returns
    int threads = 1;                 // the engine's threads
    int team = 1;                    // threads of the volume loops, as many as a CPU OpenCL device runs
    bool opencl = false;             // the engine runs on OpenCL, whose sessions build their programs
};

// Room for a run, in MiB: the host memory available and the address space
// left below the process's limit (0: not known, or no limit).
struct MemoryRoom {
    long memory_mib = 0;
    long address_mib = 0;
};

// Bytes at the peak of the run from the reorientation on: the canonical
// volume with the crop, the crop and the model grid with the resampling's
// passes, the sliding window with an engine of engine_bytes, the output
// assembly (scores, scores on the box, labels, the output array) and the
// host's copy of the output. Throws as the allocations would when a buffer's
// size cannot be represented.
double run_bytes(const RunShape& run, double engine_bytes);

// The memory a run needs: run_bytes with the margin its measured peaks need
// (the figure a refusal names).
double memory_need(const RunShape& run, double engine_bytes);

// A patch smaller than the given one to suggest: the larger preset that is
// smaller, else half of it.
std::array<long, 3> smaller_patch(const std::array<long, 3>& patch);

// The refusal of a run whose engine holds engine_bytes, with what would make
// it fit: fewer threads, a smaller patch or a coarser spacing, opts.upsample
// (each with fewer threads where it needs them too), or nothing the options
// can change; its need and room figures read apart. Empty when the run may
// go ahead.
std::string memory_refusal(const RunShape& run, double engine_bytes, const MemoryRoom& room);

// Worker threads of a CPU OpenCL device (PoCL): one a processor, or as many
// as POCL_MAX_PTHREAD_COUNT asks for.
unsigned opencl_workers();

// The warning of a run on OpenCL that the address space left cannot hold,
// after which it runs on the CPU; empty when it fits or no limit is known.
// Its need is that of the run with the model's weights (model_bytes) and the
// programs its sessions build, and for the first session of the process
// (first) the start of the runtime with its workers: PoCL does not survive an
// allocation that fails while it starts or builds.
std::string opencl_start_warning(RunShape run, double model_bytes, bool first, unsigned workers,
                                 const MemoryRoom& room);

// Bytes a downloaded model may be unpacked into: the smaller room less what
// the host takes beside the buffer; UINTMAX_MAX when neither is known.
std::uintmax_t unpack_room_bytes(const MemoryRoom& room);

// The message of an allocation that failed during a call.
const char* out_of_memory_message();

}  // namespace velk
