// Geometry computers of the runtime, registered once by GeometryComputer::init.
namespace MNN {
// Decompositions register here, e.g. ___GeometryConv3D___create__(), which
// reads the geometry switches and registers the 3D decompositions.
void registerGeometryOps() {}
} // namespace MNN
