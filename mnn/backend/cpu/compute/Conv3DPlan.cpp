// Planner of the direct 3D convolutions: packs the weights into 32-channel
// blocks, cuts every output row into tiles along W, lists the input rows a
// row reads in ascending tap order, and deals rows to tasks.
#include "backend/cpu/compute/Conv3DPlan.hpp"
#include "shape/Convolution3DAttributes.hpp"
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace MNN {

// a >= 0, b >= 1; no sum that could pass int.
static int ceilDiv(int a, int b) {
    return a / b + (a % b != 0);
}

bool Conv3DPlan::supports(const Conv3DShape& s) {
    for (int a = 0; a < 3; ++a) {
        if (s.kernel[a] < 1 || s.stride[a] < 1 || s.dilate[a] < 1 || s.in[a] < 0 || s.out[a] < 0 ||
            !conv3dAxisFits(s.transposed, s.out[a], s.kernel[a], s.stride[a], s.dilate[a], s.pad[a])) {
            return false;
        }
    }
    if (s.cin < 1 || s.cout < 1 || s.kernel[0] > 64 || s.kernel[1] > 64) {
        return false;
    }
    // Row and tap offsets are ints.
    const int64_t inPlane = (int64_t)s.in[0] * s.in[1] * s.in[2];
    const int64_t taps = (int64_t)s.cin * s.kernel[0] * s.kernel[1] * s.kernel[2];
    return ceilDiv(s.cin, 4) * inPlane * 4 <= INT_MAX && taps * kConv3DLanes <= INT_MAX;
}

ErrorCode Conv3DPlan::prepare(const Conv3DShape& s, const float* weights, const float* bias, int tasks) {
    auto refuse = [this](ErrorCode code) {
        mTiles.clear();
        mItems = 0;
        return code;
    };
    if (!supports(s) || weights == nullptr) {
        return refuse(NOT_SUPPORT);
    }
    const int64_t kvol = (int64_t)s.kernel[0] * s.kernel[1] * s.kernel[2];
    const int64_t taps = (int64_t)s.cin * kvol;
    const int64_t cin4 = ceilDiv(s.cin, 4);
    try {
        mShape = s;
        mLevel = conv3dActiveLevel();
        mKernel = conv3dKernel(mLevel);
        // The tiles decide whether the shape is served, before any weight is packed.
        const bool tilesFit = buildTiles();
        const uint64_t edgeSize = (uint64_t)cin4 * s.kernel[0] * s.kernel[1] * mEdgeStride * 4;
        if (!tilesFit || edgeSize > INT_MAX) {
            return refuse(NOT_SUPPORT);
        }
        mEdgeSize = (size_t)edgeSize;
        mTasks = std::max(1, tasks);
        mTaps = (int)taps;
        mBlocks = ceilDiv(s.cout, kConv3DLanes);
        const int key[5] = {s.cin, s.cout, s.kernel[0], s.kernel[1], s.kernel[2]};
        if (std::memcmp(key, mPackedKey, sizeof(key)) != 0 || mPackedTransposed != s.transposed) {
            std::vector<float> packed((size_t)mBlocks * mTaps * kConv3DLanes, 0.0f);
            for (int o = 0; o < s.cout; ++o) {
                float* dst = packed.data() + (size_t)(o / kConv3DLanes) * mTaps * kConv3DLanes + o % kConv3DLanes;
                for (int i = 0; i < s.cin; ++i) {
                    const float* src = s.transposed ? weights + ((size_t)i * s.cout + o) * kvol
                                                    : weights + ((size_t)o * s.cin + i) * kvol;
                    for (int64_t k = 0; k < kvol; ++k) {
                        dst[(size_t)(i * kvol + k) * kConv3DLanes] = src[k];
                    }
                }
            }
            mWeights.swap(packed);
            std::memcpy(mPackedKey, key, sizeof(key));
            mPackedTransposed = s.transposed;
        }
        mBias.assign((size_t)mBlocks * kConv3DLanes, 0.0f);
        if (bias != nullptr) {
            std::memcpy(mBias.data(), bias, sizeof(float) * s.cout);
        }
        // Short rows go in groups that share each weight chunk.
        const int tiles = std::max(1, (int)mTiles.size());
        mGroupRows = std::max(1, std::min(kMaxGroupRows, std::min(s.out[1], ceilDiv(6, tiles))));
        const int groups = s.out[0] * ceilDiv(s.out[1], mGroupRows);
        // One block per item when groups are few, or when the weights of all
        // blocks would not stay in L2 across a group; items then run block by
        // block, so a task's run of groups reuses one block's weights.
        mSplitBlocks = mBlocks > 1 && (groups < 8 * mTasks || mWeights.size() * sizeof(float) > (1u << 20));
        mItems = mSplitBlocks ? groups * mBlocks : groups;
        mGrain = std::max(1, mItems / (mTasks * 16));
        const size_t listLen = (size_t)s.cin * s.kernel[0] * s.kernel[1];
        const size_t accLen = (size_t)mGroupRows * mTiles.size() * mKernel.maxVoxels * kConv3DLanes + 16;
        mScratch.resize(mTasks);
        for (auto& sc : mScratch) {
            sc.rowIn.resize(listLen * mGroupRows);
            sc.rowW.resize(listLen);
            sc.rowLocal.resize(listLen * mGroupRows);
            sc.edge.resize(mEdgeSize * mEdgeTiles * mGroupRows);
            sc.accStore.resize(accLen);
            sc.acc = sc.accStore.data() + ((64 - (reinterpret_cast<uintptr_t>(sc.accStore.data()) & 63)) & 63) / 4;
        }
    } catch (const std::bad_alloc&) {
        mScratch.clear();
        mWeights.clear();
        mPackedKey[0] = -1;
        return refuse(OUT_OF_MEMORY);
    }
    return NO_ERROR;
}

bool Conv3DPlan::buildTiles() {
    const Conv3DShape& s = mShape;
    const int kw = s.kernel[2], sw = s.stride[2], pw = s.pad[2], dw = s.dilate[2];
    const int outW = s.out[2], inW = s.in[2];
    mTiles.clear();
    mXIn.clear();
    mXW.clear();
    mEdgeStride = 0;
    mEdgeTiles = 0;
    // Column spans and offsets in 64 bits: a tile whose offsets pass int would
    // read a zero-padded copy beyond int too (interior tiles lie in the input).
    bool fits = true;
    auto keep = [&](int64_t v) {
        fits = fits && v >= INT_MIN && v <= INT_MAX;
        return (int)v;
    };
    // Even split of n voxels into tiles of at most maxVoxels.
    auto split = [&](int n, const std::function<void(int, int)>& add) {
        if (n <= 0) {
            return;
        }
        const int count = ceilDiv(n, mKernel.maxVoxels);
        int m = 0;
        for (int c = 0; c < count; ++c) {
            const int nv = n / count + (c < n % count ? 1 : 0);
            add(m, nv);
            m += nv;
        }
    };
    auto finish = [&](Tile& t) {
        t.edge = t.ncol > 0 && (t.ixBase < 0 || (int64_t)t.ixBase + t.ncol > inW);
        t.slot = t.edge ? mEdgeTiles++ : -1;
        if (t.edge) {
            mEdgeStride = std::max(mEdgeStride, t.ncol);
        }
        mTiles.push_back(t);
    };
    // Steps between the voxels of a tile; one voxel per tile takes none.
    mInVoxelStep = 4;
    mOutVoxelStep = 4;
    if (!s.transposed) {
        if (outW > 1) {
            mInVoxelStep = keep(4ll * sw);
        }
        split(outW, [&](int m, int nv) {
            Tile t;
            t.ow0 = m;
            t.nv = nv;
            t.ixBase = m * sw - pw;
            t.ncol = keep((int64_t)(nv - 1) * sw + (int64_t)(kw - 1) * dw + 1);
            t.x0 = (int)mXIn.size();
            t.nx = kw;
            for (int x = 0; x < kw; ++x) {
                mXIn.push_back(keep(4ll * x * dw));
                mXW.push_back(x * kConv3DLanes);
            }
            finish(t);
        });
        return fits;
    }
    // Transposed: the voxels of one residue of ow modulo sw share their x taps
    // and read consecutive input columns.
    if (sw < outW) {
        mOutVoxelStep = keep(4ll * sw);
    }
    for (int rho = 0; rho < sw && rho < outW; ++rho) {
        split(ceilDiv(outW - rho, sw), [&](int m, int nv) {
            Tile t;
            t.ow0 = rho + m * sw;
            t.nv = nv;
            t.x0 = (int)mXIn.size();
            t.nx = 0;
            int lo = INT_MAX, hi = INT_MIN;
            std::vector<int> ix0;
            for (int x = 0; x < kw; ++x) {
                const int v = t.ow0 + pw - x * dw;
                if (v % sw == 0) {
                    ix0.push_back(v / sw);
                    mXW.push_back(x * kConv3DLanes);
                    lo = std::min(lo, v / sw);
                    hi = std::max(hi, v / sw);
                    t.nx++;
                }
            }
            if (t.nx == 0) {
                t.ixBase = 0;
                t.ncol = 0;
            } else {
                t.ixBase = lo;
                t.ncol = keep((int64_t)hi - lo + nv);
            }
            for (int v : ix0) {
                mXIn.push_back(keep(((int64_t)v - t.ixBase) * 4));
            }
            finish(t);
        });
    }
    return fits;
}

void Conv3DPlan::run(const float* in, float* out, const Conv3DParallel& parallel) const {
    if (mItems == 0 || mTiles.empty()) {
        return;
    }
    mRunIn = in;
    mRunOut = out;
    mNextItem.store(0);
    parallel.forEach(mTasks, [this](int task) { runTask(task, mRunIn, mRunOut); });
}

void Conv3DPlan::runTask(int task, const float* in, float* out) const {
    Scratch& s = mScratch[task];
    const int groupsPerD = ceilDiv(mShape.out[1], mGroupRows);
    const int groups = mShape.out[0] * groupsPerD;
    for (;;) {
        const int begin = mNextItem.fetch_add(mGrain);
        if (begin >= mItems) {
            break;
        }
        const int end = std::min(mItems, begin + mGrain);
        for (int item = begin; item < end; ++item) {
            const int g = mSplitBlocks ? item % groups : item;
            const int cb0 = mSplitBlocks ? item / groups : 0;
            const int cb1 = mSplitBlocks ? cb0 + 1 : mBlocks;
            const int od = g / groupsPerD, oh0 = (g % groupsPerD) * mGroupRows;
            runGroup(s, od, oh0, std::min(mGroupRows, mShape.out[1] - oh0), cb0, cb1, in, out);
        }
    }
}

// Valid taps of output index o along one axis, ascending; returns their count.
static int collectTaps(bool transposed, int o, int k, int st, int p, int d, int n, int* taps, int* idx) {
    int c = 0;
    for (int z = 0; z < k; ++z) {
        int i;
        if (transposed) {
            const int q = o + p - z * d;
            if (q < 0 || q % st != 0) {
                continue;
            }
            i = q / st;
        } else {
            i = o * st - p + z * d;
        }
        if (i >= 0 && i < n) {
            taps[c] = z;
            idx[c] = i;
            c++;
        }
    }
    return c;
}

void Conv3DPlan::runGroup(Scratch& s, int od, int oh0, int n, int cb0, int cb1, const float* in, float* out) const {
    const Conv3DShape& sh = mShape;
    const int kd = sh.kernel[0], kh = sh.kernel[1], kw = sh.kernel[2];
    const int inD = sh.in[0], inH = sh.in[1], inW = sh.in[2];
    const int outH = sh.out[1], outW = sh.out[2];
    const int64_t inPlane4 = (int64_t)inD * inH * inW * 4;
    const int64_t outPlane4 = (int64_t)sh.out[0] * outH * outW * 4;

    // Valid depth taps of the rows and height taps of each row (kernels are
    // at most 64 long along these axes). Rows of a group share the weights of
    // each chunk only when their height taps agree; a group splits where they
    // change.
    int zs[64], izs[64], ys[kMaxGroupRows][64], iys[kMaxGroupRows][64], ny[kMaxGroupRows];
    const int nz = collectTaps(sh.transposed, od, kd, sh.stride[0], sh.pad[0], sh.dilate[0], inD, zs, izs);
    for (int g = 0; g < n; ++g) {
        ny[g] = collectTaps(sh.transposed, oh0 + g, kh, sh.stride[1], sh.pad[1], sh.dilate[1], inH, ys[g], iys[g]);
        if (g > 0 && (ny[g] != ny[0] || !std::equal(ys[g], ys[g] + ny[g], ys[0]))) {
            runGroup(s, od, oh0, g, cb0, cb1, in, out);
            runGroup(s, od, oh0 + g, n - g, cb0, cb1, in, out);
            return;
        }
    }

    const size_t listLen = (size_t)sh.cin * kd * kh;
    const int estride4 = mEdgeStride * 4;
    int rows = 0;
    if (nz > 0 && ny[0] > 0) {
        for (int i = 0; i < sh.cin; ++i) {
            const int64_t cbase = (int64_t)(i >> 2) * inPlane4 + (i & 3);
            for (int zi = 0; zi < nz; ++zi) {
                for (int yi = 0; yi < ny[0]; ++yi) {
                    s.rowW[rows] = ((i * kd + zs[zi]) * kh + ys[0][yi]) * kw * kConv3DLanes;
                    const int local = (((i >> 2) * nz + zi) * ny[0] + yi) * estride4 + (i & 3);
                    for (int g = 0; g < n; ++g) {
                        s.rowIn[g * listLen + rows] =
                            (int)(cbase + ((int64_t)izs[zi] * inH + iys[g][yi]) * inW * 4);
                        s.rowLocal[g * listLen + rows] = local;
                    }
                    rows++;
                }
            }
        }
    }

    const int cin4 = ceilDiv(sh.cin, 4);
    const int cout4 = ceilDiv(sh.cout, 4);
    if (rows > 0) {
        // Zero-padded copies of the columns each edge tile reads, all rows.
        for (int g = 0; g < n; ++g) {
            for (const Tile& tl : mTiles) {
                if (!tl.edge) {
                    continue;
                }
                // Columns lo .. hi - 1 of the tile lie in the input; only they are addressed.
                const int lo = (int)std::max<int64_t>(0, -(int64_t)tl.ixBase);
                const int hi = (int)std::min<int64_t>(tl.ncol, (int64_t)inW - tl.ixBase);
                float* base = s.edge.data() + (size_t)(g * mEdgeTiles + tl.slot) * mEdgeSize;
                for (int ib = 0; ib < cin4; ++ib) {
                    for (int zi = 0; zi < nz; ++zi) {
                        for (int yi = 0; yi < ny[0]; ++yi) {
                            float* dst = base + (size_t)((ib * nz + zi) * ny[0] + yi) * estride4;
                            if (hi <= lo) {
                                std::memset(dst, 0, sizeof(float) * 4 * tl.ncol);
                                continue;
                            }
                            if (lo > 0) {
                                std::memset(dst, 0, sizeof(float) * 4 * lo);
                            }
                            const float* src = in + ib * inPlane4 +
                                               ((int64_t)izs[zi] * inH + iys[g][yi]) * inW * 4 +
                                               ((int64_t)tl.ixBase + lo) * 4;
                            std::memcpy(dst + 4 * lo, src, sizeof(float) * 4 * (hi - lo));
                            if (hi < tl.ncol) {
                                std::memset(dst + 4 * hi, 0, sizeof(float) * 4 * (tl.ncol - hi));
                            }
                        }
                    }
                }
            }
        }
    }
    // Rows go in chunks whose weights stay in L1 while every tile of the
    // group's rows runs through them; the partial sums wait in the scratch.
    const int chunkRows = std::max(1, mChunkTaps / std::max(1, kw));
    const int chunks = std::max(1, ceilDiv(rows, chunkRows));
    const int chunk = std::max(1, ceilDiv(rows, chunks));
    Conv3DTile t;
    t.vs = mInVoxelStep;
    t.outBlock = outPlane4;
    t.ovs = mOutVoxelStep;
    t.act = sh.act;
    const size_t accTile = (size_t)mKernel.maxVoxels * kConv3DLanes;
    for (int cb = cb0; cb < cb1; ++cb) {
        t.w = mWeights.data() + (size_t)cb * mTaps * kConv3DLanes;
        t.bias = mBias.data() + cb * kConv3DLanes;
        t.blocks = std::min(8, cout4 - cb * 8);
        t.lanes = std::min(kConv3DLanes, sh.cout - cb * kConv3DLanes);
        for (int c = 0; c < chunks; ++c) {
            const int r0 = std::min(rows, c * chunk);
            t.rows = std::min(rows, r0 + chunk) - r0;
            t.mode = (c > 0 ? CONV3D_LOAD : 0) | (c == chunks - 1 ? CONV3D_FINAL : 0);
            t.rowW = s.rowW.data() + r0;
            for (int g = 0; g < n; ++g) {
                float* outBlock = out + ((int64_t)od * outH + oh0 + g) * outW * 4 + (int64_t)cb * 8 * outPlane4;
                for (size_t k = 0; k < mTiles.size(); ++k) {
                    const Tile& tl = mTiles[k];
                    if (tl.edge) {
                        t.in = s.edge.data() + (size_t)(g * mEdgeTiles + tl.slot) * mEdgeSize;
                        t.rowIn = s.rowLocal.data() + g * listLen + r0;
                    } else {
                        t.in = in + (int64_t)tl.ixBase * 4;
                        t.rowIn = s.rowIn.data() + g * listLen + r0;
                    }
                    t.xIn = mXIn.data() + tl.x0;
                    t.xW = mXW.data() + tl.x0;
                    t.nx = tl.nx;
                    t.nv = tl.nv;
                    t.acc = s.acc + (g * mTiles.size() + k) * accTile;
                    t.out = outBlock + (int64_t)tl.ow0 * 4;
                    mKernel.fn(t);
                }
            }
        }
    }
}

} // namespace MNN
