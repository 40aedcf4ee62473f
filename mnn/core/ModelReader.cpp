/*
 * Checks a serialized model before it is used: first the flatbuffer structure with a bounded
 * verifier, then the graph as a whole, then the parameters of a few operator types. validateModel
 * returns an empty string when the model passes, and otherwise a message for the first problem
 * found, prefixed with the operator index and name from opLabel. checkParameter dispatches on
 * operator type and returns an empty string for types it does not examine. The graph check walks
 * operators in stored order with one flag per tensor, so a tensor must be written by an earlier
 * operator before any operator reads it.
 */
#include "core/ModelReader.hpp"
#include "shape/Convolution3DAttributes.hpp"
#include <flatbuffers/flatbuffers.h>
#include <vector>

namespace MNN {

// Gives, for example, "operator 3 (conv1)", or just "operator 3" when the operator or its name is
// absent.
static std::string opLabel(const Op* op, size_t i) {
    std::string s = "operator " + std::to_string(i);
    if (op && op->name()) s += " (" + op->name()->str() + ")";
    return s;
}

template <typename T>
static size_t count(const flatbuffers::Vector<T>* v) {
    return v ? v->size() : 0;
}

static std::string checkConvolution3D(const Op* op, bool transposed) {
    auto p = op->main_as_Convolution3D();
    if (!p) return "has no Convolution3D parameter";
    Convolution3DAttributes a;
    if (!a.read(p->common())) return "has invalid kernel, stride, dilation or pad entries";
    if (a.inputCount <= 0 || a.outputCount <= 0) return "has no channel counts";
    size_t need;
    // The weight count must equal input channels times output channels times kernel volume; the
    // multiply by the volume is checked so a huge product is reported instead of wrapping.
    if (!checkedMul((size_t)a.inputCount * a.outputCount, (size_t)a.volume(), &need))
        return "has " + std::to_string(count(p->weight())) + " weights, needs more than a file can hold";
    if (count(p->weight()) != need) return "has " + std::to_string(count(p->weight())) + " weights, needs " + std::to_string(need);
    // A bias may be absent or empty; otherwise it needs one value per output channel.
    if (p->bias() && p->bias()->size() != 0 && p->bias()->size() != (size_t)a.outputCount) return "has a bias of the wrong length";
    (void)transposed;
    return "";
}

static std::string checkParameter(const Op* op) {
    switch (op->type()) {
        case OpType_Convolution3D: return checkConvolution3D(op, false);
        case OpType_ConvTranspose3D: return checkConvolution3D(op, true);
        case OpType_Input: {
            auto p = op->main_as_Input();
            if (!p) return "has no Input parameter";
            if (p->dtype() != DataType_DT_FLOAT && p->dtype() != DataType_DT_INT32) return "has an unsupported input type";
            if (count(p->dims()) > 8) return "has too many dimensions";
            for (size_t i = 0; i < count(p->dims()); ++i) {
                // Values of -1 pass; anything lower is rejected.
                if (p->dims()->Get(i) < -1) return "has an invalid dimension";
            }
            return "";
        }
        case OpType_Scale: {
            auto p = op->main_as_Scale();
            if (!p) return "has no Scale parameter";
            // Scale data must hold exactly one value per channel, and the bias is optional but, if
            // present, must match that length.
            if (p->channels() <= 0 || count(p->scaleData()) != (size_t)p->channels()) return "has a scale of the wrong length";
            if (count(p->biasData()) != 0 && count(p->biasData()) != (size_t)p->channels()) return "has a bias of the wrong length";
            return "";
        }
        case OpType_LayerNorm: {
            auto p = op->main_as_LayerNorm();
            if (!p) return "has no LayerNorm parameter";
            if (count(p->gamma()) != count(p->beta())) return "has gamma and beta of different lengths";
            if (p->group() < 1) return "has an invalid group";
            return "";
        }
        case OpType_ConvertTensor:
            return op->main_as_TensorConvertInfo() ? "" : "has no TensorConvertInfo parameter";
        case OpType_Concat:
            return op->main_as_Axis() ? "" : "has no Axis parameter";
        case OpType_Reshape:
            // Reshape and ReLU may carry no parameter at all, but a parameter of another kind is
            // refused.
            if (op->main_type() != OpParameter_NONE && !op->main_as_Reshape()) return "has a wrong parameter kind";
            return "";
        case OpType_ReLU:
            if (op->main_type() != OpParameter_NONE && !op->main_as_Relu()) return "has a wrong parameter kind";
            return "";
        case OpType_Const: {
            auto b = op->main_as_Blob();
            if (!b) return "has no Blob parameter";
            return "";
        }
        default:
            return "";
    }
}

std::string validateModel(const uint8_t* data, size_t size) {
    // Sizes under 8 bytes are refused before any flatbuffer access, which also covers a null
    // buffer of size 0.
    if (size < 8) return "file too short";
    if (size >= (size_t)FLATBUFFERS_MAX_BUFFER_SIZE) return "file too large";
    flatbuffers::Verifier::Options opts;
    // The depth and table limits bound the verifier's work on deeply nested or very large tables.
    opts.max_depth = 64;
    opts.max_tables = 100000000;
    flatbuffers::Verifier verifier(data, size, opts);
    if (!VerifyNetBuffer(verifier)) return "not a valid model file (structure check failed)";
    // Reading through GetNet is only done after the verifier has accepted the buffer.
    auto net = GetNet(data);
    if (!net->oplists() || net->oplists()->size() == 0) return "model has no operators";
    if (net->subgraphs() && net->subgraphs()->size() > 0) return "model has subgraphs, which are not supported";
    if (net->usage() == Usage_TRAIN) return "training models are not supported";
    size_t tensors = count(net->tensorName());
    if (tensors == 0) return "model has no tensor names";
    // produced[i] is set when tensor i is first written; a second write or a read before it fails
    // the model.
    std::vector<char> produced(tensors, 0);
    bool hasInput = false;
    for (size_t i = 0; i < net->oplists()->size(); ++i) {
        auto op = net->oplists()->Get(i);
        if (!op) return opLabel(op, i) + " is missing";
        if (!op->outputIndexes() || op->outputIndexes()->size() == 0) return opLabel(op, i) + " has no outputs";
        if (op->inputIndexes()) {
            for (auto idx : *op->inputIndexes()) {
                if (idx < 0 || (size_t)idx >= tensors) return opLabel(op, i) + " reads tensor " + std::to_string(idx) + ", out of range";
                if (!produced[idx]) return opLabel(op, i) + " reads tensor " + std::to_string(idx) + " before it is written";
            }
        }
        for (auto idx : *op->outputIndexes()) {
            if (idx < 0 || (size_t)idx >= tensors) return opLabel(op, i) + " writes tensor " + std::to_string(idx) + ", out of range";
            if (produced[idx]) return opLabel(op, i) + " writes tensor " + std::to_string(idx) + " a second time";
            produced[idx] = 1;
        }
        if (op->type() == OpType_Input) {
            hasInput = true;
            // An input operator must read nothing and write exactly one tensor.
            if (count(op->inputIndexes()) != 0 || op->outputIndexes()->size() != 1) return opLabel(op, i) + " is a malformed input";
        }
        auto reason = checkParameter(op);
        // Parameter problems are reported with the operator type name, for example "operator 0
        // (data) (Input) has an invalid dimension".
        if (!reason.empty()) return opLabel(op, i) + " (" + EnumNameOpType(op->type()) + ") " + reason;
    }
    if (!hasInput) return "model has no input";
    if (net->outputName()) {
        // Each output name entry must be present; the list itself is optional.
        for (auto name : *net->outputName()) {
            if (!name) return "model has an empty output name";
        }
    }
    return "";
}

} // namespace MNN
