// Without a loadable OpenCL library no runtime is created, so sessions fall
// back to the CPU.
#include "backend/opencl/core/OpenCLBackend.hpp"

#include <MNN/Interpreter.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

TEST(OpenCLUnavailable, NoRuntimeWithoutLibrary) {
    MNN::OpenCLSymbolsOperator::setLibraryPathsForTest({"/nonexistent/libOpenCL.so.1"});
    EXPECT_EQ(MNN::OpenCLSymbolsOperator::getOpenclSymbolsPtr(), nullptr);
    MNN::OpenCLRuntime rt(MNN::CL_PRECISION_HIGH, 80, nullptr);
    EXPECT_TRUE(rt.isCreateError());
    EXPECT_EQ(rt.buildKernel("conv_3d_buf", "conv_3d_buf_nc4dhw4", {}, MNN::CL_PRECISION_HIGH), nullptr);
    MNN::Backend::Info info;
    info.type = MNN_FORWARD_OPENCL;
    info.gpuMode = 80;
    MNN::OpenCL::CLRuntime clrt(info);
    EXPECT_TRUE(clrt.isCreateError());
    EXPECT_EQ(clrt.onCreate(nullptr), nullptr);
}

// A session asked for OpenCL falls back to the CPU with the thread count of a
// CPU backup, not with the GPU mode word (tuning "none", no memory bit: 1).
TEST(OpenCLUnavailable, SessionFallsBackWithTheBackupThreads) {
    const char* src = getenv("CORVALE_SOURCE_DIR");
    const std::string model = std::string(src ? src : ".") + "/tests/data/mnn/ref-small.mnn";
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(model.c_str()), MNN::Interpreter::destroy);
    ASSERT_TRUE(net);
    MNN::OpenCLSymbolsOperator::setLibraryPathsForTest({"/nonexistent/libOpenCL.so.1"});
    for (int mode : {(int)MNN_GPU_TUNING_NONE, MNN_GPU_TUNING_FAST | MNN_GPU_MEMORY_BUFFER}) {
        MNN::ScheduleConfig config;
        config.type = MNN_FORWARD_OPENCL;
        config.mode = mode;
        auto s = net->createSession(config);
        ASSERT_NE(s, nullptr);
        int type = -1, threads = 0;
        net->getSessionInfo(s, MNN::Interpreter::BACKENDS, &type);
        net->getSessionInfo(s, MNN::Interpreter::THREAD_NUMBER, &threads);
        EXPECT_EQ(type, MNN_FORWARD_CPU);
        EXPECT_EQ(threads, std::max(1, (int)std::thread::hardware_concurrency())) << "mode " << mode;
        net->releaseSession(s);
    }
}

} // namespace
