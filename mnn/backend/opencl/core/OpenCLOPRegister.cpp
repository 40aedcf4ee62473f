// Registration list of the OpenCL creators (buffer memory).
#include "backend/opencl/core/OpenCLBackend.hpp"

namespace MNN {
namespace OpenCL {

// Each name follows the pattern REGISTER_OPENCL_OP_CREATOR builds from creator, operator type and
// memory kind, so a declared function that no unit defines fails at link time.
extern void ___OpenCLConvertBufCreator__OpType_ConvertTensor__BUFFER__();
extern void ___OpenCLReshapeBufCreator__OpType_Reshape__BUFFER__();
extern void ___OpenCLConcatBufCreator__OpType_Concat__BUFFER__();
extern void ___OpenCLReluBufCreator__OpType_ReLU__BUFFER__();
extern void ___OpenCLScaleBufCreator__OpType_Scale__BUFFER__();
extern void ___OpenCLLayerNormBufCreator__OpType_LayerNorm__BUFFER__();
extern void ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__();
extern void ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__();

// Each call adds one creator under the key (operator type, BUFFER). The creator is a
// function-local static, so the pointer handed to addCreator stays valid for the rest of the
// program.
void registerOpenCLOps() {
    ___OpenCLConvertBufCreator__OpType_ConvertTensor__BUFFER__();
    ___OpenCLReshapeBufCreator__OpType_Reshape__BUFFER__();
    ___OpenCLConcatBufCreator__OpType_Concat__BUFFER__();
    ___OpenCLReluBufCreator__OpType_ReLU__BUFFER__();
    ___OpenCLScaleBufCreator__OpType_Scale__BUFFER__();
    ___OpenCLLayerNormBufCreator__OpType_LayerNorm__BUFFER__();
    ___OpenCLConv3DBufCreator__OpType_Convolution3D__BUFFER__();
    ___OpenCLDeconv3DBufCreator__OpType_ConvTranspose3D__BUFFER__();
}

} // namespace OpenCL
} // namespace MNN
