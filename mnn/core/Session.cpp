/*
 * Creates and drives a session. create chooses a runtime with fallbacks down to the CPU, checks
 * that every operator can run, builds one tensor per net tensor and marks inputs and outputs. It
 * then hands everything to a Pipeline and resizes at once when every input shape is known. resize
 * records a status that run checks, so a session runs only after a successful full resize. Lookups
 * return input and output tensors by name or, without a name, the first one.
 */
#include "core/Session.hpp"
#include "backend/cpu/CPUBackend.hpp"
#include "core/TensorUtils.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/SizeComputer.hpp"
#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

namespace MNN {

bool cpuHasCreator(OpType t);

static std::string opName(const Op* op) { return op->name() ? op->name()->str() : std::string(); }

// Every operator needs a shape rule and an execution path (geometry or a CPU creator).
static bool checkSupport(const Net* net) {
    // Input, Shape and Const need only a shape rule; every other type also needs a geometry rule
    // for loop compilation or a CPU creator.
    for (auto op : *net->oplists()) {
        auto type = op->type();
        bool shapeOnly = type == OpType_Input || type == OpType_Shape || type == OpType_Const;
        bool ok = SizeComputerSuite::get()->search(type) != nullptr &&
                  (shapeOnly || GeometryComputer::search(type, Runtime::Compiler_Loop) || cpuHasCreator(type));
        if (!ok) {
            const char* name = EnumNameOpType(type);
            fprintf(stderr, "MNN: operator %s of type %s (%d) is not supported\n", opName(op).c_str(),
                    (name && *name) ? name : "unknown", (int)type);
            return false;
        }
    }
    return true;
}

// Threads of the CPU back end that backs up a GPU session.
static int backupThreads() { return std::max(1, (int)std::thread::hardware_concurrency()); }

Session* Session::create(const Net* net, const ScheduleConfig& config, bool planOnly) {
    // Fallback order for the runtime creator: the requested type, then config.backupType, then the
    // CPU.
    MNNForwardType type = config.type;
    const RuntimeCreator* creator = MNNGetExtraRuntimeCreator(type);
    if (!creator) {
        MNN_PRINT("Can't Find type=%d backend, use %d instead\n", (int)type, (int)config.backupType);
        type = config.backupType;
        creator = MNNGetExtraRuntimeCreator(type);
        if (!creator) {
            type = MNN_FORWARD_CPU;
            creator = MNNGetExtraRuntimeCreator(type);
        }
    }
    if (!checkSupport(net)) return nullptr;
    std::unique_ptr<Session> s(new Session);
    s->mNet = net;
    // For a GPU type the shared field holds the mode word: a session that
    // falls back to the CPU runs with the threads of a CPU backup instead.
    Backend::Info info;
    info.type = type;
    // A session that ends up on the CPU though another type was asked for uses one thread per
    // hardware thread, at least one, instead of config.numThread.
    info.numThread = type == MNN_FORWARD_CPU && config.type != MNN_FORWARD_CPU ? backupThreads() : config.numThread;
    info.user = config.backendConfig;
    Runtime* rt = creator->onCreate(info);
    // A non-CPU runtime that cannot be created is replaced by a CPU runtime with the backup thread
    // count.
    if (!rt && type != MNN_FORWARD_CPU) {
        MNN_PRINT("Can't create type=%d backend, use %d instead\n", (int)type, (int)MNN_FORWARD_CPU);
        type = MNN_FORWARD_CPU;
        info.type = type;
        info.numThread = backupThreads();
        rt = MNNGetExtraRuntimeCreator(type)->onCreate(info);
    }
    if (!rt) return nullptr;
    s->mType = type;
    s->mMainRuntime.reset(rt);
    // A CPU session shares one runtime for main and backup; any other type gets a separate CPU
    // runtime.
    if (type == MNN_FORWARD_CPU) {
        s->mCpuRuntime = s->mMainRuntime;
    } else {
        Backend::Info cpuInfo;
        cpuInfo.type = MNN_FORWARD_CPU;
        cpuInfo.numThread = backupThreads();
        s->mCpuRuntime.reset(MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU)->onCreate(cpuInfo));
    }
    // the size of the pool that runs (requests are clamped to the machine)
    s->mThreads = static_cast<CPURuntime*>(s->mCpuRuntime.get())->threadNumber();
    s->mMainBackend.reset(s->mMainRuntime->onCreate(config.backendConfig));
    if (!s->mMainBackend) return nullptr;
    if (type == MNN_FORWARD_CPU) {
        // the main back end serves as its own backup
    } else {
        BackendConfig cpuConfig;
        if (config.backendConfig) cpuConfig.precision = config.backendConfig->precision;
        cpuConfig.precision = BackendConfig::Precision_High;
        s->mCpuBackend.reset(s->mCpuRuntime->onCreate(&cpuConfig));
    }
    // For a CPU session the main back end also serves as the pipeline's CPU back end.
    Backend* cpu = s->mCpuBackend ? s->mCpuBackend.get() : s->mMainBackend.get();

