// A MATLAB error of one call, carried as a value until the gateway raises it.
//
// Checks throw CallError; it does not derive from std::exception, so the
// gateway's handler for library exceptions never turns it into a runtime error.
// The gateway catches it, leaves every scope and only then calls
// mexErrMsgIdAndTxt, which under MATLAB does not unwind C++ frames and under
// Octave unwinds by throwing a std::exception of its own.
#pragma once

#include <string>
#include <utility>

namespace velk {

struct CallError {
    std::string identifier;
    std::string message;
};

[[noreturn]] inline void fail(const char* identifier, std::string message) {
    throw CallError{identifier, std::move(message)};
}

}  // namespace velk
