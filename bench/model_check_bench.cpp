// The model store's check of a cached file beside a full load of the same
// file, alternating, RUNS times each: median time and minor page faults, and
// the ratio of the medians.
//   bench_model_check MODEL [RUNS]
#include <MNN/Interpreter.hpp>
#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using Clock = std::chrono::steady_clock;

// Reads the process-wide running count of minor page faults; callers take one reading before and
// one after a piece of work and keep the difference.
static long minorFaults() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Holds one entry per run in each vector, both pushed by take, so index i of ms and faults
// describes the same run.
struct Sample {
    std::vector<double> ms;
    std::vector<long> faults;
};

// The fault count and clock are read just before fn and again just after, so only fn is measured.
// A false result ends the process with status 1, whether it came from the load or from the check.
static void take(Sample& s, const std::function<bool()>& fn) {
    const long f = minorFaults();
    const auto t = Clock::now();
    if (!fn()) {
        fprintf(stderr, "not a model file\n");
        exit(1);
    }
    s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    s.faults.push_back(minorFaults() - f);
}

template <typename T>
static T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_model_check MODEL [RUNS]\n");
        return 2;
    }
    const char* model = argv[1];
    // The max with 1 means a missing or non-numeric count (atoi gives 0) still yields one sample,
    // so median always has an element.
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 9;
    Sample load, check;
    for (int i = 0; i < runs; ++i) {
        take(load, [&] {
            MNN::Interpreter* net = MNN::Interpreter::createFromFile(model);
            // The pointer is only compared after destroy, never dereferenced.
            MNN::Interpreter::destroy(net);
            return net != nullptr;
        });
        take(check, [&] { return MNN::Interpreter::isModelFile(model); });
    }
    const double lm = median(load.ms), cm = median(check.ms);
    printf("createFromFile  %10.3f ms  %8ld minor faults\n", lm, median(load.faults));
    printf("isModelFile     %10.3f ms  %8ld minor faults\n", cm, median(check.faults));
    // The cm > 0 test avoids dividing by zero and prints 0.0 in that case.
    printf("load / check    %10.1f x (medians of %d runs)\n", cm > 0 ? lm / cm : 0.0, runs);
    return 0;
}
