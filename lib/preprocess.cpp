/*
 * Prepares volumes for the model and resizes them: cropping to the nonzero bounding box,
 * z-scoring, computing resampled extents, and trilinear or cubic resampling. Volumes are z, y, x
 * with x fastest. Both resamplers map output index i to source coordinate (i + 0.5) * n_in / n_out
 * - 0.5 so voxel centres align, clamp neighbours to the edge, and work one axis at a time from
 * per-axis index and weight tables built before the loops. Outer loops go through
 * parallel_for_static only when the work exceeds kSerialLimit, and each block writes its own
 * output planes.
 */
#include "preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "checked_size.h"
#include "large_buffer.h"
#include "parallel_blocks.h"

namespace velk {

namespace {

// Loops over fewer outer items than this times their inner size stay serial.
constexpr long kSerialLimit = 4096;

// Replicates edge voxels: indices below 0 read 0 and above n - 1 read n - 1; n must be at least 1.
inline long clamp_index(long i, long n) { return i < 0 ? 0 : (i > n - 1 ? n - 1 : i); }

// Example: n_in 4, n_out 8 give scale 0.5, so output 0 reads source -0.25 and output 3 reads 1.25.
inline double source_coord(long i, double scale) {
    return (static_cast<double>(i) + 0.5) * scale - 0.5;
}

// Per output index: the two input neighbours and the weight f of hi.
struct LinearCoeffs {
    std::vector<long> lo, hi;
    std::vector<float> f;
};

LinearCoeffs make_linear_coeffs(long n_out, long n_in) {
    LinearCoeffs c;
    c.lo.assign(n_out, 0);
    c.hi.assign(n_out, 0);
    c.f.assign(n_out, 0.0f);
    const double scale = static_cast<double>(n_in) / static_cast<double>(n_out);
    for (long i = 0; i < n_out; ++i) {
        const double s = source_coord(i, scale);
        const double fl = std::floor(s);
        const long b = static_cast<long>(fl);
        // Example continued: s = -0.25 has floor -1, lo and hi both clamp to 0 and f is 0.75, so
        // output 0 equals input 0.
        c.lo[i] = clamp_index(b, n_in);
        c.hi[i] = clamp_index(b + 1, n_in);
        c.f[i] = static_cast<float>(s - fl);
    }
    return c;
}

// Per output index: four clamped neighbours around floor(s) and the fraction t.
struct CubicCoeffs {
    std::vector<long> i0, i1, i2, i3;
    std::vector<float> t;
};

CubicCoeffs make_cubic_coeffs(long n_out, long n_in) {
    CubicCoeffs c;
    c.i0.assign(n_out, 0);
    c.i1.assign(n_out, 0);
    c.i2.assign(n_out, 0);
    c.i3.assign(n_out, 0);
    c.t.assign(n_out, 0.0f);
    const double scale = static_cast<double>(n_in) / static_cast<double>(n_out);
    for (long i = 0; i < n_out; ++i) {
        const double s = source_coord(i, scale);
        const double fl = std::floor(s);
        const long b = static_cast<long>(fl);
        c.i0[i] = clamp_index(b - 1, n_in);
        c.i1[i] = clamp_index(b, n_in);
        c.i2[i] = clamp_index(b + 1, n_in);
        c.i3[i] = clamp_index(b + 2, n_in);
        c.t[i] = static_cast<float>(s - fl);
    }
    return c;
}

// Catmull-Rom cubic: it passes through p1 at t = 0 and p2 at t = 1, and can overshoot the range of
// its four inputs.
inline float cubic(float p0, float p1, float p2, float p3, float t) {
    const float t2 = t * t;
    const float t3 = t2 * t;
    return 0.5f * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t2 + ((p2 - p0) * t + 2.0f * p1) +
                   (3.0f * p1 - p0 - 3.0f * p2 + p3) * t3);
}

// x-interpolation of the used rows of one input plane into a plane of
// iny rows of onx values.
void lerp_plane_x(const float* plane, long iny, long inx, const LinearCoeffs& cx,
                  const std::vector<char>& row_used, long onx, float* dst) {
    const long* lo = cx.lo.data();
    const long* hi = cx.hi.data();
    const float* f = cx.f.data();
    for (long y = 0; y < iny; ++y) {
        // Rows that no output row reads are skipped, and their cache rows keep whatever they held.
        if (!row_used[y]) continue;
        const float* src = plane + y * inx;
        float* d = dst + y * onx;
        for (long x = 0; x < onx; ++x) d[x] = (1.0f - f[x]) * src[lo[x]] + f[x] * src[hi[x]];
    }
}

}  // namespace

