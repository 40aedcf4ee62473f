// Convolution3D and ConvTranspose3D: [N, Cin, D, H, W] -> [N, Cout, D', H', W'].
// Convolution: out = (in + padBegin + padEnd - (d * (k - 1) + 1)) / s + 1
// (SAME: ceil(in / s); VALID: no pads). Transposed: out = (in - 1) * s -
// padBegin - padEnd + d * (k - 1) + 1 + outPad (SAME: in * s). An axis whose
// input coordinates do not fit int fails.
#include "shape/Convolution3DAttributes.hpp"
#include "shape/SizeComputer.hpp"

namespace MNN {
class ShapeConvolution3D : public SizeComputer {
public:
    explicit ShapeConvolution3D(bool transposed) : mTransposed(transposed) {}
    bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        auto p = op->main_as_Convolution3D();
        Convolution3DAttributes a;
        if (!p || !a.read(p->common()) || inputs.size() != 1 || outputs.size() != 1) return false;
        auto in = inputs[0];
        if (in->dimensions() != 5) return false;
        int cout = a.outputChannels(p, in->length(1));
        if (cout < 0) return false;
        std::vector<int> shape = {in->length(0), cout, 0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            // 64-bit: kernels, strides and pads come from the file
            long long x = in->length(i + 2);
            long long k = (long long)a.dilate[i] * (a.kernel[i] - 1) + 1;
            long long o;
            if (mTransposed) {
                o = a.padMode == PadMode_SAME ? x * a.stride[i]
                                              : (x - 1) * a.stride[i] - a.padBegin[i] - a.padEnd[i] + k + a.outPad[i];
            } else if (a.padMode == PadMode_SAME) {
                o = (x + a.stride[i] - 1) / a.stride[i];
            } else {
                long long pads = a.padMode == PadMode_VALID ? 0 : (long long)a.padBegin[i] + a.padEnd[i];
                long long span = x + pads - k;
                o = span >= 0 ? span / a.stride[i] + 1 : 0;
            }
            if (o <= 0 || o > (1ll << 31) - 1) return false;
            shape[i + 2] = (int)o;
            // Sizes whose input coordinates leave int are refused here, for every back end.
            const int pad = conv3dLeadingPad(mTransposed, a.padMode == PadMode_SAME, a.padBegin[i], (int)x, (int)o,
                                             a.stride[i], a.dilate[i], a.kernel[i]);
            if (!conv3dAxisFits(mTransposed, o, a.kernel[i], a.stride[i], a.dilate[i], pad)) return false;
        }
        auto out = outputs[0];
        TensorUtils::getDescribe(out)->dimensionFormat = TensorUtils::getDescribe(in)->dimensionFormat;
        out->buffer().type = in->getType();
        TensorUtils::setShape(out, shape);
        return true;
    }
    float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) const override {
        Convolution3DAttributes a;
        a.read(op->main_as_Convolution3D()->common());
        // multiply-adds per output (convolution) or per input (transposed) voxel
        const Tensor* wide = mTransposed ? inputs[0] : outputs[0];
        const Tensor* other = mTransposed ? outputs[0] : inputs[0];
        return 2.0f * a.volume() * other->length(1) * (float)wide->elementSize() / 1e6f;
    }

private:
    bool mTransposed;
};

void ___ShapeConvolution3D__OpType_Convolution3D__() {
    static ShapeConvolution3D rule(false);
    SizeComputerSuite::get()->insert(&rule, OpType_Convolution3D);
}
void ___ShapeConvolution3D__OpType_ConvTranspose3D__() {
    static ShapeConvolution3D rule(true);
    SizeComputerSuite::get()->insert(&rule, OpType_ConvTranspose3D);
}
} // namespace MNN
