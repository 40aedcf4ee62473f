/*
 * Converts between planar channels and blocks of four interleaved channels. Separate source and
 * destination strides in areaOffset let either side have a larger area than the one copied.
 */
#include "backend/cpu/compute/CommonOptFunction.h"
#include <cstring>

void MNNPackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset) {
    const size_t srcStride = areaOffset[0], dstArea = areaOffset[1];
    const size_t blocks = (depth + 3) / 4;
    for (size_t z = 0; z < blocks; ++z) {
        float* d = dst + z * dstArea * 4;
        // Example: depth 6 gives two blocks; the second has two lanes, reading channels 4 and 5
        // and writing zero to lanes 2 and 3.
        const size_t lanes = depth - 4 * z < 4 ? depth - 4 * z : 4;
        const float* s0 = src + (4 * z) * srcStride;
        if (lanes == 4) {
            const float *s1 = s0 + srcStride, *s2 = s1 + srcStride, *s3 = s2 + srcStride;
            for (size_t i = 0; i < area; ++i) {
                d[4 * i + 0] = s0[i];
                d[4 * i + 1] = s1[i];
                d[4 * i + 2] = s2[i];
                d[4 * i + 3] = s3[i];
            }
        } else {
            for (size_t i = 0; i < area; ++i) {
                for (size_t l = 0; l < 4; ++l) d[4 * i + l] = l < lanes ? s0[l * srcStride + i] : 0.0f;
            }
        }
    }
}

void MNNUnpackC4(float* dst, const float* src, size_t area, size_t depth, int* areaOffset) {
    const size_t srcArea = areaOffset[0], dstStride = areaOffset[1];
    const size_t blocks = (depth + 3) / 4;
    for (size_t z = 0; z < blocks; ++z) {
        const float* s = src + z * srcArea * 4;
        const size_t lanes = depth - 4 * z < 4 ? depth - 4 * z : 4;
        float* d0 = dst + (4 * z) * dstStride;
        if (lanes == 4) {
            float *d1 = d0 + dstStride, *d2 = d1 + dstStride, *d3 = d2 + dstStride;
            for (size_t i = 0; i < area; ++i) {
                d0[i] = s[4 * i + 0];
                d1[i] = s[4 * i + 1];
                d2[i] = s[4 * i + 2];
                d3[i] = s[4 * i + 3];
            }
        } else {
            // Only lanes below depth are written; the padding lanes of the last block are dropped.
            for (size_t l = 0; l < lanes; ++l) {
                float* d = d0 + l * dstStride;
                for (size_t i = 0; i < area; ++i) d[i] = s[4 * i + l];
            }
        }
    }
}
