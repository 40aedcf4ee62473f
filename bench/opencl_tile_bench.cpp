// Times one network tile in one session: warm-up run, then the best of RUNS
// runs; prints tile milliseconds, the number of commands (kernel launches on
// the device, steps on the CPU) per run and the minor page faults per run.
// With BENCH_OP_TIMES set, the warm-up run waits after every command and
// prints the milliseconds per operator type.
//
//   bench_opencl_tile MODEL cpu|opencl THREADS_OR_MODE Z Y X [RUNS]
#include <MNN/Interpreter.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s MODEL cpu|opencl THREADS_OR_MODE Z Y X [RUNS]\n", argv[0]);
        return 2;
    }
    // With RUNS of 0 or less the timing loop does not run, so best stays at 1e30 and the fault
    // figure is divided by 1.
    const int runs = argc > 7 ? atoi(argv[7]) : 3;
    // Overwrite 0 keeps any value already set in the environment, so setting these to 0 beforehand
    // takes precedence.
    setenv("VELK_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELK_DISABLE_GEOM_DECONV3D", "1", 0);
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(argv[1]), MNN::Interpreter::destroy);
    if (!net) return 1;
    MNN::ScheduleConfig config;
    // Any name other than exactly "opencl" selects the CPU.
    config.type = strcmp(argv[2], "opencl") == 0 ? MNN_FORWARD_OPENCL : MNN_FORWARD_CPU;
    config.numThread = atoi(argv[3]);
    MNN::BackendConfig bc;
    bc.precision = MNN::BackendConfig::Precision_High;
    config.backendConfig = &bc;
    auto session = net->createSession(config);
    if (!session) return 1;
    auto input = net->getSessionInput(session, nullptr);
    // Batch and channel are fixed at 1; only the three spatial sizes come from the arguments.
    std::vector<int> shape = {1, 1, atoi(argv[4]), atoi(argv[5]), atoi(argv[6])};
    net->resizeTensor(input, shape);
    net->resizeSession(session);
    int status = -1;
    net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
    if (status != 0) return 1;
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(shape, halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
    // Fixed seed 3 gives the same standard-normal input on every invocation.
    std::mt19937 gen(3);
    std::normal_distribution<float> dist;
    for (int i = 0; i < host->elementSize(); ++i) host->host<float>()[i] = dist(gen);
    auto output = net->getSessionOutput(session, nullptr);
    std::unique_ptr<MNN::Tensor> out(
        MNN::Tensor::create(output->shape(), halide_type_of<float>(), nullptr, MNN::Tensor::CAFFE));
    // Every completed command adds one here, in the warm-up run and the timed runs alike.
    long commands = 0;
    bool opTimes = getenv("BENCH_OP_TIMES") != nullptr;
    std::map<std::string, double> perType;
    auto mark = std::chrono::steady_clock::now();
    MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
        mark = std::chrono::steady_clock::now();
        return true;
    };
    // When op times are on, waiting until the first output is readable makes the time since mark
    // include the device's work, not just its enqueue. Commands without outputs are counted but
    // not timed.
    MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>& outs, const MNN::OperatorInfo* info) {
        ++commands;
        if (opTimes && !outs.empty()) {
            outs[0]->wait(MNN::Tensor::MAP_TENSOR_READ, true);
            perType[info->type()] +=
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mark).count();
        }
        return true;
    };
    // Only the session's status decides success; the results of the two copies are ignored.
    auto tile = [&] {
        input->copyFromHostTensor(host.get());
        int code = net->runSessionWithCallBackInfo(session, before, after);
        output->copyToHostTensor(out.get());
        return code;
    };
    if (tile() != 0) return 1;
    // The count is read straight after the warm-up, so it covers exactly one run.
    const long perRun = commands;
    for (const auto& t : perType) printf("op %-16s %10.1f ms\n", t.first.c_str(), t.second);
    // Turning this off keeps the timed runs free of the per-command waits.
    opTimes = false;
    double best = 1e30;
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (tile() != 0) return 1;
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    getrusage(RUSAGE_SELF, &r1);
    // Faults are summed over all timed runs, then divided by the run count with integer division.
    printf("tile_ms %.2f commands %ld minflt_per_run %ld\n", best, perRun,
           (long)(r1.ru_minflt - r0.ru_minflt) / std::max(1, runs));
    return 0;
}
