// Probe line and per-shape timing table of the native 3D executions.
#include "backend/opencl/execution/buffer/Conv3DDiagnostics.hpp"

#include <algorithm>
#include <vector>

namespace MNN {
namespace OpenCL {

// Rows are sorted by total time, largest first; the stable sort keeps map key order for equal
// totals. Totals are stored in microseconds and printed in ms. pct is each row's share of the sum.
// For example, 3000 us and 1000 us print as 3.0 ms 75.0% and 1.0 ms 25.0%.
void printConv3DTimingTable(const char* label, const Conv3DTimingMap& acc) {
    if (acc.empty()) {
        return;
    }
    fprintf(stderr, "\n[%s::timing] shape (Cin,Cout,Dout,Hout,Wout,sd,sh,sw)  n_calls  total_ms  avg_us\n", label);
    std::vector<std::pair<Conv3DShapeKey, std::pair<double, int>>> rows(acc.begin(), acc.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    double sum = 0.0;
    for (const auto& r : rows) sum += r.second.first;
    for (const auto& r : rows) {
        const auto& k = r.first;
        const double total = r.second.first;
        const int calls = r.second.second;
        fprintf(stderr,
                "  Cin=%-4d Cout=%-4d D=%-3d H=%-3d W=%-3d s=(%d,%d,%d)  n=%-4d total=%7.1f ms avg=%6.1f us  "
                "pct=%5.1f%%\n",
                std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), std::get<4>(k), std::get<5>(k),
                std::get<6>(k), std::get<7>(k), calls, total / 1000.0, calls > 0 ? total / calls : 0.0,
                sum > 0.0 ? 100.0 * total / sum : 0.0);
    }
    fprintf(stderr, "  [%s total]: %.1f ms across %zu shapes\n", label, sum / 1000.0, acc.size());
}

// Retains the queue around a blocking read. If the read fails, all values print as zero and nz
// stays 0.
void printConv3DProbe(const char* label, OpenCLBackend* backend, const Tensor* output, int cin, int cout,
                      const int strides[3]) {
    auto runtime = backend->getOpenCLRuntime();
    cl_command_queue queue = runtime->commandQueue()();
    if (queue != nullptr) {
        clRetainCommandQueue(queue);
    }
    const bool half = backend->isHalf();
    float values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint16_t halves[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const size_t available = backend->deviceBytes(output) / (half ? 2 : 4);
    // Reads fewer than eight elements when the output's device allocation is smaller. The unread
    // slots keep their zero initial values.
    const size_t count = std::min<size_t>(8, available);
    cl_int ret = clEnqueueReadBuffer(queue, openCLBuffer(output)(), CL_TRUE, 0, count * (half ? 2 : 4),
                                     half ? (void*)halves : (void*)values, 0, nullptr, nullptr);
    if (ret != CL_SUCCESS) {
        std::fill(values, values + 8, 0.0f);
    } else if (half) {
        // All eight halves are converted; slots that were not read stay 0 from the initializer.
        for (int i = 0; i < 8; ++i) values[i] = fp16ToFp32(halves[i]);
    }
    int nz = 0;
    for (int i = 0; i < 8 && ret == CL_SUCCESS; ++i) nz += values[i] != 0.0f ? 1 : 0;
    // Extents that the output does not have print as 0.
    const int dims = output->dimensions();
    fprintf(stderr,
            "[%s::probe] Cin=%d Cout=%d s=(%d,%d,%d) out=(D=%d,H=%d,W=%d) read_ret=%d nz=%d/8 "
            "first4=(%g,%g,%g,%g)\n",
            label, cin, cout, strides[0], strides[1], strides[2], dims > 2 ? output->length(2) : 0,
            dims > 3 ? output->length(3) : 0, dims > 4 ? output->length(4) : 0, (int)ret, nz, values[0], values[1],
            values[2], values[3]);
    if (queue != nullptr) {
        clReleaseCommandQueue(queue);
    }
}

} // namespace OpenCL
} // namespace MNN
