// Runs a model on the CPU at one input size: one untimed warm-up run, then
// RUNS timed runs (input copy, plain runSession without per-operator callbacks,
// output copy into a host tensor made before timing), each with its minor page
// faults; then one more run with callbacks for the time per operator type, and
// the peak memory. The 3D convolutions stay whole unless VELK_DISABLE_GEOM_* are
// set to 0. INPUT is a raw float32 file of N*C*Z*Y*X values, else a fixed pattern.
//   bench_mnn_model MODEL THREADS Z Y X [RUNS] [CHANNELS] [INPUT]
#include <MNN/Interpreter.hpp>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

static long minorFaults() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s MODEL THREADS Z Y X [RUNS] [CHANNELS] [INPUT]\n", argv[0]);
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
    if (argc > 8) {
        std::ifstream f(argv[8], std::ios::binary);
        if (!f.read(host->host<char>(), host->size())) {
            fprintf(stderr, "cannot read %d floats from %s\n", host->elementSize(), argv[8]);
            return 1;
        }
    } else {
        for (int i = 0; i < host->elementSize(); ++i) host->host<float>()[i] = (float)((i * 7919) % 1000) / 500.0f - 1.0f;
    }
    auto output = net->getSessionOutput(session, nullptr);
    std::unique_ptr<MNN::Tensor> out(MNN::Tensor::create(output->shape(), halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
    auto tile = [&]() {
        return input->copyFromHostTensor(host.get()) && net->runSession(session) == MNN::NO_ERROR &&
               output->copyToHostTensor(out.get());
    };
    if (!tile()) return 1;  // warm-up
    for (int r = 0; r < runs; ++r) {
        const long f0 = minorFaults();
        auto a = Clock::now();
        const bool ok = tile();
        auto b = Clock::now();
        if (!ok) return 1;
        printf("run %d: %.1f ms, minor page faults %ld\n", r, ms(a, b), minorFaults() - f0);
    }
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
    auto a = Clock::now();
    if (net->runSessionWithCallBackInfo(session, before, after) != MNN::NO_ERROR) return 1;
    printf("per operator type, one more run with callbacks (%.1f ms):\n", ms(a, Clock::now()));
    for (auto& kv : perType) printf("  %-16s %8.1f ms  (%d ops)\n", kv.first.c_str(), kv.second.first, kv.second.second);
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    printf("peak RSS %.0f MB\n", u.ru_maxrss / 1024.0);
    return 0;
}
