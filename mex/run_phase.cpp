#include "run_phase.h"

#include "call_error.h"
#include "presets.h"

#include <stdexcept>

namespace velk {
namespace {

bool supported_image_class(mxClassID id) {
    switch (id) {
    case mxDOUBLE_CLASS:
    case mxSINGLE_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
        return true;
    default:
        return false;
    }
}

}  // namespace

void run_phase(CallInputs& call, int nlhs, mxArray* plhs[]) {
    (void)nlhs;
    (void)plhs;
    // Model resolution comes first once the model store exists.
    size_run(call.opts);
    if (!supported_image_class(mxGetClassID(call.img)))
        fail("corvale:dtype", "img dtype not supported (try double, single, int16, etc.)");
    throw std::runtime_error("inference is not built yet");
}

}  // namespace velk
