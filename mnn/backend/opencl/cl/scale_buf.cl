// Per-channel scale and bias: y = x * scale[c] + bias[c]. Scale and bias hold
// ceil(C/4)*4 zero-padded values, so the unused lanes of packed tensors stay 0.

#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

__kernel void scale_buf(__private const int count,
                        __global const FLOAT* input,
                        __global const FLOAT* scale,
                        __global const FLOAT* bias,
                        __global FLOAT* output,
                        __private const int channels,
                        __private const int spatial,
                        __private const int packed) {
    const int i = get_global_id(0);
    if (i >= count) return;
    int c;
    if (packed) {
        const int c4 = (channels + 3) / 4;
        c = (((i >> 2) / spatial) % c4) * 4 + (i & 3);
    } else {
        c = (i / spatial) % channels;
    }
    const COMPUTE_FLOAT v = CONVERT_COMPUTE_FLOAT(input[i]);
    output[i] = CONVERT_FLOAT(mad(v, CONVERT_COMPUTE_FLOAT(scale[c]), CONVERT_COMPUTE_FLOAT(bias[c])));
}
