// Layout conversion kernels of the CPU back end.
#pragma once
#include <stddef.h>

// Packs depth planar channels of area positions (channel stride areaOffset[0])
// into ceil(depth/4) blocks of area x 4 lanes (block stride areaOffset[1] x 4).
// Lanes past depth in the last block are written as zero.
void MNNPackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset);
// Inverse of MNNPackC4: areaOffset[0] is the packed source's area, areaOffset[1]
// the planar destination's channel stride.
void MNNUnpackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset);
