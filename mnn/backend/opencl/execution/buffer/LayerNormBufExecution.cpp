// Layer normalisation on the OpenCL buffer back end.
#include "backend/opencl/execution/buffer/LayerNormBufExecution.hpp"

#include "backend/opencl/execution/buffer/Conv3DBufExecution.hpp"
#include "core/TensorUtils.hpp"

#include <cstdlib>
#include <cstring>

namespace MNN {
namespace OpenCL {

namespace {
// Cached switch: -1 until the environment is first read, then 0 (split allowed) or 1 (split off).
int s_nosplit = -1;
}

// Reads the environment variable once, then allows the split path only for rows longer than 65535
// whose length divides by 4. For example, 65536 and 70000 qualify, but 65532 (too short) and 70002
// (not a multiple of 4) do not.
bool LayerNormBufExecution::useSplit(int inside) {
    if (s_nosplit < 0) {
        const char* v = getenv("MNN_LAYERNORM_NOSPLIT");
        // Only a value whose first character is '1' turns the split off; unset or any other value
        // leaves it on.
        s_nosplit = (v != nullptr && v[0] == '1') ? 1 : 0;
    }
    return s_nosplit == 0 && inside % 4 == 0 && inside > 65535;
}

LayerNormBufExecution::LayerNormBufExecution(std::shared_ptr<LayerNormResource> resource, const MNN::Op* op,
                                             Backend* backend)
    : CommonExecution(backend, op), mResource(std::move(resource)) {
    // A single unit is the default, as used by the one-kernel path.
    mUnits.resize(1);
}

// The clone shares the gamma/beta resource but starts with no split buffers, so it allocates its
// own on its first split encode. True is returned even when dst is null.
bool LayerNormBufExecution::onClone(Backend* bn, const Op* op, Execution** dst) {
    if (dst != nullptr) {
        *dst = new LayerNormBufExecution(mResource, op, bn); // shares the resource, not the split buffers
    }
    return true;
}

// Views the tensor as rows × inside, with the last axisCount dimensions forming one normalised
// row. For example, shape [2,3,4] with axisCount 1 gives rows 6 and inside 4. axisCount is capped
// at the rank.
ErrorCode LayerNormBufExecution::onEncode(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
    // A previous encode may have left three split units; this resets to one before choosing a
    // path.
    mUnits.resize(1);
    Tensor* input = inputs[0];
    Tensor* output = outputs[0];
    const int dims = input->dimensions();
    int inside = 1, rows = 1;
    const int axisCount = std::min(mResource->axisCount, dims);
    for (int i = 0; i < dims - axisCount; ++i) rows *= input->length(i);
    for (int i = dims - axisCount; i < dims; ++i) inside *= input->length(i);
    // Grouped form: the batch × group rows replace the axis-based shape. For example, [2,8,10]
    // with group 4 gives groupRows 8, total 160 and inside 20.
    if (mResource->group > 1) {
        // batch x group rows, which must divide the elements
        int64_t total = 1;
        for (int i = 0; i < dims; ++i) total *= input->length(i);
        const int64_t groupRows = (int64_t)input->length(0) * mResource->group;
        // Rejects a zero batch, more rows than elements, and row counts that leave a remainder.
        if (groupRows == 0 || groupRows > total || total % groupRows != 0) {
            return NOT_SUPPORT;
        }
        rows = (int)groupRows;
        inside = (int)(total / groupRows);
    }
    if (mResource->gamma && mResource->gammaCount < (size_t)inside) {
        return NOT_SUPPORT; // gamma/beta shorter than the normalised row
    }
    // Any split result other than NOT_SUPPORT is returned directly, including INVALID_VALUE from
    // setArg. A NOT_SUPPORT that leaves one unit falls through to the one-kernel path.
    if (useSplit(inside)) {
        auto code = encodeSplit(input, output, rows, inside);
        if (code != NOT_SUPPORT || mUnits.size() == 3) {
            return code;
        }
        mUnits.resize(1); // the device cannot take the split path here
    }
    return encodeOneKernel(input, output, rows, inside);
}

// Launches one work-group of LOCAL_SIZE items per row. Because the build option changes the
// kernel, each narrower size is rebuilt and checked again.
ErrorCode LayerNormBufExecution::encodeOneKernel(Tensor* input, Tensor* output, int rows, int inside) {
    auto bn = openCLBackend();
    auto runtime = bn->getOpenCLRuntime();
    std::set<std::string> options;
    if (mResource->rms) options.insert("-DRMSNORM");
    if (mResource->gamma) options.insert("-DGAMMA_BETA");
    uint32_t local = 128;
    std::shared_ptr<KernelWrap> kernel;
    while (true) {
        auto opts = options;
        opts.insert("-DLOCAL_SIZE=" + std::to_string(local));
        kernel = runtime->buildKernel("layernorm_buf", "layernorm_buf", opts, bn->getPrecision());
        if (kernel == nullptr) return NOT_SUPPORT;
        // The limit is the smaller of the kernel's own work-group limit and the device's.
        const uint64_t limit = std::min<uint64_t>(runtime->getMaxWorkGroupSize(kernel), runtime->maxWorkGroupSize());
        // Halves the size until it fits. For example, a limit of 96 turns 128 into 64, which is
        // then rebuilt and rechecked. A size of 1 always stops the loop.
        if (local <= limit || local == 1) break;
        while (local > limit && local > 1) local >>= 1;
    }
    auto& k = kernel->get();
    cl_uint idx = 0;
    // The argument order must match the kernel's parameter list: local, rows, input, output,
    // inside, rows again, the optional gamma and beta, then epsilon.
    cl_int err = k.setArg(idx++, (int)local);
    err |= k.setArg(idx++, rows);
    err |= k.setArg(idx++, openCLBuffer(input));
    err |= k.setArg(idx++, openCLBuffer(output));
    err |= k.setArg(idx++, inside);
    err |= k.setArg(idx++, rows);
    if (mResource->gamma) {
        err |= k.setArg(idx++, *mResource->gamma);
        err |= k.setArg(idx++, *mResource->beta);
    }
    err |= k.setArg(idx++, mResource->epsilon);
    if (!MNN_CHECK_CL_SUCCESS(err, "setArg LayerNormBufExecution")) return INVALID_VALUE;
    mUnits[0].kernel = kernel;
    // The global size is local × rows, so each row gets exactly one work-group.
    mUnits[0].globalWorkSize = cl::NDRange(local, (size_t)rows);
    mUnits[0].localWorkSize = cl::NDRange(local, 1);
    bn->recordKernel2d(kernel, {local, (uint32_t)rows}, {local, 1});
    return NO_ERROR;
}

// Splits each row into chunks of 2048 four-element vectors. For example, inside 100000 gives
// inside4 25000 and chunks (25000+2047)>>11 = 13. The stats buffer holds 12 bytes per chunk per
// row, and the row buffer holds 8 bytes per row.
ErrorCode LayerNormBufExecution::encodeSplit(Tensor* input, Tensor* output, int rows, int inside) {
    auto bn = openCLBackend();
    auto runtime = bn->getOpenCLRuntime();
    const int inside4 = inside / 4;
    const int chunk4 = 2048;
    const int chunks = (inside4 + 2047) >> 11;
    const size_t statsBytes = (size_t)rows * (size_t)chunks * 12;
    const size_t rowBytes = (size_t)rows * 8;
    // The scratch buffers only grow: an existing buffer that is large enough is reused, including
    // after a shape shrinks.
    if (!mSplitStats || mSplitStatsBytes < statsBytes) {
        cl_int status = CL_SUCCESS;
        auto buffer = std::make_shared<cl::Buffer>(runtime->context(), CL_MEM_READ_WRITE, statsBytes, nullptr, &status);
        if (!MNN_CHECK_CL_SUCCESS(status, "create LayerNorm split stats") || !*buffer) {
            return NOT_SUPPORT; // no kernel is recorded with a missing buffer
        }
        mSplitStats = buffer;
        mSplitStatsBytes = statsBytes;
    }
    if (!mSplitRowStat || mSplitRowStatBytes < rowBytes) {
        cl_int status = CL_SUCCESS;
        auto buffer = std::make_shared<cl::Buffer>(runtime->context(), CL_MEM_READ_WRITE, rowBytes, nullptr, &status);
        if (!MNN_CHECK_CL_SUCCESS(status, "create LayerNorm split row stats") || !*buffer) {
            return NOT_SUPPORT;
        }
        mSplitRowStat = buffer;
        mSplitRowStatBytes = rowBytes;
    }
    // Work-group size 256 is built into the kernels, so the checks below test against that fixed
    // value.
    std::set<std::string> options = {"-DSPLIT_LOCAL=256"};
    if (mResource->rms) options.insert("-DRMSNORM");
    if (mResource->gamma) options.insert("-DGAMMA_BETA");
    const int precision = bn->getPrecision();
    auto stats = runtime->buildKernel("layernorm_buf", "layernorm_split_stats", options, precision);
    auto finalize = runtime->buildKernel("layernorm_buf", "layernorm_split_finalize", options, precision);
    auto norm = runtime->buildKernel("layernorm_buf", "layernorm_split_norm", options, precision);
    if (stats == nullptr || finalize == nullptr || norm == nullptr) {
        return NOT_SUPPORT;
    }
    // The fixed 256 work-items must fit the kernels and the device.
    const uint64_t deviceMax = runtime->maxWorkGroupSize();
    // The finalize kernel needs only 64 items per group; the other two need 256.
    if (runtime->getMaxWorkGroupSize(stats) < 256 || runtime->getMaxWorkGroupSize(norm) < 256 ||
        runtime->getMaxWorkGroupSize(finalize) < 64 || deviceMax < 256 || runtime->maxWorkItemSizes()[0] < 256) {
        return NOT_SUPPORT;
    }
    // Set to three units before arguments are bound, so a later setArg failure still leaves three
    // units in place.
    mUnits.resize(3);
    cl_int err = CL_SUCCESS;
    {
        auto& k = stats->get();
        err |= k.setArg(0, openCLBuffer(input));
        err |= k.setArg(1, *mSplitStats);
        err |= k.setArg(2, inside4);
        err |= k.setArg(3, chunk4);
        err |= k.setArg(4, chunks);
        // One 256-item group per chunk per row: the global size is chunks × 256 by rows.
        mUnits[0] = Unit{stats, cl::NDRange((size_t)chunks * 256, (size_t)rows), cl::NDRange(256, 1)};
        bn->recordKernel2d(stats, {(uint32_t)chunks * 256, (uint32_t)rows}, {256, 1});
    }
    {
        auto& k = finalize->get();
        err |= k.setArg(0, *mSplitStats);
        err |= k.setArg(1, *mSplitRowStat);
        err |= k.setArg(2, chunks);
        err |= k.setArg(3, rows);
        err |= k.setArg(4, mResource->epsilon);
        // Rounded up to whole groups of 64, for example 100 rows becomes 128. The kernel receives
        // rows, so the extra items have a bound to check against.
        const size_t global = ((size_t)rows + 63) / 64 * 64;
        mUnits[1] = Unit{finalize, cl::NDRange(global, 1), cl::NDRange(64, 1)};
        bn->recordKernel2d(finalize, {(uint32_t)global, 1}, {64, 1});
    }
    {
        auto& k = norm->get();
        cl_uint idx = 0;
        err |= k.setArg(idx++, inside4);
        err |= k.setArg(idx++, rows);
        err |= k.setArg(idx++, openCLBuffer(input));
        err |= k.setArg(idx++, openCLBuffer(output));
        err |= k.setArg(idx++, *mSplitRowStat);
        if (mResource->gamma) {
            err |= k.setArg(idx++, *mResource->gamma);
            err |= k.setArg(idx++, *mResource->beta);
        }
        err |= k.setArg(idx++, inside4);
        mUnits[2] = Unit{norm, cl::NDRange((size_t)inside4, (size_t)rows), cl::NDRange(256, 1)};
        bn->recordKernel2d(norm, {(uint32_t)inside4, (uint32_t)rows}, {256, 1});
    }
    // Errors from all three kernels are OR-ed together and checked once, after every unit has been
    // stored.
    if (!MNN_CHECK_CL_SUCCESS(err, "setArg LayerNormBufExecution split")) {
        return INVALID_VALUE;
    }
    return NO_ERROR;
}

class LayerNormBufCreator : public OpenCLBackend::Creator {
public:
    Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const MNN::Op* op,
                        Backend* backend) const override {
        auto ln = op->main_as_LayerNorm();
        // Only single-input, single-output float tensors in NCHW layout on both sides are taken.
        if (ln == nullptr || inputs.size() != 1 || outputs.size() != 1 ||
            TensorUtils::getDescribe(inputs[0])->dimensionFormat != MNN_DATA_FORMAT_NCHW ||
            TensorUtils::getDescribe(outputs[0])->dimensionFormat != MNN_DATA_FORMAT_NCHW ||
            inputs[0]->getType().code != halide_type_float) {
            return nullptr;
        }
        auto bn = static_cast<OpenCLBackend*>(backend);
        auto res = std::make_shared<LayerNormResource>();
        res->epsilon = ln->epsilon();
        res->rms = ln->useRMSNorm();
        // group is at least 1. axisCount is the length of the axis list, at least 1, and defaults
        // to 1 when no list is given.
        res->group = std::max(1, ln->group());
        res->axisCount = ln->axis() ? std::max<int>(1, (int)ln->axis()->size()) : 1;
        // Gamma and beta are used only when both are present and gamma is non-empty. Lengths that
        // differ reject the operator.
        const bool hasGamma = ln->gamma() && ln->beta() && ln->gamma()->size() > 0;
        if (hasGamma) {
            if (ln->gamma()->size() != ln->beta()->size()) {
                return nullptr;
            }
            bool ok = true;
            const bool half = bn->isHalf();
            // Packs values at the device's element width: 2-byte truncated halves in half
            // precision, otherwise 4-byte floats.
            auto pack = [half](const flatbuffers::Vector<float>* v) {
                std::vector<uint8_t> bytes(v->size() * (half ? 2 : 4));
                for (unsigned i = 0; i < v->size(); ++i) {
                    if (half) {
                        uint16_t h = fp32ToFp16Truncate(v->Get(i));
                        std::memcpy(bytes.data() + i * 2, &h, 2);
                    } else {
                        float f = v->Get(i);
                        std::memcpy(bytes.data() + i * 4, &f, 4);
                    }
                }
                return bytes;
            };
            // Both uploads write to the same ok flag, which is checked once after the second
            // upload.
            res->gamma = uploadPacked(bn, pack(ln->gamma()), "write LayerNorm gamma", &ok);
            res->beta = uploadPacked(bn, pack(ln->beta()), "write LayerNorm beta", &ok);
            // onEncode compares this count against inside and rejects rows longer than gamma.
            res->gammaCount = ln->gamma()->size();
            if (!ok) {
                return nullptr;
            }
        }
        return new LayerNormBufExecution(res, op, backend);
    }
};

REGISTER_OPENCL_OP_CREATOR(LayerNormBufCreator, OpType_LayerNorm, BUFFER)

} // namespace OpenCL
} // namespace MNN
