// Registration of the OpenCL creators and of the OpenCL runtime creator,
// called from the one-time back-end registration.
#include "backend/opencl/core/OpenCLBackend.hpp"

namespace MNN {
namespace OpenCL {

namespace {
class CLRuntimeCreator : public RuntimeCreator {
public:
    Runtime* onCreate(const Backend::Info& info) const override {
        auto rt = new CLRuntime(info);
        if (rt->isCreateError()) {
            delete rt;
            return nullptr;
        }
        return rt;
    }
};
} // namespace

void registerOpenCLRuntimeCreator() {
    registerOpenCLOps();
    static CLRuntimeCreator creator;
    MNNInsertExtraRuntimeCreator(MNN_FORWARD_OPENCL, &creator, true);
}

} // namespace OpenCL
} // namespace MNN
