/*
 * Computes 3D convolution and transposed 3D convolution directly on float data as a CPU execution,
 * and registers one creator for each of the two operator types. The constructor copies the
 * attributes, weights and optional bias out of the op, so nothing in the op is read later.
 * onExecute repacks the input into a planar NCHW scratch buffer and runs one thread-pool task per
 * (batch, output channel) pair. Each task sums every kernel tap over every output position, then
 * the planar result is converted back into the output tensor's own layout. Transposed mode is
 * computed in gather form: an output position reads an input position only where the inverse index
 * mapping divides evenly by the stride.
 */
#include "reference_conv3d.hpp"
#include "backend/cpu/CPUBackend.hpp"
#include "core/Layout.hpp"
#include "core/TensorUtils.hpp"
#include "shape/Convolution3DAttributes.hpp"
#include <vector>

namespace {
using namespace MNN;

class ReferenceConv3D : public Execution {
public:
    // The flag picks both the weight layout and the index mapping used in onExecute.
    ReferenceConv3D(Backend* b, const Op* op, bool transposed) : Execution(b), mTransposed(transposed) {
        auto p = op->main_as_Convolution3D();
        mAttr.read(p->common());
        mWeight.assign(p->weight()->begin(), p->weight()->end());
        // With no bias the vector stays empty, and every output plane starts from zero instead.
        if (p->bias()) mBias.assign(p->bias()->begin(), p->bias()->end());
    }
    ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
        auto in = inputs[0], out = outputs[0];
        // Tensors are taken as 5-D [N, C, D, H, W], with axes 2 to 4 spatial; the output's spatial
        // extents come from shape inference, not from this code.
        const int N = in->length(0), CI = in->length(1), CO = out->length(1);
        int I[3], O[3];
        for (int i = 0; i < 3; ++i) I[i] = in->length(i + 2), O[i] = out->length(i + 2);
        size_t inArea = (size_t)I[0] * I[1] * I[2], outArea = (size_t)O[0] * O[1] * O[2];
        std::vector<float> x((size_t)N * CI * inArea), y((size_t)N * CO * outArea, 0.0f);
        // Repacking to planar NCHW lets all indexing below be plain row-major, whatever format the
        // input is stored in.
        convertLayout(in->host<float>(), TensorUtils::getDescribe(in)->dimensionFormat, x.data(), MNN_DATA_FORMAT_NCHW,
                      logicalShape(in), 4);
        const auto& a = mAttr;
        const int K0 = a.kernel[0], K1 = a.kernel[1], K2 = a.kernel[2], kvol = a.volume();
        auto bn = static_cast<CPUBackend*>(backend());
        // There are N * CO items and each one writes only its own (n, o) plane of y, so the tasks
        // need no locking between them.
        bn->threadPool()->enqueue(std::make_pair(std::function<void(int)>([&](int item) {
            int n = item / CO, o = item % CO;
            float* yo = y.data() + ((size_t)n * CO + o) * outArea;
            for (size_t v = 0; v < outArea; ++v) yo[v] = mBias.empty() ? 0.0f : mBias[o];
            for (int c = 0; c < CI; ++c) {
                const float* xc = x.data() + ((size_t)n * CI + c) * inArea;
                // Regular weights are laid out [CO][CI][kvol] and transposed weights
                // [CI][CO][kvol]; both use kvol contiguous taps ordered depth, height, width.
                const float* w = mTransposed ? mWeight.data() + ((size_t)c * CO + o) * kvol
                                             : mWeight.data() + ((size_t)o * CI + c) * kvol;
                for (int z = 0; z < K0; ++z)
                for (int yy = 0; yy < K1; ++yy)
                for (int xx = 0; xx < K2; ++xx) {
                    float wv = w[(z * K1 + yy) * K2 + xx];
                    for (int d = 0; d < O[0]; ++d)
                    for (int h = 0; h < O[1]; ++h)
                    for (int ww = 0; ww < O[2]; ++ww) {
                        int q[3] = {d, h, ww}, kk[3] = {z, yy, xx}, src[3];
                        bool ok = true;
                        for (int i = 0; i < 3 && ok; ++i) {
                            if (!mTransposed) {
                                // Forward mapping src = q * stride - pad + k * dilate; for example
                                // q = 2, stride 2, pad 1, k = 1, dilate 1 gives src = 4 - 1 + 1 =
                                // 4.
                                src[i] = q[i] * a.stride[i] - a.padBegin[i] + kk[i] * a.dilate[i];
                            } else {
                                // Inverse mapping: an output q takes input t / stride only when t
                                // is a non-negative multiple of the stride; with pad 1, k 0 and
                                // stride 2, q = 3 gives t = 4 and src 2, while q = 2 gives t = 3
                                // and is skipped.
                                int t = q[i] + a.padBegin[i] - kk[i] * a.dilate[i];
                                ok = t >= 0 && t % a.stride[i] == 0;
                                src[i] = t / a.stride[i];
                            }
                            // Taps that land outside the input add nothing, which acts as zero
                            // padding.
                            ok = ok && src[i] >= 0 && src[i] < I[i];
                        }
                        if (ok) yo[((size_t)d * O[1] + h) * O[2] + ww] += wv * xc[((size_t)src[0] * I[1] + src[1]) * I[2] + src[2]];
                    }
                }
            }
        }), N * CO), bn->taskIndex());
        // Writes the planar result back in whatever format the output tensor is described with.
        convertLayout(y.data(), MNN_DATA_FORMAT_NCHW, out->host<float>(), TensorUtils::getDescribe(out)->dimensionFormat,
                      logicalShape(out), 4);
        return NO_ERROR;
    }

private:
    bool mTransposed;
    Convolution3DAttributes mAttr;
    std::vector<float> mWeight, mBias;
};

class ReferenceCreator : public CPUBackend::Creator {
public:
    explicit ReferenceCreator(bool transposed) : mTransposed(transposed) {}
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const MNN::Op* op,
                        Backend* backend) const override {
        return new ReferenceConv3D(backend, op, mTransposed);
    }

private:
    bool mTransposed;
};
} // namespace

namespace corvale_test {
// Returns how many of the two operator types accepted a reference creator.
int registerReferenceConv3D() {
    MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU);
    // Static storage keeps both creators alive for as long as the backend may hold the pointers
    // passed to addCreator.
    static ReferenceCreator conv(false), deconv(true);
    int added = 0;
    added += MNN::CPUBackend::addCreator(MNN::OpType_Convolution3D, &conv) ? 1 : 0;
    added += MNN::CPUBackend::addCreator(MNN::OpType_ConvTranspose3D, &deconv) ? 1 : 0;
    return added;
}
} // namespace corvale_test
