// Layout conversion between planar (NCHW) and channel-packed (NC4HW4)
// buffers, and channel concatenation into a packed buffer. Packed element
// (n, c, s) sits at ((n*C4 + c/4)*S + s)*4 + c%4; lanes past C are written 0.

#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// One work item per packed output element.
__kernel void nchw_to_nc4hw4_buf(__private const int count,
                                 __global const FLOAT* input,
                                 __global FLOAT* output,
                                 __private const int channels,
                                 __private const int spatial) {
    const int i = get_global_id(0);
    if (i >= count) return;
    const int c4 = (channels + 3) / 4;
    const int lane = i & 3;
    const int s = (i >> 2) % spatial;
    const int blk = (i >> 2) / spatial;
    const int c = (blk % c4) * 4 + lane;
    const int n = blk / c4;
    output[i] = c < channels ? input[((size_t)n * channels + c) * spatial + s] : (FLOAT)0;
}

// One work item per planar output element.
__kernel void nc4hw4_to_nchw_buf(__private const int count,
                                 __global const FLOAT* input,
                                 __global FLOAT* output,
                                 __private const int channels,
                                 __private const int spatial) {
    const int i = get_global_id(0);
    if (i >= count) return;
    const int c4 = (channels + 3) / 4;
    const int s = i % spatial;
    const int c = (i / spatial) % channels;
    const int n = i / spatial / channels;
    output[i] = input[(((size_t)n * c4 + c / 4) * spatial + s) * 4 + (c & 3)];
}

// One work item per packed output element: copies the channels
// [offset, offset + in_channels) from the packed input; with write_pad set,
// also writes zeros into the lanes past out_channels.
__kernel void concat_channel_nc4hw4_buf(__private const int count,
                                        __global const FLOAT* input,
                                        __global FLOAT* output,
                                        __private const int in_channels,
                                        __private const int offset,
                                        __private const int out_channels,
                                        __private const int spatial,
                                        __private const int write_pad) {
    const int i = get_global_id(0);
    if (i >= count) return;
    const int oc4 = (out_channels + 3) / 4;
    const int s = (i >> 2) % spatial;
    const int blk = (i >> 2) / spatial;
    const int c = (blk % oc4) * 4 + (i & 3);
    const int n = blk / oc4;
    const int ic = c - offset;
    if (ic >= 0 && ic < in_channels) {
        const int ic4 = (in_channels + 3) / 4;
        output[i] = input[(((size_t)n * ic4 + ic / 4) * spatial + s) * 4 + (ic & 3)];
    } else if (write_pad && c >= out_channels) {
        output[i] = (FLOAT)0;
    }
}
