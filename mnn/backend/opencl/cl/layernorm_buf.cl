// Layer normalisation over contiguous rows of a buffer.
//
// layernorm_buf: one work-group of LOCAL_SIZE items per row, for rows of any
// length. The split kernels below spread long rows (a multiple of 4 values,
// 65,536 or more) over many work-groups: layernorm_split_stats computes
// (count, mean, M2) per chunk of 2048 float4, layernorm_split_finalize merges
// the chunks of a row with Chan's pairwise formula, layernorm_split_norm
// applies mean and inverse deviation per float4. RMSNORM drops the mean,
// GAMMA_BETA applies per-position scale and shift. Statistics are float at
// every precision.

#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#ifndef LOCAL_SIZE
#define LOCAL_SIZE 128
#endif

__kernel void layernorm_buf(__private const int global_dim0, __private const int global_dim1,
                            __global const FLOAT* input,
                            __global FLOAT* output,
                            __private const int inside,
                            __private const int outside,
#ifdef GAMMA_BETA
                            __global const FLOAT* gamma,
                            __global const FLOAT* beta,
#endif
                            __private const float epsilon) {
    const int lid = get_local_id(0);
    // The launch is exactly {LOCAL_SIZE, rows}: no item returns early, so every
    // item of a group reaches the barriers.
    const int row = min((int)get_global_id(1), min(outside, global_dim1) - 1);
    __local float sums[LOCAL_SIZE];
    __global const FLOAT* in = input + (size_t)row * inside;
    __global FLOAT* out = output + (size_t)row * inside;

    float mean = 0.0f;
#ifndef RMSNORM
    float s = 0.0f;
    for (int base = 0; base < inside; base += LOCAL_SIZE) {
        const int i = base + lid;
        if (i < inside) s += (float)in[i];
    }
    sums[lid] = s;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int k = LOCAL_SIZE / 2; k > 0; k >>= 1) {
        if (lid < k) sums[lid] += sums[lid + k];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    mean = sums[0] / (float)inside;
    barrier(CLK_LOCAL_MEM_FENCE);
#endif
    float q = 0.0f;
    for (int base = 0; base < inside; base += LOCAL_SIZE) {
        const int i = base + lid;
        if (i < inside) {
            const float d = (float)in[i] - mean;
            q += d * d;
        }
    }
    sums[lid] = q;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int k = LOCAL_SIZE / 2; k > 0; k >>= 1) {
        if (lid < k) sums[lid] += sums[lid + k];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    const float r = 1.0f / sqrt(sums[0] / (float)inside + epsilon);
    for (int i = lid; i < inside; i += LOCAL_SIZE) {
        float v = ((float)in[i] - mean) * r;
#ifdef GAMMA_BETA
        v = v * (float)gamma[i] + (float)beta[i];
#endif
        out[i] = (FLOAT)v;
    }
}

#ifndef SPLIT_LOCAL
#define SPLIT_LOCAL 256
#endif

__kernel void layernorm_split_stats(__global const FLOAT4* input,
                                    __global float* stats,
                                    __private const int inside4,
                                    __private const int chunk4,
                                    __private const int chunks) {
    const int chunk = get_group_id(0);
    const int row = get_global_id(1);
    const int lid = get_local_id(0);
    __local float part[SPLIT_LOCAL];
    const int begin = chunk * chunk4;
    const int end = min(begin + chunk4, inside4);
    __global const FLOAT4* in = input + (size_t)row * (size_t)inside4;
    const float n = (float)(end - begin) * 4.0f;

    float mean = 0.0f;
#ifndef RMSNORM
    float4 s = (float4)0.0f;
    for (int i = begin + lid; i < end; i += SPLIT_LOCAL) s += convert_float4(in[i]);
    part[lid] = s.x + s.y + s.z + s.w;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int k = SPLIT_LOCAL / 2; k > 0; k >>= 1) {
        if (lid < k) part[lid] += part[lid + k];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    mean = part[0] / n;
    barrier(CLK_LOCAL_MEM_FENCE);
#endif
    float4 q = (float4)0.0f;
    for (int i = begin + lid; i < end; i += SPLIT_LOCAL) {
        const float4 d = convert_float4(in[i]) - mean;
        q += d * d;
    }
    part[lid] = q.x + q.y + q.z + q.w;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int k = SPLIT_LOCAL / 2; k > 0; k >>= 1) {
        if (lid < k) part[lid] += part[lid + k];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (lid == 0) {
        __global float* t = stats + ((size_t)row * chunks + chunk) * 3;
        t[0] = n;
        t[1] = mean;
        t[2] = part[0];
    }
}

__kernel void layernorm_split_finalize(__global const float* stats,
                                       __global float* rowstat,
                                       __private const int chunks,
                                       __private const int rows,
                                       __private const float epsilon) {
    const int row = get_global_id(0);
    if (row >= rows) return;
    float n = 0.0f, mean = 0.0f, m2 = 0.0f;
    __global const float* t = stats + (size_t)row * chunks * 3;
    for (int c = 0; c < chunks; ++c) {
        const float nb = t[c * 3], mb = t[c * 3 + 1], m2b = t[c * 3 + 2];
        const float tot = n + nb;
        const float delta = mb - mean;
        mean += delta * (nb / tot);
        m2 += m2b + delta * delta * (n * nb / tot);
        n = tot;
    }
    rowstat[row * 2] = mean;
    rowstat[row * 2 + 1] = 1.0f / sqrt(m2 / n + epsilon);
}

__kernel void layernorm_split_norm(__private const int global_dim0, __private const int global_dim1,
                                   __global const FLOAT4* input,
                                   __global FLOAT4* output,
                                   __global const float* rowstat,
#ifdef GAMMA_BETA
                                   __global const FLOAT4* gamma,
                                   __global const FLOAT4* beta,
#endif
                                   __private const int inside4) {
    const int x = get_global_id(0);
    const int row = get_global_id(1);
    if (x >= global_dim0 || row >= global_dim1) return;
    const float mean = rowstat[row * 2];
    const float r = rowstat[row * 2 + 1];
    const size_t i = (size_t)row * (size_t)inside4 + x;
    float4 v = (convert_float4(input[i]) - mean) * r;
#ifdef GAMMA_BETA
    v = v * convert_float4(gamma[x]) + convert_float4(beta[x]);
#endif
    output[i] = CONVERT_FLOAT4(v);
}