CropResult crop_to_nonzero(const Volume& in) {
    CropResult r;
    const long nz = in.nz, ny = in.ny, nx = in.nx;
    long zmin = nz, ymin = ny, xmin = nx, zmax = -1, ymax = -1, xmax = -1;
    if (nz > 0 && ny > 0 && nx > 0) {
        const float* p = in.data.data();
        for (long z = 0; z < nz; ++z) {
            for (long y = 0; y < ny; ++y, p += nx) {
                long first = -1, last = -1;
                for (long x = 0; x < nx; ++x)
                    if (!(p[x] == 0.0f)) {
                        first = x;
                        break;
                    }
                if (first < 0) continue;
                // Scanning back only down to first finds the last nonzero of the row.
                for (long x = nx - 1; x >= first; --x)
                    if (!(p[x] == 0.0f)) {
                        last = x;
                        break;
                    }
                zmin = std::min(zmin, z);
                zmax = std::max(zmax, z);
                ymin = std::min(ymin, y);
                ymax = std::max(ymax, y);
                xmin = std::min(xmin, first);
                xmax = std::max(xmax, last);
            }
        }
    }
    // An all-zero or empty volume keeps its whole extent as the box.
    if (zmax < 0) {
        r.z0 = 0, r.z1 = nz, r.y0 = 0, r.y1 = ny, r.x0 = 0, r.x1 = nx;
    } else {
        r.z0 = zmin, r.z1 = zmax + 1, r.y0 = ymin, r.y1 = ymax + 1, r.x0 = xmin, r.x1 = xmax + 1;
    }
    return crop_to_box(in, r);
}

CropResult crop_to_box(const Volume& in, const CropResult& box) {
    // Precondition: 0 <= z0 <= z1 <= in.nz, and likewise for y and x, since rows are read at those
    // offsets directly.
    CropResult r = {{}, box.z0, box.z1, box.y0, box.y1, box.x0, box.x1};
    // A box covering the whole volume returns a copy of it whole.
    if (r.z0 == 0 && r.z1 == in.nz && r.y0 == 0 && r.y1 == in.ny && r.x0 == 0 && r.x1 == in.nx) {
        r.volume = in;
        return r;
    }
    Volume& v = r.volume;
    v.nz = r.z1 - r.z0, v.ny = r.y1 - r.y0, v.nx = r.x1 - r.x0;
    detail::assign_large(v.data, static_cast<std::size_t>(checked_size<float>("crop box", {v.nz, v.ny, v.nx})),
                         0.0f);
    float* dst = v.data.data();
    for (long z = r.z0; z < r.z1; ++z)
        for (long y = r.y0; y < r.y1; ++y, dst += v.nx)
            std::memcpy(dst, in.data.data() + (z * in.ny + y) * in.nx + r.x0, v.nx * sizeof(float));
    return r;
}

void zscore_inplace(Volume& v) {
    const long n = v.nz * v.ny * v.nx;
    if (n < 1) return;
    float* p = v.data.data();
    double sum = 0.0, sumsq = 0.0;
    // Sum and sum of squares are gathered in one pass, in double.
    for (long i = 0; i < n; ++i) {
        const double x = p[i];
        sum += x;
        sumsq += x * x;
    }
    const double mean = sum / static_cast<double>(n);
    const double var = sumsq / static_cast<double>(n) - mean * mean;
    double sd = std::sqrt(var);
    // sumsq / n - mean^2 can come out slightly negative from rounding; the 1e-8 floor also keeps
    // the division finite for a constant volume.
    if (var < 0.0 || sd < 1e-8) sd = 1e-8f;
    const float m = static_cast<float>(mean);
    const float s = static_cast<float>(sd);
    for (long i = 0; i < n; ++i) p[i] = (p[i] - m) / s;
}

