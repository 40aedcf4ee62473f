// Model names as the caller gives them and as the model store looks them up.
#pragma once

#include <string>

namespace velk {

// The model used when the call names none.
inline const char* default_model_name() { return "fold_0_fp32.mnn"; }

// "name_fp16.onnx" without a directory part names the same weights as
// "name_fp32.mnn"; any other name is returned unchanged.
std::string rewrite_for_backend(const std::string& name);

}  // namespace velk
