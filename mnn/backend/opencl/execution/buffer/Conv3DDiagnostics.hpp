// Probe line and per-shape timing table of the native 3D executions.
#pragma once

#include "backend/opencl/core/OpenCLBackend.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

namespace MNN {
namespace OpenCL {

// (Cin, Cout, outD, outH, outW, sd, sh, sw)
typedef std::tuple<int, int, int, int, int, int, int, int> Conv3DShapeKey;
typedef std::map<Conv3DShapeKey, std::pair<double, int>> Conv3DTimingMap;

// Switch cached in *slot (-1 until read): on when the value starts with '1'.
inline int conv3DSwitch(int* slot, const char* name) {
    if (*slot < 0) {
        const char* v = getenv(name);
        *slot = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    return *slot;
}

// Prints the exit table of one map under label ("Conv3D" or "Deconv3D").
void printConv3DTimingTable(const char* label, const Conv3DTimingMap& acc);

// Reads the first eight storage elements of the output and prints the probe line.
void printConv3DProbe(const char* label, OpenCLBackend* backend, const Tensor* output, int cin, int cout,
                      const int strides[3]);

} // namespace OpenCL
} // namespace MNN
