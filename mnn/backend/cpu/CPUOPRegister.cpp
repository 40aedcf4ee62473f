// CPU creator list, run once by registerCPURuntimeCreator.
namespace MNN {
extern void ___CPUConvertTensorCreator__OpType_ConvertTensor__();
extern void ___CPUReshapeCreator__OpType_Reshape__();
extern void ___CPULayerNormCreator__OpType_LayerNorm__();
extern void ___CPUScaleCreator__OpType_Scale__();
extern void ___CPUReluCreator__OpType_ReLU__();
extern void ___CPUConcatCreator__OpType_Concat__();

void registerCPUOps() {
    ___CPUConvertTensorCreator__OpType_ConvertTensor__();
    ___CPUReshapeCreator__OpType_Reshape__();
    ___CPULayerNormCreator__OpType_LayerNorm__();
    ___CPUScaleCreator__OpType_Scale__();
    ___CPUReluCreator__OpType_ReLU__();
    ___CPUConcatCreator__OpType_Concat__();
    // The native 3D creators register here:
    // ___CPUConvolution3DCreator__OpType_Convolution3D__();
    // ___CPUDeconvolution3DCreator__OpType_ConvTranspose3D__();
}
} // namespace MNN
