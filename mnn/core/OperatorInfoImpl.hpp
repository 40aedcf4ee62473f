// Concrete OperatorInfo handed to the profiling callbacks.
#pragma once
#include <MNN/Interpreter.hpp>

namespace MNN {
// Holds the name, type, flops and back end of one command for the profiling callbacks;
// OperatorInfoImpl fills these fields from its constructor arguments through the base class's
// mContent.
struct OperatorInfo::Info {
    std::string name;
    std::string type;
    float flops = 0.0f;
    MNNForwardType backend = MNN_FORWARD_CPU;
};

class OperatorInfoImpl : public OperatorInfo {
public:
    OperatorInfoImpl(const std::string& name, const std::string& type, float flops, MNNForwardType backend) {
        mContent->name = name;
        mContent->type = type;
        mContent->flops = flops;
        mContent->backend = backend;
    }
};
} // namespace MNN
