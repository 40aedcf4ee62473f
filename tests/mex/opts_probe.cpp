// velkopts_probe(opts) returns the options record that read_opts builds from opts,
// as a struct of the record's fields; argument errors are raised as by the module.
#include "mex.h"

#include "call_error.h"
#include "read_opts.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// Holds the error caught inside probe. mexFunction raises it only after probe has returned, once
// its Opts and the caught exception are gone.
velk::CallError g_error;

// Builds a 1x1 struct with one field per entry of f. Field names and values come from the same
// list, so they cannot drift apart. Counts and sizes are stored as doubles, flags as logicals.
mxArray* record_struct(const velk::Opts& o) {
    const std::vector<std::pair<const char*, mxArray*>> f = {
        {"compute", mxCreateString(o.compute.c_str())},
        {"threads", mxCreateDoubleScalar(o.threads)},
        {"patch", nullptr},
        {"spacing", mxCreateDoubleScalar(o.spacing)},
        {"num_classes", mxCreateDoubleScalar(static_cast<double>(o.num_classes))},
        {"n_out", mxCreateDoubleScalar(static_cast<double>(o.n_out))},
        {"class_map", mxCreateDoubleScalar(o.class_map)},
        {"trt_cache", mxCreateString(o.trt_cache.c_str())},
        {"verbose", mxCreateLogicalScalar(o.verbose)},
        {"tpm", mxCreateLogicalScalar(o.tpm)},
        {"tpm_t", mxCreateDoubleScalar(o.tpm_t)},
        {"upsample", mxCreateLogicalScalar(o.upsample)},
        {"lowmem", mxCreateLogicalScalar(o.lowmem)},
        {"patch_set", mxCreateLogicalScalar(o.patch_set)},
        {"arena_set", mxCreateLogicalScalar(o.arena_set)},
        {"ws_set", mxCreateLogicalScalar(o.ws_set)},
        {"mem_set", mxCreateLogicalScalar(o.mem_set)},
        {"cudnn_max_workspace", mxCreateDoubleScalar(o.tuning.cudnn_max_workspace)},
        {"arena_extend", mxCreateDoubleScalar(o.tuning.arena_extend)},
        {"cudnn_algo", mxCreateString(o.tuning.cudnn_algo.c_str())},
        {"gpu_mem_limit", mxCreateDoubleScalar(static_cast<double>(o.tuning.gpu_mem_limit))},
        {"gpu_device", mxCreateDoubleScalar(o.tuning.gpu_device)},
        {"gpu_platform", mxCreateDoubleScalar(o.tuning.gpu_platform)},
        {"mnn_fp16", mxCreateLogicalScalar(o.tuning.mnn_fp16)},
        {"mnn_buffer", mxCreateLogicalScalar(o.tuning.mnn_buffer)},
        {"arena", mxCreateLogicalScalar(o.tuning.arena)},
    };
    // mxCreateStructMatrix takes the field names as a const char* array, so they are gathered from
    // f first.
    std::vector<const char*> names;
    for (const auto& kv : f) names.push_back(kv.first);
    mxArray* s = mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data());
    for (const auto& kv : f) mxSetField(s, 0, kv.first, kv.second);
    // patch is left null in f and filled here as a 1x3 double row holding o.patch[0], [1] and [2]
    // in order.
    mxArray* patch = mxCreateDoubleMatrix(1, 3, mxREAL);
    for (int i = 0; i < 3; ++i) mxGetPr(patch)[i] = static_cast<double>(o.patch[i]);
    mxSetField(s, 0, "patch", patch);
    return s;
}

// On success sets plhs[0] and returns true. On failure stores the error in g_error and returns
// false. With no arguments, the default Opts is returned as built.
bool probe(mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    try {
        velk::Opts o;
        try {
            // Errors from read_opts caught as std::exception are reported under corvale:runtime
            // with their what() text.
            if (nrhs > 0) velk::read_opts(prhs[0], o);
        } catch (const std::exception& e) {
            g_error = {"corvale:runtime", e.what()};
            return false;
        }
        // Outside the inner try, so anything record_struct throws reaches only the outer CallError
        // handler.
        plhs[0] = record_struct(o);
    } catch (velk::CallError& e) {
        // A CallError keeps its own identifier and message; it is moved because e is not used
        // again.
        g_error = std::move(e);
        return false;
    }
    return true;
}

}  // namespace

void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // The message goes through "%s", so any % in it is shown literally.
    if (!probe(plhs, nrhs, prhs)) mexErrMsgIdAndTxt(g_error.identifier.c_str(), "%s", g_error.message.c_str());
}
