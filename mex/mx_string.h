// Text of a MATLAB char array.
#pragma once

#include "mex.h"

#include <string>

namespace velk {

// Raises "corvale:type" for a non-char array and "corvale:string" when the copy fails.
std::string mx_to_string(const mxArray* a);

}  // namespace velk
