// Inner kernel of the CPU 3D convolutions: one tile of up to a few output
// voxels along W times one block of 32 output channels, on packed (NC4HW4)
// activations.
//
// Every output value starts at its bias and takes one fused multiply-add per
// tap, in the order of the row list and, within a row, of the x list; the
// planner orders both by ascending tap index, so every instruction-set path
// gives bit-identical results.
#pragma once
#include <stdint.h>

namespace MNN {

// Output channels per packed weight block.
constexpr int kConv3DLanes = 32;

struct Conv3DTile {
    const float* in;     // input origin of the tile
    const int* rowIn;    // per row: offset of the row (channel lane included) from in
    const int* rowW;     // per row: offset of the row's first tap weights from w
    int rows;
    const int* xIn;      // per x tap: input offset within the row
    const int* xW;       // per x tap: weight offset within the row
    int nx;
    int vs;              // input floats between consecutive voxels of the tile
    int nv;              // voxels in the tile
    const float* w;      // weights of the block: [tap][kConv3DLanes]
    const float* bias;   // kConv3DLanes values
    float* out;          // output of voxel 0, lane block 0
    int64_t outBlock;    // floats between 4-channel blocks of the output
    int ovs;             // output floats between consecutive voxels of the tile
    int blocks;          // 4-channel blocks to store (1..8)
    int lanes;           // valid output channels; the lanes past them are stored as zero
    int act;             // 0 none, 1 relu, 2 relu6
    // Partial sums when the rows come in several calls: nv x kConv3DLanes
    // floats, 64-byte aligned. CONV3D_LOAD starts from them instead of the
    // bias; without CONV3D_FINAL the sums go back there instead of the output.
    float* acc;
    int mode;
};

enum Conv3DTileMode { CONV3D_LOAD = 1, CONV3D_FINAL = 2 };

typedef void (*Conv3DTileFn)(const Conv3DTile& tile);

enum Conv3DLevel { CONV3D_PORTABLE = 0, CONV3D_AVX2 = 1, CONV3D_AVX512 = 2 };

struct Conv3DKernel {
    Conv3DTileFn fn;
    int maxVoxels;
};

// Best level the processor supports (AVX2 needs FMA too).
int conv3dDetectLevel();
// Level used by newly prepared plans: the detected one unless overridden
// (a level above the detected one is clamped to it).
int conv3dActiveLevel();
void conv3dSetLevel(int level);
Conv3DKernel conv3dKernel(int level);

void conv3dTilePortable(const Conv3DTile& tile);
void conv3dTileAVX2(const Conv3DTile& tile);
void conv3dTileAVX512(const Conv3DTile& tile);

} // namespace MNN
