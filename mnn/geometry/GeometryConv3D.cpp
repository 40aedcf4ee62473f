/*
 * Turns 3D convolution and 3D transposed convolution into chains of commands. Each method checks
 * and reads its parameters through readChecked and resolves the leading pads from the real input
 * and output extents. It then allocates intermediate tensors in res and appends commands whose Op
 * tables are built with flatbuffers by windowOp and matMulOp. In the forward chain, Im2Col gathers
 * x into col with cin*kvol channels, MatMul applies the weights into prod, and a unit-window
 * Col2Im adds bias and activation into y. In the transposed chain, the reordered weights multiply
 * x into col with cout*kvol channels, and Col2Im with the real kernel, strides and pads writes y.
 * Registration is skipped for each operator whose environment switch is on.
 */
#include "geometry/GeometryConv3D.hpp"
#include "backend/cpu/CPUConv3DCommon.hpp"
#include <algorithm>
#include <cstdlib>

namespace MNN {

namespace {

// Resolved leading pads of the operator for these extents.
void leadingPads(const Conv3DParameter& p, bool transposed, const Tensor* x, const Tensor* y, int pads[3]) {
    // Dimensions 2 to 4 of a {n, c, d, h, w} shape.
    const int in[3] = {x->length(2), x->length(3), x->length(4)};
    const int out[3] = {y->length(2), y->length(3), y->length(4)};
    p.leadingPads(transposed, in, out, pads);
}

std::vector<uint8_t> finish(flatbuffers::FlatBufferBuilder& fbb, OpType type, OpParameter mainType,
                            flatbuffers::Offset<void> main) {
    OpBuilder b(fbb);
    b.add_type(type);
    b.add_main_type(mainType);
    b.add_main(main);
    fbb.Finish(b.Finish());
    // The bytes are copied out because the builder's buffer dies with the builder.
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// An Im2Col or Col2Im step with explicit leading pads.
std::vector<uint8_t> windowOp(OpType type, const int kernel[3], const int stride[3], const int pads[3],
                              const int dilate[3], bool relu, bool relu6, const std::vector<float>* bias) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<int> k(kernel, kernel + 3), s(stride, stride + 3), p(pads, pads + 3), d(dilate, dilate + 3);
    // The resolved pads are written into the table explicitly and both zeros are fixed, so the
    // step gets no padding decision of its own.
    auto common = CreateConvolution3DCommonDirect(fbb, &d, &s, &k, &p, PadMode_CAFFE, 0, 0, relu, relu6);
    auto conv = CreateConvolution3DDirect(fbb, common, nullptr, bias);
    return finish(fbb, type, OpParameter_Convolution3D, conv.Union());
}

std::vector<uint8_t> matMulOp(const std::vector<float>& weight) {
    flatbuffers::FlatBufferBuilder fbb;
    auto mm = CreateMatMulDirect(fbb, DataType_DT_FLOAT, false, false, &weight, nullptr);
    return finish(fbb, OpType_MatMul, OpParameter_MatMul, mm.Union());
}

bool readChecked(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                 Conv3DParameter& p) {
    return conv3dAcceptable(inputs, outputs, op) && p.read(op);
}

std::vector<float> biasFor(const Conv3DParameter& p, int cout) {
    // Bias is zero-filled or cut to cout: two biases with cout 4 give {b0, b1, 0, 0}.
    std::vector<float> b(cout, 0.0f);
    std::copy(p.bias.begin(), p.bias.begin() + std::min<size_t>(p.bias.size(), cout), b.begin());
    return b;
}

} // namespace

bool GeometryConv3D::onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                               Context& context, CommandBuffer& res) const {
    Conv3DParameter p;
    if (!readChecked(op, inputs, outputs, p)) {
        return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int n = x->length(0), cin = x->length(1), cout = y->length(1);
    // A 3x3x3 kernel gives kvol 27, so col has cin*27 channels per output position.
    const int kvol = p.kernelSize[0] * p.kernelSize[1] * p.kernelSize[2];
    const std::vector<int> outExt = {y->length(2), y->length(3), y->length(4)};
    int pads[3];
    leadingPads(p, false, x, y, pads);
    Tensor* col = context.allocTensor(res, {n, cin * kvol, outExt[0], outExt[1], outExt[2]});
    Tensor* prod = context.allocTensor(res, {n, cout, outExt[0], outExt[1], outExt[2]});
    // The MatMul table then carries exactly cout*cin*kvol weights; the resize pads short weights
    // with zeros and drops extra ones.
    p.weights.resize((size_t)cout * cin * kvol);
    const std::vector<float> bias = biasFor(p, cout);
    // Kernel, stride and dilation 1 with zero pads make the final Col2Im map prod onto y position
    // for position, so that step only applies bias and the ReLU or ReLU6 flags.
    const int one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    // Commands run in push order, so col is filled before MatMul reads it. Im2Col is given no bias
    // or activation.
    res.command.push_back(makeCommand(
        windowOp(OpType_Im2Col, p.kernelSize, p.strides, pads, p.dilations, false, false, nullptr), {x}, {col}, ""));
    res.command.push_back(makeCommand(matMulOp(p.weights), {col}, {prod}, ""));
    res.command.push_back(
        makeCommand(windowOp(OpType_Col2Im, one, one, zero, one, p.relu, p.relu6, &bias), {prod}, {y}, ""));
    return true;
}

bool GeometryConvTranspose3D::onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs, Context& context,
                                        CommandBuffer& res) const {
    Conv3DParameter p;
    if (!readChecked(op, inputs, outputs, p)) {
        return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    const int n = x->length(0), cin = x->length(1), cout = y->length(1);
    const int kvol = p.kernelSize[0] * p.kernelSize[1] * p.kernelSize[2];
    int pads[3];
    leadingPads(p, true, x, y, pads);
    // Row (o, t) of the product holds the weights w[i][o][t] over i.
    std::vector<float> wt((size_t)cout * kvol * cin);
    // With cin 2, cout 3 and kvol 2, the weight w[1][0][1] at source index ((1*3+0)*2+1) = 7 moves
    // to ((0*2+1)*2+1) = 3.
    for (int i = 0; i < cin; ++i)
        for (int o = 0; o < cout; ++o)
            for (int t = 0; t < kvol; ++t)
                wt[((size_t)o * kvol + t) * cin + i] = p.weights[((size_t)i * cout + o) * kvol + t];
    // col keeps x's spatial extents; the strides and pads are applied only by the Col2Im that
    // follows.
    Tensor* col = context.allocTensor(res, {n, cout * kvol, x->length(2), x->length(3), x->length(4)});
    const std::vector<float> bias = biasFor(p, cout);
    res.command.push_back(makeCommand(matMulOp(wt), {x}, {col}, ""));
    res.command.push_back(makeCommand(
        windowOp(OpType_Col2Im, p.kernelSize, p.strides, pads, p.dilations, p.relu, p.relu6, &bias), {col}, {y}, ""));
    return true;
}

bool geometrySwitchOn(const char* name) {
    const char* v = std::getenv(name);
    // Only the first character counts: "1" and "10" turn the switch on, while "0", "true" or an
    // unset variable leave it off.
    return v != nullptr && v[0] == '1';
}

void ___GeometryConv3D___create__() {
    // A switch that is on keeps that computer unregistered, so its operator passes through as a
    // single command.
    const bool keepConv = geometrySwitchOn("VELK_DISABLE_GEOM_CONV3D");
    const bool keepDeconv = geometrySwitchOn("VELK_DISABLE_GEOM_DECONV3D");
    if (!keepConv) {
        GeometryComputer::registerGeometryComputer(std::make_shared<GeometryConv3D>(), {OpType_Convolution3D},
                                                   Runtime::Compiler_Geometry);
    }
    if (!keepDeconv) {
        GeometryComputer::registerGeometryComputer(std::make_shared<GeometryConvTranspose3D>(),
                                                   {OpType_ConvTranspose3D}, Runtime::Compiler_Geometry);
    }
}

} // namespace MNN
