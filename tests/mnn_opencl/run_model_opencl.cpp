// Test driver: runs a model in one session on the OpenCL back end (or the CPU)
// at one or more input sizes and writes the raw float32 outputs.
//   mnn_opencl_run MODEL FORWARD MODE PRECISION CACHE [--no-library] IN OUT Z Y X [IN OUT Z Y X ...]
//   mnn_opencl_run --probe
// FORWARD is cpu or opencl, MODE the GPU mode word (or CPU threads), PRECISION
// high, normal or low, CACHE a tuning-cache path or "-". --no-library makes
// the OpenCL library unloadable. Prints per size the operator types that ran
// and, after "opencl:", those the OpenCL back end ran. --probe exits with 0
// when MNN can use an OpenCL device, else with the skip code of the tests.
#include <MNN/Interpreter.hpp>

#include "backend/opencl/core/runtime/OpenCLWrapper.hpp"
#include "opencl_device.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--probe") == 0) {
        if (cltest::deviceUsable()) return 0;
        printf("%s\n", cltest::kNoDevice);
        return cltest::kSkipExit;
    }
    if (argc < 11) {
        fprintf(stderr, "usage: %s MODEL FORWARD MODE PRECISION CACHE [--no-library] IN OUT Z Y X ...\n", argv[0]);
        return 2;
    }
    int a = 6;
    if (strcmp(argv[a], "--no-library") == 0) {
        MNN::OpenCLSymbolsOperator::setLibraryPathsForTest({"/nonexistent/libOpenCL.so.1"});
        ++a;
    }
    if ((argc - a) % 5 != 0) {
        fprintf(stderr, "sizes come in groups of IN OUT Z Y X\n");
        return 2;
    }
    setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(argv[1]), MNN::Interpreter::destroy);
    if (!net) return 1;
    const bool opencl = strcmp(argv[2], "opencl") == 0;
    MNN::ScheduleConfig config;
    config.type = opencl ? MNN_FORWARD_OPENCL : MNN_FORWARD_CPU;
    config.numThread = atoi(argv[3]);
    config.backupType = MNN_FORWARD_CPU;
    MNN::BackendConfig bc;
    const std::string precision = argv[4];
    bc.precision = precision == "high" ? MNN::BackendConfig::Precision_High
                   : precision == "low" ? MNN::BackendConfig::Precision_Low
                                        : MNN::BackendConfig::Precision_Normal;
    config.backendConfig = &bc;
    if (strcmp(argv[5], "-") != 0) {
        net->setCacheFile(argv[5], 128);
        net->setSessionMode(MNN::Interpreter::Session_Backend_Fix);
    }
    auto session = net->createSession(config);
    if (!session) return 1;
    auto input = net->getSessionInput(session, nullptr);
    const int channels = input->shape().size() > 1 ? input->shape()[1] : 1;
    for (; a < argc; a += 5) {
        std::vector<int> shape = {1, channels, atoi(argv[a + 2]), atoi(argv[a + 3]), atoi(argv[a + 4])};
        net->resizeTensor(input, shape);
        net->resizeSession(session);
        int status = -1;
        net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
        if (status != 0) {
            fprintf(stderr, "resize failed (status %d)\n", status);
            return 1;
        }
        std::unique_ptr<MNN::Tensor> hostIn(
            MNN::Tensor::create(shape, halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        std::ifstream fin(argv[a], std::ios::binary);
        fin.read(hostIn->host<char>(), hostIn->size());
        if (!fin || !input->copyFromHostTensor(hostIn.get())) {
            fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        std::set<std::string> types, onOpenCL;
        MNN::TensorCallBackWithInfo before = [](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
            return true;
        };
        MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
            types.insert(info->type());
            if (info->backendType() == MNN_FORWARD_OPENCL) onOpenCL.insert(info->type());
            return true;
        };
        const int code = net->runSessionWithCallBackInfo(session, before, after);
        if (code != 0) {
            fprintf(stderr, "run failed with code %d\n", code);
            return 1;
        }
        auto output = net->getSessionOutput(session, nullptr);
        output->wait(MNN::Tensor::MAP_TENSOR_READ, true);
        std::unique_ptr<MNN::Tensor> hostOut(
            MNN::Tensor::create(output->shape(), halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        if (!output->copyToHostTensor(hostOut.get())) return 1;
        std::ofstream fout(argv[a + 1], std::ios::binary);
        fout.write(hostOut->host<char>(), hostOut->size());
        printf("shape");
        for (int d : output->shape()) printf(" %d", d);
        printf(" types");
        for (auto& t : types) printf(" %s", t.c_str());
        printf(" opencl:");
        for (auto& t : onOpenCL) printf(" %s", t.c_str());
        printf("\n");
    }
    net->updateCacheFile(session, 0);
    return 0;
}
