// Verification and validation of a model buffer before any use.
#pragma once
#include "schema/MNN_generated.h"
#include <string>

namespace MNN {
// Empty when the buffer holds a usable network; otherwise the reason.
// Checks the FlatBuffers structure, every tensor index, the operator order,
// the parameter kind of every operator the runtime knows and the sizes of
// their weight arrays.
std::string validateModel(const uint8_t* data, size_t size);
} // namespace MNN
