// Failed transfers between host and OpenCL device reach the caller. With the
// fault-injecting OpenCL library ahead of the real loader, every read, write,
// device copy and kernel launch of an upload, a run and a download is failed
// in turn: each makes that call fail, and the session runs cleanly afterwards.
#include <MNN/Interpreter.hpp>
#include "clfault.hpp"
#include "schema/MNN_generated.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace MNN;

namespace {

// A missing file yields an empty vector; the session then cannot be created, onDevice reports
// false, and the test skips.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Input -> packed -> Concat on axis 2 (the device declines it: it runs on the
// CPU backup, with copies to and from the device) -> ReLU -> planar.
std::vector<uint8_t> backupNet() {
    // Tensor indices run 0 input, 1 packed, 2 concatenated, 3 activated, 4 output; Concat takes
    // tensor 1 twice, joining it with itself along axis 2.
    flatbuffers::FlatBufferBuilder b;
    auto ivec = [&](std::vector<int> v) { return b.CreateVector(v); };
    auto convert = [&](MNN_DATA_FORMAT from, MNN_DATA_FORMAT to, int in, int out, const char* name) {
        return CreateOp(b, ivec({in}), OpParameter_TensorConvertInfo, CreateTensorConvertInfo(b, from, to).Union(),
                        b.CreateString(name), ivec({out}), OpType_ConvertTensor);
    };
    // Spatial dimensions are -1 until DeviceSession resizes the input to the case's shape.
    auto input = CreateInput(b, ivec({1, 3, -1, -1, -1}), DataType_DT_FLOAT, MNN_DATA_FORMAT_NCHW);
    std::vector<flatbuffers::Offset<Op>> ops = {
        CreateOp(b, ivec({}), OpParameter_Input, input.Union(), b.CreateString("input"), ivec({0}), OpType_Input),
        convert(MNN_DATA_FORMAT_NCHW, MNN_DATA_FORMAT_NC4HW4, 0, 1, "pack"),
        CreateOp(b, ivec({1, 1}), OpParameter_Axis, CreateAxis(b, 2).Union(), b.CreateString("cat"), ivec({2}),
                 OpType_Concat),
        CreateOp(b, ivec({2}), OpParameter_Relu, CreateRelu(b, 0.01f).Union(), b.CreateString("act"), ivec({3}),
                 OpType_ReLU),
        convert(MNN_DATA_FORMAT_NC4HW4, MNN_DATA_FORMAT_NCHW, 3, 4, "output"),
    };
    std::vector<flatbuffers::Offset<flatbuffers::String>> names;
    for (const char* n : {"input", "pack", "cat", "act", "output"}) names.push_back(b.CreateString(n));
    // Only names[4] is listed as an output, and the full names vector names tensors 0 to 4 in
    // order.
    auto net = CreateNet(b, 0, 0, 0, b.CreateVector(ops), b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>{names[4]}),
                         ForwardType_CPU, NetSource_ONNX, b.CreateVector(names));
    b.Finish(net);
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// The enum order is the order the phases must run in, which before relies on when it loops up to
// p.
enum Phase { UPLOAD, RUN, DOWNLOAD };
const char* const kPhaseNames[] = {"upload", "run", "download"};
const char* const kKinds[] = {"read", "write", "copy", "launch"};

// One OpenCL session at one input shape with its host tensors.
class DeviceSession {
public:
    // If the interpreter or session cannot be created, mSession stays null and the constructor
    // returns early, leaving onDevice false.
    DeviceSession(const std::vector<uint8_t>& model, std::vector<int> shape)
        : mNet(Interpreter::createFromBuffer(model.data(), model.size()), Interpreter::destroy) {
        ScheduleConfig config;
        config.type = MNN_FORWARD_OPENCL;
        config.mode = MNN_GPU_TUNING_NONE | MNN_GPU_MEMORY_BUFFER;
        mConfig.precision = BackendConfig::Precision_High;
        config.backendConfig = &mConfig;
        mSession = mNet ? mNet->createSession(config) : nullptr;
        if (!mSession) return;
        mNet->resizeTensor(mNet->getSessionInput(mSession, nullptr), shape);
        mNet->resizeSession(mSession);
        auto out = mNet->getSessionOutput(mSession, nullptr);
        mIn.reset(Tensor::create(shape, halide_type_of<float>(), nullptr, Tensor::CAFFE));
        mOut.reset(Tensor::create(out->shape(), halide_type_of<float>(), nullptr, Tensor::CAFFE));
        // The input values are the integers -8 to 8 repeating, so results are the same on every
        // pass.
        for (int i = 0; i < mIn->elementSize(); ++i) mIn->host<float>()[i] = (float)(i % 17) - 8.0f;
    }
    bool onDevice() {
        int type = -1;
        // True only when the session exists and BACKENDS reports OpenCL, so a session that fell
        // back to the CPU counts as no device.
        return mSession && mNet->getSessionInfo(mSession, Interpreter::BACKENDS, &type) && type == MNN_FORWARD_OPENCL;
    }
    // Each phase returns false on failure, which is how an injected fault is seen.
    bool step(Phase p) {
        switch (p) {
            case UPLOAD: return mNet->getSessionInput(mSession, nullptr)->copyFromHostTensor(mIn.get());
            case RUN: return mNet->runSession(mSession) == NO_ERROR;
            default: return mNet->getSessionOutput(mSession, nullptr)->copyToHostTensor(mOut.get());
        }
    }
    // Runs the phases before p without faults.
    bool before(Phase p) {
        for (int q = UPLOAD; q < p; ++q) {
            if (!step((Phase)q)) return false;
        }
        return true;
    }
    // A complete fault-free pass; returns an empty vector if any phase fails.
    std::vector<float> clean() {
        if (!before(DOWNLOAD) || !step(DOWNLOAD)) return {};
        return std::vector<float>(mOut->host<float>(), mOut->host<float>() + mOut->elementSize());
    }

private:
    std::shared_ptr<Interpreter> mNet;
    BackendConfig mConfig;
    Session* mSession = nullptr;
    std::unique_ptr<Tensor> mIn, mOut;
};

TEST(OpenCLCopyFaults, EveryFailedTransferFailsItsCall) {
    setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
    // The source directory falls back to the current directory when the variable is unset.
    const char* src = getenv("CORVALE_SOURCE_DIR");
    struct Case {
        const char* name;
        std::vector<uint8_t> model;
        std::vector<int> shape;
    };
    const std::vector<Case> cases = {
        {"ref-small", readFile(std::string(src ? src : ".") + "/tests/data/mnn/ref-small.mnn"), {1, 1, 8, 8, 4}},
        {"operator on the CPU backup", backupNet(), {1, 3, 4, 6, 5}},
    };
    std::map<std::string, long> failed;
    for (const auto& c : cases) {
        DeviceSession session(c.model, c.shape);
        if (!session.onDevice()) GTEST_SKIP() << "no usable OpenCL device";
        ASSERT_TRUE(clfault::present()) << clfault::kNotLoaded;
        // want is the fault-free baseline that the session must reproduce after all injected
        // failures.
        const std::vector<float> want = session.clean();
        ASSERT_FALSE(want.empty()) << c.name;
        for (Phase p : {UPLOAD, RUN, DOWNLOAD}) {
            for (const char* kind : kKinds) {
                long count = 0;
                ASSERT_TRUE(session.before(p));
                {
                    // The assertion requires the phase to succeed while armed with 0, and calls
                    // then gives how many calls of this kind the phase made.
                    clfault::Arm counting(kind, 0);
                    ASSERT_TRUE(session.step(p)) << c.name << " " << kPhaseNames[p];
                    count = clfault::calls(kind);
                }
                // Each call number from 1 to count is failed in its own pass, with the earlier
                // phases rerun first; the phase must return false and must have reached call n.
                for (long n = 1; n <= count; ++n) {
                    ASSERT_TRUE(session.before(p));
                    clfault::Arm fail(kind, n);
                    EXPECT_FALSE(session.step(p)) << c.name << ": " << kPhaseNames[p] << " with " << kind << " " << n
                                                  << " of " << count << " failing";
                    EXPECT_GE(clfault::calls(kind), n);
                }
                // Counts add up over phases and cases, so the final check needs each kind to occur
                // somewhere.
                failed[kind] += count;
            }
        }
        // After every injected failure, a clean pass must again equal the baseline exactly.
        EXPECT_EQ(session.clean(), want) << c.name;
    }
    // Each kind of transfer occurred and was failed at least once.
    for (const char* kind : kKinds) EXPECT_GT(failed[kind], 0) << kind;
}

} // namespace
