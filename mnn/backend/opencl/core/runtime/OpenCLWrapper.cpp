// Run-time loading of the OpenCL ICD loader and MNN's status check.
#define MNN_CL_NO_REDIRECT
#include "backend/opencl/core/runtime/OpenCLWrapper.hpp"

#include <dlfcn.h>

#include <mutex>

namespace MNN {

// Per thread, so a status recorded on one thread is invisible to the C accessors called on
// another.
thread_local int gLastCLError = 0;
const OpenCLSymbols* gCLSymbols = nullptr;

// A success leaves the recorded status as it was; only velk_mnn_clear_last_cl_error resets it.
bool checkCLStatus(cl_int status, const char* info) {
    if (status == CL_SUCCESS) {
        return true;
    }
    printf("CL ERROR CODE : %d, info:%s \n", (int)status, info);
    gLastCLError = (int)status;
    return false;
}

namespace {

std::vector<std::string>& libraryPaths() {
    // A mutable copy of the defaults, which setLibraryPathsForTest can replace before the first
    // load.
    static std::vector<std::string> paths = OpenCLSymbolsOperator::defaultLibraryPaths();
    return paths;
}

const OpenCLSymbols* loadSymbols() {
    static OpenCLSymbols symbols;
    for (const auto& path : libraryPaths()) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            continue;
        }
        bool complete = true;
// decltype(&::name) needs the real declarations from CL/cl.h, which the MNN_CL_NO_REDIRECT define
// keeps from being rewritten into table lookups.
#define MNN_CL_LOAD(name)                                                   \
    symbols.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    complete = complete && symbols.name != nullptr;
        MNN_CL_SYMBOLS(MNN_CL_LOAD)
#undef MNN_CL_LOAD
        if (complete) {
            return &symbols; // kept open while the module stays loaded
        }
        // A library missing any entry point is closed and the table cleared, so none of its
        // pointers survive into the next candidate.
        symbols = OpenCLSymbols();
        dlclose(handle);
    }
    return nullptr;
}

} // namespace

const std::vector<std::string>& OpenCLSymbolsOperator::defaultLibraryPaths() {
    static const std::vector<std::string> paths = {
        "libOpenCL.so.1",
        "libOpenCL.so",
        "/usr/lib/x86_64-linux-gnu/libOpenCL.so.1",
        "/usr/lib/x86_64-linux-gnu/libOpenCL.so",
        "/usr/lib64/libOpenCL.so.1",
        "/usr/lib64/libOpenCL.so",
        "/usr/lib/libOpenCL.so.1",
        "/usr/lib/libOpenCL.so",
        "/usr/local/lib/libOpenCL.so",
        "/usr/local/cuda/lib64/libOpenCL.so",
        "/opt/rocm/lib/libOpenCL.so",
    };
    return paths;
}

void OpenCLSymbolsOperator::setLibraryPathsForTest(const std::vector<std::string>& paths) {
    libraryPaths() = paths;
}

const OpenCLSymbols* OpenCLSymbolsOperator::getOpenclSymbolsPtr() {
    static std::once_flag once;
    // The load runs once per process. A failed load sticks too, so later calls return null without
    // retrying.
    std::call_once(once, [] { gCLSymbols = loadSymbols(); });
    return gCLSymbols;
}

} // namespace MNN

extern "C" int velk_mnn_get_last_cl_error(void) {
    return MNN::gLastCLError;
}

extern "C" void velk_mnn_clear_last_cl_error(void) {
    MNN::gLastCLError = 0;
}
