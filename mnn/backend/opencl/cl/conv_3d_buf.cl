// Native 3D convolution on packed buffers.
//
// Activations are packed in four-channel blocks: element (c, d, h, w) of a
// tensor with extents D, H, W sits at ((((c/4)*D + d)*H + h)*W + w)*4 + c%4.
// Weights are packed as [Cout4][kd][kh][kw][Cin4][4 input lanes][4 output
// lanes]: one tile of four vectors per (output block, kernel position, input
// block), vector k carrying the four output channels' weights for input lane k.
// Bias is one vector per output block. Batch is 1.
//
// Kernels: a direct kernel, a 2x2 row/column tile, a planar-input variant and
// a register-blocked kernel (TW columns x TH rows x TOC output blocks per work
// item) used for the 1x1x1 and 3x3x3 convolutions of the U-Nets (strides
// (1,1,1), (2,2,2) and (2,2,1), pad 1 for kernel 3).

#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#define GLOBAL_SIZE_3_DIMS \
    __private const int global_size_dim0, __private const int global_size_dim1, __private const int global_size_dim2,

#define DEAL_NON_UNIFORM_DIM3(input1, input2, input3) \
    if (input1 >= global_size_dim0 || input2 >= global_size_dim1 || input3 >= global_size_dim2) { \
        return; \
    }

#define CONV3D_ARGS \
    __private const int in_d, __private const int in_h, __private const int in_w, \
    __private const int out_d, __private const int out_h, __private const int out_w, \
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

__kernel void conv_3d_buf_nc4dhw4(GLOBAL_SIZE_3_DIMS
                                  __global const FLOAT* input,
                                  __global const FLOAT* weight,
                                  __global const FLOAT* bias,
                                  __global FLOAT* output,
                                  __private const int in_cblock,
                                  CONV3D_ARGS) {
    const int ox = get_global_id(0);
    const int idh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ox, idh, ob);
    const int oh = idh % out_h;
    const int od = idh / out_h;
    const int kvol = kd * kh * kw;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int z = 0; z < kd; ++z) {
        const int iz = od * sd - pd + z;
        if (iz < 0 || iz >= in_d) continue;
        for (int y = 0; y < kh; ++y) {
            const int iy = oh * sh - ph + y;
            if (iy < 0 || iy >= in_h) continue;
            for (int x = 0; x < kw; ++x) {
                const int ix = ox * sw - pw + x;
                if (ix < 0 || ix >= in_w) continue;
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

__kernel void conv_3d_buf_nc4dhw4_t22(GLOBAL_SIZE_3_DIMS
                                      __global const FLOAT* input,
                                      __global const FLOAT* weight,
                                      __global const FLOAT* bias,
                                      __global FLOAT* output,
                                      __private const int in_cblock,
                                      CONV3D_ARGS) {
    const int id0 = get_global_id(0);
    const int id1 = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(id0, id1, ob);
    const int ow0 = 2 * id0, ow1 = ow0 + 1;
    const int pairs = (out_h + 1) >> 1;
    const int oh0 = 2 * (id1 % pairs), oh1 = oh0 + 1;
    const int od = id1 / pairs;
    const int kvol = kd * kh * kw;

    COMPUTE_FLOAT4 acc00 = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    COMPUTE_FLOAT4 acc01 = acc00, acc10 = acc00, acc11 = acc00;
    for (int z = 0; z < kd; ++z) {
        const int iz = od * sd - pd + z;
        if (iz < 0 || iz >= in_d) continue;
        for (int y = 0; y < kh; ++y) {
            const int iy0 = oh0 * sh - ph + y, iy1 = oh1 * sh - ph + y;
            const bool vy0 = iy0 >= 0 && iy0 < in_h;
            const bool vy1 = iy1 >= 0 && iy1 < in_h && oh1 < out_h;
            for (int x = 0; x < kw; ++x) {
                const int ix0 = ow0 * sw - pw + x, ix1 = ow1 * sw - pw + x;
                const bool vx0 = ix0 >= 0 && ix0 < in_w;
                const bool vx1 = ix1 >= 0 && ix1 < in_w && ow1 < out_w;
                if (!((vy0 && (vx0 || vx1)) || (vy1 && (vx0 || vx1)))) continue;
                const int p = (z * kh + y) * kw + x;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    LOAD_TILE(weight, ((ob * kvol + p) * in_cblock + ib) * 16)
                    const int plane = (ib * in_d + iz) * in_h;
                    if (vy0 && vx0) {
                        COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane + iy0) * in_w + ix0, input));
                        MAD4(acc00, v, w0, w1, w2, w3)
                    }
                    if (vy0 && vx1) {
                        COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane + iy0) * in_w + ix1, input));
                        MAD4(acc01, v, w0, w1, w2, w3)
                    }
                    if (vy1 && vx0) {
                        COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane + iy1) * in_w + ix0, input));
                        MAD4(acc10, v, w0, w1, w2, w3)
                    }
                    if (vy1 && vx1) {
                        COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane + iy1) * in_w + ix1, input));
                        MAD4(acc11, v, w0, w1, w2, w3)
                    }
                }
            }
        }
    }
    const int row0 = (ob * out_d + od) * out_h + oh0;
    vstore4(CONVERT_FLOAT4(acc00), row0 * out_w + ow0, output);
    if (ow1 < out_w) vstore4(CONVERT_FLOAT4(acc01), row0 * out_w + ow1, output);
    if (oh1 < out_h) {
        vstore4(CONVERT_FLOAT4(acc10), (row0 + 1) * out_w + ow0, output);
        if (ow1 < out_w) vstore4(CONVERT_FLOAT4(acc11), (row0 + 1) * out_w + ow1, output);
    }
}

