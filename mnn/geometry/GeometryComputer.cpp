/*
 * Keeps the geometry computers in two maps keyed by operator type, created on first use by init or
 * by registration. A search for the loop compiler type looks in the loop table first and then
 * falls back to the main one; every other type looks only in main. The file also allocates
 * intermediate tensors that the command buffer owns, and wraps a finished flatbuffer into a
 * command.
 */
#include "geometry/GeometryComputer.hpp"
#include <map>

namespace MNN {

void registerGeometryOps();

struct GeometryRegistry {
    // main table (compiler type 0) and loop table (compiler type 2)
    std::map<int, std::shared_ptr<GeometryComputer>> main, loop;
};
static GeometryRegistry* gRegistry = nullptr;

void GeometryComputer::init() {
    if (!gRegistry) gRegistry = new GeometryRegistry;
    registerGeometryOps();
}

void GeometryComputer::registerGeometryComputer(std::shared_ptr<GeometryComputer> comp, std::vector<int> types,
                                                Runtime::CompilerType compType) {
    if (!gRegistry) gRegistry = new GeometryRegistry;
    auto& table = compType == Runtime::Compiler_Loop ? gRegistry->loop : gRegistry->main;
    // A later registration for the same type replaces the earlier one.
    for (int t : types) table[t] = comp;
}

const GeometryComputer* GeometryComputer::search(int type, Runtime::CompilerType compType) {
    // Before any registration every operator passes through.
    if (!gRegistry) return nullptr;
    if (compType == Runtime::Compiler_Loop) {
        auto it = gRegistry->loop.find(type);
        if (it != gRegistry->loop.end()) return it->second.get();
    }
    auto it = gRegistry->main.find(type);
    return it == gRegistry->main.end() ? nullptr : it->second.get();
}

Tensor* GeometryComputer::Context::allocTensor(CommandBuffer& res, const std::vector<int>& shape, MNN_DATA_FORMAT format,
                                               halide_type_t type) {
    std::shared_ptr<Tensor> t(new Tensor((int)shape.size()));
    t->buffer().type = type;
    TensorUtils::getDescribe(t.get())->dimensionFormat = format;
    TensorUtils::setShape(t.get(), shape);
    res.extras.push_back(t);
    return t.get();
}

std::shared_ptr<Command> makeCommand(std::vector<uint8_t>&& opBuffer, const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs, const std::string& name) {
    auto cmd = std::make_shared<Command>();
    cmd->buffer = std::make_shared<std::vector<uint8_t>>(std::move(opBuffer));
    // op points into the heap data the command owns, so it stays valid as long as the command
    // lives.
    cmd->op = flatbuffers::GetRoot<Op>(cmd->buffer->data());
    cmd->inputs = inputs;
    cmd->outputs = outputs;
    cmd->name = name;
    return cmd;
}

} // namespace MNN
