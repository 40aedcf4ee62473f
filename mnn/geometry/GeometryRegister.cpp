// Geometry computers of the runtime, registered once by GeometryComputer::init.
namespace MNN {
// Reads the geometry switches and registers the 3D decompositions.
extern void ___GeometryConv3D___create__();

void registerGeometryOps() {
    ___GeometryConv3D___create__();
}
} // namespace MNN
