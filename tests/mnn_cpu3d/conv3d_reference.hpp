// Naive definition of the direct 3D convolution and transposed convolution
// (ascending taps, one fused multiply-add each, misses skipped), shared by
// the kernel and execution tests.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

namespace conv3d_test {

// k, s, p and d hold the kernel, stride, padding and dilation per axis in depth, height, width
// order; act 1 clamps at 0, act 2 clamps to [0, 6], and any other value leaves the sum as it is.
struct Geometry {
    bool transposed;
    int cin, cout;
    int in[3];
    int k[3], s[3], p[3], d[3];
    int act;
};

// Planar reference with leading pads p; out holds the output extents.
inline std::vector<float> reference(const Geometry& c, const int out[3], const std::vector<float>& x,
                                    const std::vector<float>& w, const std::vector<float>& b) {
    // y is planar and channel-major, filled in the loop order through n, so voxel order is depth,
    // height, width.
    const int kvol = c.k[0] * c.k[1] * c.k[2];
    std::vector<float> y((size_t)c.cout * out[0] * out[1] * out[2]);
    // 64-bit: file parameters may take the coordinates past int.
    auto pos = [&](int a, int o, int k, int& i) {
        long long v;
        if (c.transposed) {
            // Input i reaches output o when o = i * s - p + k * d, so i = (o + p - k * d) / s, and
            // only when that divides exactly; with s 2, p 1 and tap 0, o 3 gives i 2, while o 2
            // gives 3, which is odd, so it is skipped.
            const long long q = (long long)o + c.p[a] - (long long)k * c.d[a];
            if (q < 0 || q % c.s[a] != 0) return false;
            v = q / c.s[a];
        } else {
            // Forward taps that land before or past the input are padding and are skipped rather
            // than added as zero.
            v = (long long)o * c.s[a] - c.p[a] + (long long)k * c.d[a];
        }
        if (v < 0 || v >= c.in[a]) return false;
        i = (int)v;
        return true;
    };
    size_t n = 0;
    for (int o = 0; o < c.cout; ++o)
        for (int od = 0; od < out[0]; ++od)
            for (int oh = 0; oh < out[1]; ++oh)
                for (int ow = 0; ow < out[2]; ++ow) {
                    // The sum starts from the bias, so an output whose taps all miss equals
                    // act(bias).
                    float acc = b[o];
                    for (int i = 0; i < c.cin; ++i)
                        for (int z = 0; z < c.k[0]; ++z)
                            for (int yy = 0; yy < c.k[1]; ++yy)
                                for (int xx = 0; xx < c.k[2]; ++xx) {
                                    int iz, iy, ix;
                                    if (!pos(0, od, z, iz) || !pos(1, oh, yy, iy) || !pos(2, ow, xx, ix)) continue;
                                    const int kk = (z * c.k[1] + yy) * c.k[2] + xx;
                                    // Transposed weights are laid out [cin][cout][taps], and
                                    // forward weights [cout][cin][taps].
                                    const float wv = c.transposed ? w[((size_t)i * c.cout + o) * kvol + kk]
                                                                  : w[((size_t)o * c.cin + i) * kvol + kk];
                                    const float v = x[(((size_t)i * c.in[0] + iz) * c.in[1] + iy) * c.in[2] + ix];
                                    acc = std::fma(wv, v, acc);
                                }
                    if (c.act == 2) acc = std::min(std::max(acc, 0.0f), 6.0f);
                    if (c.act == 1) acc = std::max(acc, 0.0f);
                    y[n++] = acc;
                }
    return y;
}

} // namespace conv3d_test
