// Without a loadable OpenCL library no runtime is created, so sessions fall
// back to the CPU.
#include "backend/opencl/core/OpenCLBackend.hpp"

#include <gtest/gtest.h>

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

} // namespace