std::array<long, 3> compute_new_shape(const std::array<long, 3>& extents,
                                      const std::array<float, 3>& current_spacing,
                                      const std::array<float, 3>& target_spacing) {
    double e[3];
    bool ok = true;
    for (int a = 0; a < 3; ++a) {
        const double ratio =
            static_cast<double>(current_spacing[a]) / static_cast<double>(target_spacing[a]);
        // Example: 256 voxels of 0.9 mm at a target of 1.0 mm give 230.4, rounded to 230.
        e[a] = ratio * static_cast<double>(extents[a]);
        // llround has no result outside the range of long.
        ok = ok && e[a] >= 0.0 && e[a] < 0x1p63;
    }
    // A NaN fails both comparisons, so it is reported too.
    if (!ok) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "resampled extents (%g, %g, %g) cannot be represented", e[0], e[1], e[2]);
        throw std::runtime_error(msg);
    }
    return {std::llround(e[0]), std::llround(e[1]), std::llround(e[2])};
}

void resample_trilinear_into(const float* in, long inz, long iny, long inx, float* out,
                             long onz, long ony, long onx) {
    // An empty output writes nothing.
    if (onz <= 0 || ony <= 0 || onx <= 0) return;
    const std::size_t cache_size = static_cast<std::size_t>(checked_size<float>("plane cache", {2, iny, onx}));
    const LinearCoeffs cz = make_linear_coeffs(onz, inz);
    const LinearCoeffs cy = make_linear_coeffs(ony, iny);
    const LinearCoeffs cx = make_linear_coeffs(onx, inx);
    std::vector<char> row_used(iny, 0);
    // Marks each input row some output row reads, so lerp_plane_x computes no others.
    for (long y = 0; y < ony; ++y) row_used[cy.lo[y]] = row_used[cy.hi[y]] = 1;
    const std::size_t plane_in = static_cast<std::size_t>(iny) * inx;
    const std::size_t plane_cache = static_cast<std::size_t>(iny) * onx;
    // Runs serially unless there are more than kSerialLimit output rows.
    const bool parallel = onz * ony > kSerialLimit;

    parallel_for_static(onz, parallel, [&](long zb, long ze) {
        // Two x-interpolated input planes, reused by consecutive output planes.
        std::vector<float> cache(cache_size);
        long held[2] = {-1, -1};
        // The cache belongs to one block, so threads share only the read-only input and tables.
        auto plane = [&](long p, long keep) -> const float* {
            for (int s = 0; s < 2; ++s)
                if (held[s] == p) return cache.data() + s * plane_cache;
            // A new plane goes into the slot not holding keep, the partner plane of the current
            // output plane, so the pair is never evicted mid-use. Example: 4 input planes to 8:
            // outputs 1 and 2 both read planes 0 and 1, each computed once.
            const int s = held[0] == keep ? 1 : 0;
            lerp_plane_x(in + p * plane_in, iny, inx, cx, row_used, onx,
                         cache.data() + s * plane_cache);
            held[s] = p;
            return cache.data() + s * plane_cache;
        };
        for (long z = zb; z < ze; ++z) {
            const float* pa = plane(cz.lo[z], cz.hi[z]);
            const float* pb = plane(cz.hi[z], cz.lo[z]);
            const float fz = cz.f[z], gz = 1.0f - fz;
            for (long y = 0; y < ony; ++y) {
                const float fy = cy.f[y], gy = 1.0f - fy;
                const float* ra = pa + cy.lo[y] * onx;
                const float* rb = pa + cy.hi[y] * onx;
                const float* rc = pb + cy.lo[y] * onx;
                const float* rd = pb + cy.hi[y] * onx;
                float* o = out + (z * ony + y) * onx;
                for (long x = 0; x < onx; ++x)
                    o[x] = gz * (gy * ra[x] + fy * rb[x]) + fz * (gy * rc[x] + fy * rd[x]);
            }
        }
    });
}

Volume resample_trilinear(const Volume& in, long nz, long ny, long nx) {
    Volume out;
    out.nz = nz, out.ny = ny, out.nx = nx;
    // Nonpositive extents are kept in out, with no data.
    if (nz <= 0 || ny <= 0 || nx <= 0) return out;
    const long n = checked_size<float>("resampled volume", {nz, ny, nx});
    detail::assign_large(out.data, static_cast<std::size_t>(n), 0.0f);
    resample_trilinear_into(in.data.data(), in.nz, in.ny, in.nx, out.data.data(), nz, ny, nx);
    return out;
}

