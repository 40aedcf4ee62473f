// Test driver: runs a model on the CPU at one or more input sizes in one
// session (resizing between them) and writes the raw float32 outputs.
//   mnn_run_model MODEL THREADS IN OUT Z Y X [IN OUT Z Y X ...]
// Prints the operator types that ran, one line per size. With THREADS
// prefixed by "u" (e.g. u4) the operators run unfused.
#include <MNN/Interpreter.hpp>
#include "core/Pipeline.hpp"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

// After the model and thread count, the arguments come in groups of five per size, so argc must be
// 3 + 5k with k at least one; two sizes, for example, need argc 13.
int main(int argc, char** argv) {
    if (argc < 8 || (argc - 3) % 5 != 0) {
        fprintf(stderr, "usage: %s MODEL THREADS IN OUT Z Y X [IN OUT Z Y X ...]\n", argv[0]);
        return 2;
    }
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(argv[1]), MNN::Interpreter::destroy);
    if (!net) return 1;
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_CPU;
    // An argument such as "u4" turns fusion off and uses 4 threads; fusion is set before the
    // session is created.
    bool unfused = argv[2][0] == 'u';
    MNN::setPipelineFusion(!unfused);
    config.numThread = atoi(argv[2] + (unfused ? 1 : 0));
    MNN::BackendConfig bc;
    bc.precision = MNN::BackendConfig::Precision_High;
    config.backendConfig = &bc;
    auto session = net->createSession(config);
    if (!session) return 1;
    auto input = net->getSessionInput(session, nullptr);
    // The channel count comes from the model's declared input and falls back to 1 when the input
    // has rank 1 or less.
    int channels = input->shape().size() > 1 ? input->shape()[1] : 1;
    for (int a = 3; a < argc; a += 5) {
        // Batch is always 1, and Z, Y and X are read as depth, height and width.
        std::vector<int> shape = {1, channels, atoi(argv[a + 2]), atoi(argv[a + 3]), atoi(argv[a + 4])};
        net->resizeTensor(input, shape);
        net->resizeSession(session);
        int status = -1;
        // A nonzero resize status ends the run before any input is read.
        net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
        if (status != 0) {
            fprintf(stderr, "resize failed (status %d)\n", status);
            return 1;
        }
        std::unique_ptr<MNN::Tensor> hostIn(MNN::Tensor::create(shape, halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        std::ifstream fin(argv[a], std::ios::binary);
        // Exactly the host tensor's byte size is read; a shorter file leaves the stream failed and
        // is reported below.
        fin.read(hostIn->host<char>(), hostIn->size());
        if (!fin || !input->copyFromHostTensor(hostIn.get())) {
            fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        std::set<std::string> types;
        // Only the after-callback records anything; the set both sorts and removes duplicate
        // operator types for the printed line.
        MNN::TensorCallBackWithInfo before = [](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) { return true; };
        MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
            types.insert(info->type());
            return true;
        };
        int code = net->runSessionWithCallBackInfo(session, before, after);
        if (code != 0) {
            fprintf(stderr, "run failed with code %d\n", code);
            return 1;
        }
        auto output = net->getSessionOutput(session, nullptr);
        // Waits for the output to be readable before it is copied to the host.
        output->wait(MNN::Tensor::MAP_TENSOR_READ, true);
        std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::create(output->shape(), halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        if (!output->copyToHostTensor(hostOut.get())) return 1;
        std::ofstream fout(argv[a + 1], std::ios::binary);
        fout.write(hostOut->host<char>(), hostOut->size());
        printf("shape");
        for (int d : output->shape()) printf(" %d", d);
        printf(" types");
        for (auto& t : types) printf(" %s", t.c_str());
        printf("\n");
    }
    // Runs once, after every size has been resized and run in the same session.
    net->updateCacheFile(session, 0);
    return 0;
}
