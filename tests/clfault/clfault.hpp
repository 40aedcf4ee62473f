// Test-side access to the fault-injecting OpenCL library (cl_fault_library.cpp):
// whether the runtime loaded it, the calls it counted, and arming a fault.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace clfault {

// clfault_calls of the loaded library, or null when the runtime loaded the real loader.
inline long (*callsFunction())(const char*) {
    void* handle = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_NOLOAD);
    return handle ? reinterpret_cast<long (*)(const char*)>(dlsym(handle, "clfault_calls")) : nullptr;
}

inline bool present() { return callsFunction() != nullptr; }

// The library is built with the tests; a run on a device without it is a set-up fault.
constexpr const char* kNotLoaded =
    "the fault-injecting OpenCL library is not loaded (build tests/clfault and put its directory first on "
    "LD_LIBRARY_PATH, as CTest does)";

// Calls of kind ("read", "write", "copy", "launch") since the fault was last armed.
inline long calls(const char* kind) { return callsFunction()(kind); }

// Fails the n-th call of kind from now on (n = 0: only counts) while in scope.
// The library sees every change at once, so counts restart even when the
// same fault is armed twice in a row.
class Arm {
public:
    Arm(const std::string& kind, long n) {
        setenv("CLFAULT", (kind + ":" + std::to_string(n)).c_str(), 1);
        sync();
    }
    ~Arm() {
        unsetenv("CLFAULT");
        sync();
    }
    Arm(const Arm&) = delete;
    Arm& operator=(const Arm&) = delete;

private:
    static void sync() {
        if (auto f = callsFunction()) f("read");
    }
};

} // namespace clfault
