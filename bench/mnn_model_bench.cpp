// Runs a model on the CPU at one input size and reports the time of each run,
// the time per operator type, peak memory and page faults. The 3D
// convolutions stay whole unless VELK_DISABLE_GEOM_* are set to 0.
//   bench_mnn_model MODEL THREADS Z Y X [RUNS] [CHANNELS]
#include <MNN/Interpreter.hpp>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s MODEL THREADS Z Y X [RUNS] [CHANNELS]\n", argv[0]);
        return 2;
    }
    // 3D convolutions kept whole, as the engine adapter runs them
    setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
    int threads = atoi(argv[2]), runs = argc > 6 ? atoi(argv[6]) : 1;
    auto t0 = Clock::now();
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(argv[1]), MNN::Interpreter::destroy);
    if (!net) return 1;
    MNN::ScheduleConfig config;
    config.numThread = threads;
    MNN::BackendConfig bc;
    bc.precision = MNN::BackendConfig::Precision_High;
    config.backendConfig = &bc;
    auto session = net->createSession(config);
    if (!session) return 1;
    auto input = net->getSessionInput(session, nullptr);
    int channels = argc > 7 ? atoi(argv[7]) : (input->shape().size() > 1 ? input->shape()[1] : 1);
    std::vector<int> shape = {1, channels, atoi(argv[3]), atoi(argv[4]), atoi(argv[5])};
    auto t1 = Clock::now();
    net->resizeTensor(input, shape);
    net->resizeSession(session);
    int status = -1;
    net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
    if (status != 0) return 1;
    auto t2 = Clock::now();
    printf("load+createSession %.1f ms, resize %.1f ms\n", ms(t0, t1), ms(t1, t2));
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(shape, halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
    for (int i = 0; i < host->elementSize(); ++i) host->host<float>()[i] = (float)((i * 7919) % 1000) / 500.0f - 1.0f;
    std::map<std::string, std::pair<double, int>> perType;
    Clock::time_point opStart;
    MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
        opStart = Clock::now();
        return true;
    };
    MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
        auto& e = perType[info->type()];
        e.first += ms(opStart, Clock::now());
        e.second += 1;
        return true;
    };
    std::unique_ptr<MNN::Tensor> out;
    for (int r = 0; r < runs; ++r) {
        struct rusage u0, u1;
        getrusage(RUSAGE_SELF, &u0);
        auto a = Clock::now();
        input->copyFromHostTensor(host.get());
        int code = net->runSessionWithCallBackInfo(session, before, after);
        auto output = net->getSessionOutput(session, nullptr);
        // the caller's output buffer is reused across runs
        if (!out) out.reset(MNN::Tensor::create(output->shape(), halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
        output->copyToHostTensor(out.get());
        auto b = Clock::now();
        getrusage(RUSAGE_SELF, &u1);
        if (code != 0) return 1;
        printf("run %d: %.1f ms, minor page faults %ld\n", r, ms(a, b), u1.ru_minflt - u0.ru_minflt);
    }
    for (auto& kv : perType) printf("  %-16s %8.1f ms  (%d ops)\n", kv.first.c_str(), kv.second.first / runs, kv.second.second / runs);
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    printf("peak RSS %.0f MB\n", u.ru_maxrss / 1024.0);
    return 0;
}
