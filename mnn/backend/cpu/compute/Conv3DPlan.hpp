// Direct 3D convolution and 3D transposed convolution on packed (NC4HW4)
// activations of one batch item.
//
// Output value (o, od, oh, ow) = act(bias[o] + sum over taps t in ascending
// order of w[o][t] * input), one fused multiply-add per tap, where the tap
// index is t = ((i*kd + z)*kh + y)*kw + x. Depth and height taps that fall
// outside the input are skipped; width taps outside the input multiply a zero.
// The transposed form gathers: tap z reaches output od when od + pd - z*dd is a
// non-negative multiple of sd whose quotient lies inside the input.
//
// prepare() sizes everything (packed weights, per-task scratch) once per
// shape; run() allocates nothing.
#pragma once
#include "backend/cpu/compute/Conv3DTile.hpp"
#include <MNN/ErrorCode.hpp>
#include <atomic>
#include <functional>
#include <vector>

namespace MNN {

struct Conv3DShape {
    int kernel[3] = {1, 1, 1}; // depth, height, width
    int stride[3] = {1, 1, 1};
    int pad[3] = {0, 0, 0};    // leading pads
    int dilate[3] = {1, 1, 1};
    bool transposed = false;
    int act = 0;               // 0 none, 1 relu, 2 relu6
    int cin = 0;
    int cout = 0;
    int in[3] = {0, 0, 0};     // input D, H, W
    int out[3] = {0, 0, 0};    // output D, H, W
};

// Runs fn(i) for every i in [0, count) and returns when all are done.
class Conv3DParallel {
public:
    virtual ~Conv3DParallel() = default;
    virtual void forEach(int count, const std::function<void(int)>& fn) const = 0;
};

class Conv3DPlan {
public:
    // weights: [Cout][Cin][kd][kh][kw], or [Cin][Cout][kd][kh][kw] when
    // transposed; bias: Cout values. The weights are packed again only when
    // the channel counts or kernel differ from the previous call.
    // NOT_SUPPORT: a kernel, stride or dilation below 1, a depth or height
    // kernel above 64, or offsets beyond int (an axis failing conv3dAxisFits,
    // an input plane, a weight row or a tile's zero-padded copy);
    // OUT_OF_MEMORY: memory cannot be had. On failure run() does nothing.
    ErrorCode prepare(const Conv3DShape& shape, const float* weights, const float* bias, int tasks);
    void run(const float* in, float* out, const Conv3DParallel& parallel) const;

    int tasks() const { return mTasks; }
    const Conv3DShape& shape() const { return mShape; }
    size_t packedWeightCount() const { return mWeights.size(); }
    int level() const { return mLevel; }

private:
    struct Tile {
        int ow0;
        int nv;
        int ixBase;   // first input column the tile reads
        int ncol;     // input columns it reads
        bool edge;    // reads outside [0, inW): goes through the zero-padded copy
        int slot;     // its zero-padded copy among the row's edge tiles
        int x0;       // first entry of its x list in mXIn / mXW
        int nx;
    };
    struct Scratch {
        std::vector<int> rowIn;
        std::vector<int> rowW;
        std::vector<int> rowLocal;
        std::vector<float> edge;  // one zero-padded copy per edge tile
        std::vector<float> accStore;
        float* acc = nullptr;     // partial sums, one slot per tile, 64-byte aligned
    };

    void runTask(int task, const float* in, float* out) const;
    static constexpr int kMaxGroupRows = 8;
    // Output rows oh0 .. oh0 + n - 1 of depth od, weight blocks cb0 .. cb1 - 1.
    void runGroup(Scratch& s, int od, int oh0, int n, int cb0, int cb1, const float* in, float* out) const;
    static bool supports(const Conv3DShape& shape);
    // False when a tile's offsets do not fit int.
    bool buildTiles();

    Conv3DShape mShape;
    Conv3DKernel mKernel = {nullptr, 1};
    int mLevel = 0;
    int mTasks = 1;
    int mBlocks = 0;        // 32-channel weight blocks
    int mTaps = 0;          // Cin * kvol
    int mItems = 0;
    int mGroupRows = 1;     // output rows per item
    bool mSplitBlocks = false;
    int mEdgeStride = 0;    // columns per row of the zero-padded copy
    size_t mEdgeSize = 0;   // floats of one zero-padded copy
    int mEdgeTiles = 0;
    int mChunkTaps = 144;   // taps per pass over the tiles: their weights stay in L1
    int mInVoxelStep = 4;   // floats between consecutive tile voxels in the input
    int mOutVoxelStep = 4;
    std::vector<float> mWeights;  // [block][tap][32]
    std::vector<float> mBias;     // [block][32]
    int mPackedKey[5] = {-1, -1, -1, -1, -1};
    bool mPackedTransposed = false;
    std::vector<Tile> mTiles;
    std::vector<int> mXIn;
    std::vector<int> mXW;
    mutable std::vector<Scratch> mScratch;
    // Items are taken in grains from a shared counter, so that a task held up
    // on a busy machine does not hold up the whole layer.
    mutable std::atomic<int> mNextItem{0};
    int mGrain = 1;
    mutable const float* mRunIn = nullptr;
    mutable float* mRunOut = nullptr;
};

} // namespace MNN
