// Pieces of the MNN engine's session configuration, exposed for tests: the
// tuning-cache file name, the device and precision choices and the resize error.
#pragma once

#include <MNN/Interpreter.hpp>
#include <MNN/MNNForwardType.h>

#include <array>
#include <map>
#include <set>
#include <string>

namespace velk {

class Engine;

// Tuning-cache file for a back end, precision, model and GPU device; creates its
// directory. Empty when there is no usable cache directory.
std::string default_mnn_cache_path(MNNForwardType type, MNN::BackendConfig::PrecisionMode precision,
                                   const std::string& model_path, int platform, int device);

namespace detail {

// Forward type and the shared thread-count/mode word for a device string,
// reading CORVALE_TUNE. warn is set for "metal" (1) and unknown strings (2).
struct DeviceChoice {
    MNNForwardType type = MNN_FORWARD_CPU;
    int mode = 1;
    int warn = 0;
};
DeviceChoice choose_device(const std::string& device, int threads, bool buffer);

// Precision mode from the fp16 request and CORVALE_PRECISION.
MNN::BackendConfig::PrecisionMode choose_precision(bool fp16);

// The error of a session that resizeSession left with a non-zero status: for a
// failed allocation (status 1) the advice to use a smaller patch, naming GPU
// memory when the session runs on a GPU; otherwise the runtime's cause.
std::string resize_failure(const std::string& path, const std::array<long, 3>& patch, int status,
                           MNNForwardType type, const std::string& cause);

// Operator type -> back ends that run it in an MNN engine's session, from the
// runtime's operator records of one more run of the last tile. Empty for other engines.
std::map<std::string, std::set<MNNForwardType>> operator_backends(Engine& engine);

}  // namespace detail
}  // namespace velk
