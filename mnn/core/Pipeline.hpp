// Pipeline of one session: shape computation, geometry, execution creation and
// memory planning on every resize; the ordered run of the commands.
#pragma once
#include <MNN/Interpreter.hpp>
#include "core/Backend.hpp"
#include "core/Execution.hpp"
#include "geometry/GeometryComputer.hpp"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MNN {
struct InstanceNormChain;

// Fusion of operator chains on CPU sessions (on by default; tests turn it off
// to run the operators one by one).
void setPipelineFusion(bool on);

class Pipeline {
public:
    // tensors: one per tensor index of the net; mainBackend may equal cpuBackend.
    Pipeline(const Net* net, std::vector<std::shared_ptr<Tensor>>* tensors, Backend* mainBackend, Backend* cpuBackend,
             Runtime::CompilerType compilerType, std::vector<Tensor*> pinned);
    ~Pipeline();

    ErrorCode resize();
    // Shapes, commands and executions as resize does, then the memory plan
    // alone: *bytes receives the host memory that fresh pools of the back
    // ends would hold after the allocation (Backend::onPlanBytes). Nothing is allocated and no execution is resized; the
    // pipeline cannot run afterwards.
    ErrorCode plan(size_t* bytes);
    ErrorCode execute(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after);
    // Bytes held by the back ends for this pipeline's tensors (approximate).
    float flops() const { return mFlops; }
    // Why the last resize or plan failed: the operator and the cause; empty after success.
    const std::string& error() const { return mError; }

private:
    struct Unit {
        std::shared_ptr<Command> cmd;
        Backend* backend = nullptr;
        Execution* exe = nullptr;
        std::unique_ptr<Execution> ownExe;
        std::vector<Tensor*> inputs;
        std::vector<std::pair<Tensor*, Tensor*>> copies;
        std::vector<std::shared_ptr<Tensor>> mirrors;
        std::string typeName;
        float flops = 0.0f;
        int opIndex = -1;
        bool alias = false;
        int chain = -1;
    };
    ErrorCode computeShapes();
    ErrorCode buildCommands();
    ErrorCode createExecutions();
    // planned: add the pools' new chunks of host memory to *planned instead of acquiring.
    ErrorCode allocate(size_t* planned = nullptr);
    void releaseAll();
    // Records the cause for error(), prints it on standard error, returns code.
    ErrorCode fail(ErrorCode code, std::string cause);
    std::vector<Tensor*> tensorsOf(const flatbuffers::Vector<int32_t>* indices) const;

    const Net* mNet;
    std::vector<std::shared_ptr<Tensor>>* mTensors;
    Backend* mMain;
    Backend* mCpu;
    Runtime::CompilerType mCompilerType;
    std::vector<Tensor*> mPinned;
    std::vector<Unit> mUnits;
    std::vector<CommandBuffer> mBuffers;
    std::vector<InstanceNormChain> mChains;
    // Executions of operators that pass through geometry, kept across resizes.
    std::map<int, std::pair<Backend*, std::unique_ptr<Execution>>> mCache;
    // Tensors holding back-end memory: tensor -> back end.
    std::vector<std::pair<Tensor*, Backend*>> mHeld;
    // Tensors living inside a concatenation's output buffer.
    std::vector<Tensor*> mPlaced;
    float mFlops = 0.0f;
    std::string mError;
};

} // namespace MNN
