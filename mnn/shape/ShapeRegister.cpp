// Shape rules of the runtime, registered once by SizeComputerSuite::init.
namespace MNN {
// Each function is defined in its rule's file and inserts that rule into SizeComputerSuite.
extern void ___ShapeInput__OpType_Input__();
extern void ___ShapeConst__OpType_Const__();
extern void ___ShapeConvolution3D__OpType_Convolution3D__();
extern void ___ShapeConvolution3D__OpType_ConvTranspose3D__();
extern void ___ShapeShape__OpType_Shape__();
extern void ___ShapeReshape__OpType_Reshape__();
extern void ___ShapeConcat__OpType_Concat__();
extern void ___ShapeConvertTensor__OpType_ConvertTensor__();
extern void ___ShapeIdentity__OpType_LayerNorm__();
extern void ___ShapeIdentity__OpType_Scale__();
extern void ___ShapeIdentity__OpType_ReLU__();

void registerShapeOps() {
    ___ShapeInput__OpType_Input__();
    ___ShapeConst__OpType_Const__();
    // Both convolution types use ShapeConvolution3D, one instance with transposed set to false and
    // the other with it set to true.
    ___ShapeConvolution3D__OpType_Convolution3D__();
    ___ShapeConvolution3D__OpType_ConvTranspose3D__();
    ___ShapeShape__OpType_Shape__();
    ___ShapeReshape__OpType_Reshape__();
    ___ShapeConcat__OpType_Concat__();
    ___ShapeConvertTensor__OpType_ConvertTensor__();
    // LayerNorm, Scale and ReLU all use ShapeIdentity, each through its own instance.
    ___ShapeIdentity__OpType_LayerNorm__();
    ___ShapeIdentity__OpType_Scale__();
    ___ShapeIdentity__OpType_ReLU__();
}
} // namespace MNN
