/*
 * Renames a model name with no directory part that ends in _fp16.onnx so that it ends in _fp32.mnn
 * instead.
 */
#include "model_names.h"

namespace velk {

std::string rewrite_for_backend(const std::string& name) {
    static const std::string kOrtSuffix = "_fp16.onnx";
    static const std::string kMnnSuffix = "_fp32.mnn";
    // 'a_fp16.onnx' becomes 'a_fp32.mnn'; 'dir/a_fp16.onnx' stays as given.
    if (name.size() >= kOrtSuffix.size() &&
        name.compare(name.size() - kOrtSuffix.size(), kOrtSuffix.size(), kOrtSuffix) == 0 &&
        name.find_first_of("/\\") == std::string::npos)
        return name.substr(0, name.size() - kOrtSuffix.size()) + kMnnSuffix;
    return name;
}

}  // namespace velk
