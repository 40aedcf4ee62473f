// The options record of one call: defaults, then the fields of the MATLAB opts struct.
#pragma once

#include "velk_types.h"

#include <string>

namespace velk {

struct Opts {
    std::string compute = "auto";
    int threads = 0;                   // 0 or less: automatic
    long patch[3] = {256, 256, 192};   // pz, py, px
    float spacing = 0.75f;             // model voxel size in mm
    long num_classes = 18;
    long n_out = 18;                   // channels of the probability maps
    int class_map = 0;                 // 1: merge into the six SPM classes
    std::string trt_cache;
    bool verbose = true;
    EngineTuning tuning;
    bool tpm = false;
    float tpm_t = 1.0f;
    bool upsample = false;
    bool lowmem = false;
    bool patch_set = false;
    bool arena_set = false;
    bool ws_set = false;
    bool mem_set = false;
};

}  // namespace velk
