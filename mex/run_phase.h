// The run phase of a full call: everything after the arguments are checked.
#pragma once

#include "mex.h"
#include "options.h"

#include <array>
#include <string>
#include <vector>

namespace velk {

// What the argument phase hands to the run phase.
struct CallInputs {
    const mxArray* img = nullptr;
    long dims[3] = {0, 0, 0};           // d0, d1, d2 in MATLAB order
    std::array<float, 16> affine{};     // row-major voxel-to-world
    std::vector<std::string> models;    // never empty
    Opts opts;
};

// Fills plhs or throws: CallError for MATLAB errors of its own, std::exception otherwise.
void run_phase(CallInputs& call, int nlhs, mxArray* plhs[]);

}  // namespace velk