    size_t count = net->tensorName()->size();
    s->mTensors.resize(count);
    // Tensors start with rank zero; Input operators set their shapes here and computeShapes fills
    // in the rest.
    for (auto& t : s->mTensors) t.reset(new Tensor(0));
    std::set<int> consumed;
    std::vector<int> produced;
    for (auto op : *net->oplists()) {
        if (op->inputIndexes()) {
            for (auto i : *op->inputIndexes()) consumed.insert(i);
        }
        for (auto i : *op->outputIndexes()) produced.push_back(i);
        // An Input operator's first output takes its usage, format, type and shape from the
        // operator; negative dimensions leave the shape unknown until the user resizes it.
        if (op->type() == OpType_Input) {
            int idx = op->outputIndexes()->Get(0);
            auto t = s->mTensors[idx].get();
            auto p = op->main_as_Input();
            TensorUtils::getDescribe(t)->usage = Tensor::InsideDescribe::INPUT;
            TensorUtils::getDescribe(t)->dimensionFormat = p->dformat();
            t->setType(p->dtype());
            std::vector<int> dims;
            if (p->dims()) dims.assign(p->dims()->begin(), p->dims()->end());
            TensorUtils::setShape(t, dims);
            auto name = net->tensorName()->Get(idx);
            s->mInputs[name ? name->str() : std::string()] = t;
            s->mInputOrder.push_back(t);
        }
    }
    std::vector<int> outputs;
    // Each named output is matched to the first tensor with the same name; names with no match are
    // dropped.
    if (net->outputName() && net->outputName()->size() > 0) {
        for (auto name : *net->outputName()) {
            for (size_t i = 0; i < count; ++i) {
                auto tn = net->tensorName()->Get(i);
                if (tn && tn->str() == name->str()) {
                    outputs.push_back((int)i);
                    break;
                }
            }
        }
    }
    // Without named outputs, every produced tensor that no operator reads becomes an output, in
    // net order.
    if (outputs.empty()) {
        for (int i : produced) {
            if (!consumed.count(i)) outputs.push_back(i);
        }
    }
    // The pipeline never aliases, places inside a concatenation or releases these tensors.
    std::vector<Tensor*> pinned = s->mInputOrder;
    for (int i : outputs) {
        auto t = s->mTensors[i].get();
        if (TensorUtils::getDescribe(t)->usage != Tensor::InsideDescribe::INPUT) {
            TensorUtils::getDescribe(t)->usage = Tensor::InsideDescribe::OUTPUT;
        }
        auto name = net->tensorName()->Get(i);
        s->mOutputs[name ? name->str() : std::string()] = t;
        s->mOutputOrder.push_back(t);
        pinned.push_back(t);
    }
    s->mPipeline.reset(new Pipeline(net, &s->mTensors, s->mMainBackend.get(), cpu,
                                    s->mMainRuntime->onGetCompilerType(), pinned));
    // Only NOT_SUPPORT aborts creation; other resize failures leave a session whose status makes
    // run refuse until a later resize succeeds.
    if (s->inputsKnown()) {
        ErrorCode code = s->resize(planOnly);
        if (code == NOT_SUPPORT) return nullptr;
    }
    return s.release();
}

// The pipeline goes first, so its back-end buffers are released while tensors and back ends still
// exist.
Session::~Session() {
    mPipeline.reset();
    mTensors.clear();
    mCpuBackend.reset();
    mMainBackend.reset();
}

// Any negative length marks an input shape unknown; an input with no dimensions counts as known.
bool Session::inputsKnown() const {
    for (auto t : mInputOrder) {
        for (int i = 0; i < t->dimensions(); ++i) {
            if (t->length(i) < 0) return false;
        }
    }
    return true;
}

// Status 0 means ready to run and 1 means out of memory. 2 means any other failure or a plan-only
// resize, which run also refuses.
ErrorCode Session::resize(bool planOnly) {
    mPlanned = 0;
    mPlannedOnly = false;
    if (!inputsKnown()) {
        mResizeError = "the input shape is not known; resize the input tensor first";
        fprintf(stderr, "MNN: %s\n", mResizeError.c_str());
        mStatus = 2;
        return COMPUTE_SIZE_ERROR;
    }
    if (planOnly) {
        ErrorCode code = mPipeline->plan(&mPlanned);
        mPlannedOnly = code == NO_ERROR;
        mStatus = 2;
        mResizeError = mPipeline->error();
        return code;
    }
    ErrorCode code = mPipeline->resize();
    mStatus = code == NO_ERROR ? 0 : (code == OUT_OF_MEMORY ? 1 : 2);
    mResizeError = mPipeline->error();
    return code;
}

ErrorCode Session::run(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) {
    if (mStatus != 0) {
        fprintf(stderr, "MNN: session is not ready to run (resize status %d)\n", mStatus);
        // A session whose last resize ran out of memory reports OUT_OF_MEMORY; every other nonzero
        // status reports COMPUTE_SIZE_ERROR.
        return mStatus == 1 ? OUT_OF_MEMORY : COMPUTE_SIZE_ERROR;
    }
    return mPipeline->execute(before, after);
}

Tensor* Session::getInput(const char* name) const {
    // A null name picks the first input in net order; an unknown name gives nullptr.
    if (!name) return mInputOrder.empty() ? nullptr : mInputOrder[0];
    auto it = mInputs.find(name);
    return it == mInputs.end() ? nullptr : it->second;
}

Tensor* Session::getOutput(const char* name) const {
    // Same rule for outputs, taken in the order they were marked during create.
    if (!name) return mOutputOrder.empty() ? nullptr : mOutputOrder[0];
    auto it = mOutputs.find(name);
    return it == mOutputs.end() ? nullptr : it->second;
}

} // namespace MNN
