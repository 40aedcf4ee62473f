// Session: the runtimes and back ends chosen for one ScheduleConfig, the
// tensors of the net and its pipeline.
#pragma once
#include <MNN/Interpreter.hpp>
#include "core/Backend.hpp"
#include "core/Pipeline.hpp"
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MNN {

class Session {
public:
    // Null (with a reason on standard error) when an operator is not supported.
    // planOnly: the first resize is a memory plan (see resize).
    static Session* create(const Net* net, const ScheduleConfig& config, bool planOnly = false);
    ~Session();

    // 0 ready, 1 allocation failed, 2 resize pending or failed.
    int resizeStatus() const { return mStatus; }
    // Why the last resize failed (the operator and the cause); empty when it
    // succeeded or none has run since the shapes changed.
    const std::string& resizeError() const { return mResizeError; }
    // planOnly: only the memory plan of the new shapes (Pipeline::plan); the
    // session then stays not ready (status 2) until a real resize.
    ErrorCode resize(bool planOnly = false);
    // Bytes of host memory the last resize planned; 0 after a real resize.
    size_t plannedBytes() const { return mPlanned; }
    bool planned() const { return mPlannedOnly; }
    ErrorCode run(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after);
    void markResize() {
        mStatus = 2;
        mResizeError.clear();
    }
    bool inputsKnown() const;

    Tensor* getInput(const char* name) const;
    Tensor* getOutput(const char* name) const;
    const std::map<std::string, Tensor*>& inputs() const { return mInputs; }
    const std::map<std::string, Tensor*>& outputs() const { return mOutputs; }
    Runtime* mainRuntime() const { return mMainRuntime.get(); }
    MNNForwardType forwardType() const { return mType; }
    // Threads of the CPU worker pool that runs (the main or the backup back end).
    int threadNumber() const { return mThreads; }
    float flops() const { return mPipeline ? mPipeline->flops() : 0.0f; }

private:
    Session() = default;
    const Net* mNet = nullptr;
    MNNForwardType mType = MNN_FORWARD_CPU;
    int mThreads = 1;
    std::shared_ptr<Runtime> mMainRuntime;
    std::shared_ptr<Runtime> mCpuRuntime;
    std::unique_ptr<Backend> mMainBackend;
    std::unique_ptr<Backend> mCpuBackend;
    std::vector<std::shared_ptr<Tensor>> mTensors;
    std::map<std::string, Tensor*> mInputs;
    std::map<std::string, Tensor*> mOutputs;
    std::vector<Tensor*> mInputOrder, mOutputOrder;
    std::unique_ptr<Pipeline> mPipeline;
    int mStatus = 2;
    std::string mResizeError;
    size_t mPlanned = 0;
    bool mPlannedOnly = false;
};

} // namespace MNN
