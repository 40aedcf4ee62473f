// CPU creator list, run once by registerCPURuntimeCreator.
namespace MNN {
// Each declaration must match a definition in another translation unit, or linking fails.
extern void ___CPUConvertTensorCreator__OpType_ConvertTensor__();
extern void ___CPUReshapeCreator__OpType_Reshape__();
extern void ___CPULayerNormCreator__OpType_LayerNorm__();
extern void ___CPUScaleCreator__OpType_Scale__();
extern void ___CPUReluCreator__OpType_ReLU__();
extern void ___CPUConcatCreator__OpType_Concat__();
extern void ___CPUConvolution3DCreator__OpType_Convolution3D__();
extern void ___CPUDeconvolution3DCreator__OpType_ConvTranspose3D__();
extern void ___CPUIm2Col3DCreator__OpType_Im2Col__();
extern void ___CPUMatMulCreator__OpType_MatMul__();
extern void ___CPUCol2Im3DCreator__OpType_Col2Im__();

// Calls each creator's registration function once; each name joins the creator class and op type
// passed to REGISTER_CPU_OP_CREATOR in that op's file, for example CPULayerNormCreator and
// OpType_LayerNorm.
void registerCPUOps() {
    ___CPUConvertTensorCreator__OpType_ConvertTensor__();
    ___CPUReshapeCreator__OpType_Reshape__();
    ___CPULayerNormCreator__OpType_LayerNorm__();
    ___CPUScaleCreator__OpType_Scale__();
    ___CPUReluCreator__OpType_ReLU__();
    ___CPUConcatCreator__OpType_Concat__();
    ___CPUConvolution3DCreator__OpType_Convolution3D__();
    ___CPUDeconvolution3DCreator__OpType_ConvTranspose3D__();
    // Steps of the geometry decomposition of the 3D convolutions.
    ___CPUIm2Col3DCreator__OpType_Im2Col__();
    ___CPUMatMulCreator__OpType_MatMul__();
    ___CPUCol2Im3DCreator__OpType_Col2Im__();
}
} // namespace MNN