Volume resample_cubic(const Volume& in, long nz, long ny, long nx) {
    Volume out;
    out.nz = nz, out.ny = ny, out.nx = nx;
    if (nz <= 0 || ny <= 0 || nx <= 0) return out;
    const long inz = in.nz, iny = in.ny, inx = in.nx;
    const long n = checked_size<float>("resampled volume", {nz, ny, nx});
    // Separable passes: x yields inz*iny*nx values, y then inz*ny*nx, and z the output.
    const long nbx = checked_size<float>("x-pass buffer", {inz, iny, nx});
    const long nby = checked_size<float>("y-pass buffer", {inz, ny, nx});
    detail::assign_large(out.data, static_cast<std::size_t>(n), 0.0f);
    const CubicCoeffs cz = make_cubic_coeffs(nz, inz);
    const CubicCoeffs cy = make_cubic_coeffs(ny, iny);
    const CubicCoeffs cx = make_cubic_coeffs(nx, inx);

    // Pass X: every input row along x.
    std::unique_ptr<float[]> bx = detail::uninitialized_large<float>(static_cast<std::size_t>(nbx));
    {
        const float* src = in.data.data();
        float* dst = bx.get();
        const long *i0 = cx.i0.data(), *i1 = cx.i1.data(), *i2 = cx.i2.data(), *i3 = cx.i3.data();
        const float* t = cx.t.data();
        // Each z range of the x pass writes only its own input rows of the buffer.
        parallel_for_static(inz, inz * iny > kSerialLimit, [&](long zb, long ze) {
            for (long z = zb; z < ze; ++z) {
                for (long y = 0; y < iny; ++y) {
                    const float* s = src + (z * iny + y) * inx;
                    float* d = dst + (z * iny + y) * nx;
                    for (long x = 0; x < nx; ++x) d[x] = cubic(s[i0[x]], s[i1[x]], s[i2[x]], s[i3[x]], t[x]);
                }
            }
        });
    }
    // Pass Y: across the rows of the X buffer.
    std::unique_ptr<float[]> by = detail::uninitialized_large<float>(static_cast<std::size_t>(nby));
    {
        const float* src = bx.get();
        float* dst = by.get();
        parallel_for_static(inz, inz * nx > kSerialLimit, [&](long zb, long ze) {
            for (long z = zb; z < ze; ++z) {
                for (long y = 0; y < ny; ++y) {
                    const float* base = src + z * iny * nx;
                    const float* r0 = base + cy.i0[y] * nx;
                    const float* r1 = base + cy.i1[y] * nx;
                    const float* r2 = base + cy.i2[y] * nx;
                    const float* r3 = base + cy.i3[y] * nx;
                    const float t = cy.t[y];
                    float* d = dst + (z * ny + y) * nx;
                    for (long x = 0; x < nx; ++x) d[x] = cubic(r0[x], r1[x], r2[x], r3[x], t);
                }
            }
        });
    }
    // During the z pass only the y buffer and the output are held, so two of the three large
    // buffers exist at any time.
    bx.reset();
    // Pass Z: across the planes of the Y buffer, a plane as one run.
    {
        const long plane = ny * nx;
        const float* src = by.get();
        float* dst = out.data.data();
        // Each output plane blends four whole y-pass planes as flat runs of ny*nx values.
        parallel_for_static(nz, plane > kSerialLimit, [&](long zb, long ze) {
            for (long z = zb; z < ze; ++z) {
                const float* q0 = src + cz.i0[z] * plane;
                const float* q1 = src + cz.i1[z] * plane;
                const float* q2 = src + cz.i2[z] * plane;
                const float* q3 = src + cz.i3[z] * plane;
                const float t = cz.t[z];
                float* d = dst + z * plane;
                for (long i = 0; i < plane; ++i) d[i] = cubic(q0[i], q1[i], q2[i], q3[i], t);
            }
        });
    }
    return out;
}

}  // namespace velk
