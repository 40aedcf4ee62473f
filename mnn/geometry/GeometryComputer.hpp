// Geometry: rewrites an operator into commands of simpler operators before any
// back end sees it. Operators without a registered computer pass through as
// one command. Commands carry their own Op tables (built with flatbuffers and
// owned by the command) and may use intermediate tensors owned by the buffer.
#pragma once
#include <MNN/Tensor.hpp>
#include "core/Backend.hpp"
#include "core/TensorUtils.hpp"
#include <memory>
#include <string>
#include <vector>

namespace MNN {

struct Command {
    const Op* op = nullptr;
    std::vector<Tensor*> inputs;
    std::vector<Tensor*> outputs;
    // Storage of op when the command built its own table.
    std::shared_ptr<std::vector<uint8_t>> buffer;
    std::string name;
};

struct CommandBuffer {
    std::vector<std::shared_ptr<Command>> command;
    // Intermediate tensors (shapes and formats set by the computer).
    std::vector<std::shared_ptr<Tensor>> extras;
};

class GeometryComputer {
public:
    virtual ~GeometryComputer() = default;

    class Context {
    public:
        // A fresh intermediate tensor owned by res, planar float by default.
        Tensor* allocTensor(CommandBuffer& res, const std::vector<int>& shape,
                            MNN_DATA_FORMAT format = MNN_DATA_FORMAT_NCHW,
                            halide_type_t type = halide_type_of<float>());
    };

    // False when the operator cannot be decomposed (the resize then fails).
    virtual bool onCompute(const Op* op, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                           Context& context, CommandBuffer& res) const = 0;

    // Registration (compiler type 0 fills the main table).
    static void registerGeometryComputer(std::shared_ptr<GeometryComputer> comp, std::vector<int> type,
                                         Runtime::CompilerType compType = Runtime::Compiler_Geometry);
    // The computer for an operator type, or null (pass through).
    static const GeometryComputer* search(int type, Runtime::CompilerType compType);
    static void init();
};

// Builds a command from a finished flatbuffer holding one Op as root.
std::shared_ptr<Command> makeCommand(std::vector<uint8_t>&& opBuffer, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs, const std::string& name);

} // namespace MNN