__kernel void conv_3d_buf_nchw_in(GLOBAL_SIZE_3_DIMS
                                  __global const FLOAT* input,
                                  __global const FLOAT* weight,
                                  __global const FLOAT* bias,
                                  __global FLOAT* output,
                                  __private const int in_c,
                                  CONV3D_ARGS) {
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
        const int iz = od * sd - pd + z;
        if (iz < 0 || iz >= in_d) continue;
        for (int y = 0; y < kh; ++y) {
            const int iy = oh * sh - ph + y;
            if (iy < 0 || iy >= in_h) continue;
            for (int x = 0; x < kw; ++x) {
                const int ix = ox * sw - pw + x;
                if (ix < 0 || ix >= in_w) continue;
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
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ox, output);
}

#ifndef TW
#define TW 2
#endif
#ifndef TH
#define TH 1
#endif
#ifndef TOC
#define TOC 4
#endif

__kernel void conv_3d_buf_opt(GLOBAL_SIZE_3_DIMS
                              __global const FLOAT4* restrict input,
                              __global const FLOAT4* restrict weight,
                              __global const FLOAT4* restrict bias,
                              __global FLOAT4* restrict output,
                              __private const int in_cblock,
                              CONV3D_ARGS) {
    const int wt = get_global_id(0);
    const int id1 = get_global_id(1);
    const int oct = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(wt, id1, oct);
    const int h_tiles = (out_h + TH - 1) / TH;
    const int ht = id1 % h_tiles;
    const int od = id1 / h_tiles;
    const int oh0 = ht * TH;
    const int ocb0 = oct * TOC;
    const int kvol = kd * kh * kw;
    const int in_plane = in_h * in_w;
    const int in_block = in_d * in_plane;

    COMPUTE_FLOAT4 acc[TOC][TH][TW];
    for (int o = 0; o < TOC; ++o) {
        const COMPUTE_FLOAT4 b = CONVERT_COMPUTE_FLOAT4(bias[ocb0 + o]);
        for (int i = 0; i < TH; ++i)
            for (int j = 0; j < TW; ++j) acc[o][i][j] = b;
    }

    for (int z = 0; z < kd; ++z) {
        const int iz = od * sd - pd + z;
        if (iz < 0 || iz >= in_d) continue;
        for (int y = 0; y < kh; ++y) {
            int iy[TH];
            bool vy[TH];
            for (int i = 0; i < TH; ++i) {
                iy[i] = (oh0 + i) * sh - ph + y;
                vy[i] = (oh0 + i < out_h) && iy[i] >= 0 && iy[i] < in_h;
            }
            for (int x = 0; x < kw; ++x) {
                int ix[TW];
                bool vx[TW];
                for (int j = 0; j < TW; ++j) {
                    const int ow = wt + j * global_size_dim0;
                    ix[j] = ow * sw - pw + x;
                    vx[j] = (ow < out_w) && ix[j] >= 0 && ix[j] < in_w;
                }
                const int p = (z * kh + y) * kw + x;
                __global const FLOAT4* wp = weight + ((ocb0 * kvol + p) * in_cblock) * 4;
                __global const FLOAT4* ip = input + iz * in_plane;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    COMPUTE_FLOAT4 w[TOC][4];
                    for (int o = 0; o < TOC; ++o) {
                        __global const FLOAT4* wo = wp + o * kvol * in_cblock * 4;
                        w[o][0] = CONVERT_COMPUTE_FLOAT4(wo[0]);
                        w[o][1] = CONVERT_COMPUTE_FLOAT4(wo[1]);
                        w[o][2] = CONVERT_COMPUTE_FLOAT4(wo[2]);
                        w[o][3] = CONVERT_COMPUTE_FLOAT4(wo[3]);
                    }
                    for (int i = 0; i < TH; ++i) {
                        if (!vy[i]) continue;
                        for (int j = 0; j < TW; ++j) {
                            if (!vx[j]) continue;
                            const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(ip[iy[i] * in_w + ix[j]]);
                            for (int o = 0; o < TOC; ++o) {
                                MAD4(acc[o][i][j], v, w[o][0], w[o][1], w[o][2], w[o][3])
                            }
                        }
                    }
                    wp += 4;
                    ip += in_block;
                }
            }
        }
    }

    for (int o = 0; o < TOC; ++o) {
        __global FLOAT4* op = output + ((ocb0 + o) * out_d + od) * out_h * out_w;
        for (int i = 0; i < TH; ++i) {
            if (oh0 + i >= out_h) break;
            for (int j = 0; j < TW; ++j) {
                const int ow = wt + j * global_size_dim0;
                if (ow < out_w) op[(oh0 + i) * out_w + ow] = CONVERT_FLOAT4(acc[o][i][j]);
            }
        }
    }
}
