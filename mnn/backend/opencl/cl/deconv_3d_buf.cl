// Native 3D transposed convolution on buffers, computed by gathering: each
// work item owns one output vector (four output channels of one voxel) and
// visits the input voxels i and kernel offsets k with o = i*s - p + k on every
// axis, so no atomics and no intermediate buffer are needed. Weights are packed
// as in conv_3d_buf ([Cout4][kd][kh][kw][Cin4][4 in][4 out], not mirrored).
// The U-Net decoders use kernel 3, stride (2,2,2) or (2,2,1), pad 1 and output
// padding 1 on the strided axes; voxels no pair reaches receive the bias alone.
// deconv_3d_buf_nc4dhw4 reads and writes packed tensors, deconv_3d_buf_nchw
// planar ones.

#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#define GLOBAL_SIZE_3_DIMS \
    __private const int global_size_dim0, __private const int global_size_dim1, __private const int global_size_dim2,

#define DEAL_NON_UNIFORM_DIM3(input1, input2, input3) \
    if (input1 >= global_size_dim0 || input2 >= global_size_dim1 || input3 >= global_size_dim2) { \
        return; \
    }

#define DECONV3D_GEOMETRY \
    __private const int kd, __private const int kh, __private const int kw, \
    __private const int sd, __private const int sh, __private const int sw, \
    __private const int pd, __private const int ph, __private const int pw

#define MAD4(acc, v, w0, w1, w2, w3) \
    acc = mad((COMPUTE_FLOAT4)(v).x, w0, acc); \
    acc = mad((COMPUTE_FLOAT4)(v).y, w1, acc); \
    acc = mad((COMPUTE_FLOAT4)(v).z, w2, acc); \
    acc = mad((COMPUTE_FLOAT4)(v).w, w3, acc);

#define LOAD_TILE(weight, base) \
    COMPUTE_FLOAT4 w0 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + (base))); \
    COMPUTE_FLOAT4 w1 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + (base) + 4)); \
    COMPUTE_FLOAT4 w2 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + (base) + 8)); \
    COMPUTE_FLOAT4 w3 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + (base) + 12));

// Input index along one axis for output o and kernel offset k, or -1. The sign
// test precedes the divisibility test so no remainder of a negative is taken.
inline int gather_index(int o, int p, int k, int s, int n) {
    const int t = o + p - k;
    if (t < 0 || t % s != 0) return -1;
    const int i = t / s;
    return i < n ? i : -1;
}

__kernel void deconv_3d_buf_nc4dhw4(GLOBAL_SIZE_3_DIMS
                                    __global const FLOAT* input,
                                    __global const FLOAT* weight,
                                    __global const FLOAT* bias,
                                    __global FLOAT* output,
                                    __private const int in_cblock,
                                    __private const int in_d, __private const int in_h, __private const int in_w,
                                    __private const int out_d, __private const int out_h, __private const int out_w,
                                    DECONV3D_GEOMETRY) {
    const int ox = get_global_id(0);
    const int idh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ox, idh, ob);
    const int oh = idh % out_h;
    const int od = idh / out_h;
    const int kvol = kd * kh * kw;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int z = 0; z < kd; ++z) {
        const int iz = gather_index(od, pd, z, sd, in_d);
        if (iz < 0) continue;
        for (int y = 0; y < kh; ++y) {
            const int iy = gather_index(oh, ph, y, sh, in_h);
            if (iy < 0) continue;
            for (int x = 0; x < kw; ++x) {
                const int ix = gather_index(ox, pw, x, sw, in_w);
                if (ix < 0) continue;
                const int p = (z * kh + y) * kw + x;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(
                        vload4(((ib * in_d + iz) * in_h + iy) * in_w + ix, input));
                    LOAD_TILE(weight, ((ob * kvol + p) * in_cblock + ib) * 16)
                    MAD4(acc, v, w0, w1, w2, w3)
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ox, output);
}

__kernel void deconv_3d_buf_nchw(GLOBAL_SIZE_3_DIMS
                                 __global const FLOAT* input,
                                 __global const FLOAT* weight,
                                 __global const FLOAT* bias,
                                 __global FLOAT* output,
                                 __private const int in_c,
                                 __private const int in_d, __private const int in_h, __private const int in_w,
                                 __private const int out_c,
                                 __private const int out_d, __private const int out_h, __private const int out_w,
                                 DECONV3D_GEOMETRY) {
    const int ox = get_global_id(0);
    const int idh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ox, idh, ob);
    const int oh = idh % out_h;
    const int od = idh / out_h;
    const int kvol = kd * kh * kw;
    const int in_cblock = (in_c + 3) >> 2;
    const int in_spatial = in_d * in_h * in_w;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int z = 0; z < kd; ++z) {
        const int iz = gather_index(od, pd, z, sd, in_d);
        if (iz < 0) continue;
        for (int y = 0; y < kh; ++y) {
            const int iy = gather_index(oh, ph, y, sh, in_h);
            if (iy < 0) continue;
            for (int x = 0; x < kw; ++x) {
                const int ix = gather_index(ox, pw, x, sw, in_w);
                if (ix < 0) continue;
                const int p = (z * kh + y) * kw + x;
                const int pos = (iz * in_h + iy) * in_w + ix;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    const int c = ib * 4;
                    COMPUTE_FLOAT4 v = (COMPUTE_FLOAT4)0;
                    v.x = CONVERT_COMPUTE_FLOAT(input[c * in_spatial + pos]);
                    if (c + 1 < in_c) v.y = CONVERT_COMPUTE_FLOAT(input[(c + 1) * in_spatial + pos]);
                    if (c + 2 < in_c) v.z = CONVERT_COMPUTE_FLOAT(input[(c + 2) * in_spatial + pos]);
                    if (c + 3 < in_c) v.w = CONVERT_COMPUTE_FLOAT(input[(c + 3) * in_spatial + pos]);
                    LOAD_TILE(weight, ((ob * kvol + p) * in_cblock + ib) * 16)
                    MAD4(acc, v, w0, w1, w2, w3)
                }
            }
        }
    }
    const int oc0 = ob * 4;
    const int out_spatial = out_d * out_h * out_w;
    const int pos = (od * out_h + oh) * out_w + ox;
    output[oc0 * out_spatial + pos] = CONVERT_FLOAT(acc.x);
    if (oc0 + 1 < out_c) output[(oc0 + 1) * out_spatial + pos] = CONVERT_FLOAT(acc.y);
    if (oc0 + 2 < out_c) output[(oc0 + 2) * out_spatial + pos] = CONVERT_FLOAT(acc.z);
    if (oc0 + 3 < out_c) output[(oc0 + 3) * out_spatial + pos] = CONVERT_FLOAT(acc.w);
}
