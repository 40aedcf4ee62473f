// Element-wise activation over a buffer: ReLU with slope (leaky when slope != 0).
// Packed tensors are processed whole: zero lanes stay zero.

#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

__kernel void relu_buf(__private const int count,
                       __global const FLOAT* input,
                       __global FLOAT* output,
                       __private const float slope) {
    const int i = get_global_id(0);
    if (i >= count) return;
    const COMPUTE_FLOAT v = CONVERT_COMPUTE_FLOAT(input[i]);
    output[i] = CONVERT_FLOAT(v > (COMPUTE_FLOAT)0 ? v : v * (COMPUTE_FLOAT)slope);
}
