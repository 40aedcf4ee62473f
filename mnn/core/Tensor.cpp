// Tensor: shape bookkeeping, host memory and host-side copies.
#include <MNN/Tensor.hpp>
#include "core/Backend.hpp"
#include "core/CheckedSize.hpp"
#include "core/Layout.hpp"
#include "core/Macro.h"
#include "core/TensorUtils.hpp"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace MNN {

// Sets up tensors, keeps their shapes and strides, owns their host memory and copies data to and
// from host tensors, checking sizes for overflow along the way. The constructors clamp the
// dimension count to 8 and turn the DimensionType into a storage format: TENSORFLOW becomes NHWC,
// CAFFE_C4 becomes NC4HW4 and anything else NCHW. setShape writes the extents and then
// setLinearLayout derives the strides from them. create rejects bad shapes, then either wraps a
// caller's pointer as MEMORY_OUTSIDE or allocates zeroed owned memory, which the destructor frees.
// A copy goes through the owning back end when that back end is not the CPU, and through
// copyHostTensor otherwise.
static MNN_DATA_FORMAT formatOf(Tensor::DimensionType type) {
    switch (type) {
        case Tensor::TENSORFLOW: return MNN_DATA_FORMAT_NHWC;
        case Tensor::CAFFE_C4: return MNN_DATA_FORMAT_NC4HW4;
        default: return MNN_DATA_FORMAT_NCHW;
    }
}

Tensor::Tensor(int dimSize, DimensionType type) {
    mDescribe = new InsideDescribe;
    mBuffer.dim = mDescribe->dims;
    // Clamped into [0, 8] because the describe holds exactly 8 halide dimensions: dimSize 10 gives
    // 8, and -1 gives 0.
    mBuffer.dimensions = dimSize < 0 ? 0 : (dimSize > 8 ? 8 : dimSize);
    mBuffer.type = halide_type_of<float>();
    mDescribe->dimensionFormat = formatOf(type);
}

// Keeps the source's element type and re-expresses its shape in this tensor's format. When
// allocation is asked for but fails, host stays null, and createHostTensorFromDevice checks for
// exactly that.
Tensor::Tensor(const Tensor* tensor, DimensionType type, bool allocMemory) : Tensor(tensor->dimensions(), type) {
    mBuffer.type = tensor->getType();
    auto srcFormat = TensorUtils::getDescribe(tensor)->dimensionFormat;
    auto dstFormat = mDescribe->dimensionFormat;
    std::vector<int> shape = shapeInFormat(tensor->shape(), srcFormat, dstFormat);
    TensorUtils::setShape(this, shape);
    if (allocMemory) {
        TensorUtils::allocHostOwned(this, InsideDescribe::MEMORY_HOST);
    }
}

// Only memory recorded in ownHost is freed, so a pointer wrapped by create (MEMORY_OUTSIDE) is
// left alone.
Tensor::~Tensor() {
    TensorUtils::freeHostOwned(this);
    delete mDescribe;
}

// More than 8 dimensions is refused here instead of being truncated. No memory is allocated and
// negative extents are not checked.
Tensor* Tensor::createDevice(const std::vector<int>& shape, halide_type_t type, DimensionType dimType) {
    if (shape.size() > 8) return nullptr;
    auto t = new Tensor((int)shape.size(), dimType);
    t->mBuffer.type = type;
    TensorUtils::setShape(t, shape);
    return t;
}

// Order of checks: negative extents first, then fitsIndexing caps the storage size, then memory. A
// caller's data pointer is used in place and never owned, and its size is not compared with the
// shape.
Tensor* Tensor::create(const std::vector<int>& shape, halide_type_t type, void* data, DimensionType dimType) {
    for (int v : shape) {
        if (v < 0) return nullptr;
    }
    auto t = createDevice(shape, type, dimType);
    if (!t) return nullptr;
    if (!TensorUtils::fitsIndexing(t)) {
        delete t;
        return nullptr;
    }
    if (data) {
        t->mBuffer.host = (uint8_t*)data;
        t->mDescribe->memoryType = InsideDescribe::MEMORY_OUTSIDE;
    } else if (!TensorUtils::allocHostOwned(t, InsideDescribe::MEMORY_HOST)) {
        delete t;
        return nullptr;
    }
    return t;
}

// The new tensor uses the device tensor's own dimension type. With copyData false it comes back
// zeroed, with the same shape.
Tensor* Tensor::createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData) {
    auto t = new Tensor(deviceTensor, getDimensionTypeOf(TensorUtils::getDescribe(deviceTensor)->dimensionFormat), true);
    if (!t->host<void>()) {
        delete t;
        return nullptr;
    }
    if (copyData && !deviceTensor->copyToHostTensor(t)) {
        delete t;
        return nullptr;
    }
    return t;
}

void Tensor::destroy(Tensor* tensor) { delete tensor; }

Tensor::DimensionType Tensor::getDimensionType() const { return getDimensionTypeOf(mDescribe->dimensionFormat); }

// Any data type not listed falls back to 32-bit float.
void Tensor::setType(int type) {
    switch (type) {
        case DataType_DT_DOUBLE: mBuffer.type = halide_type_of<double>(); break;
        case DataType_DT_INT32: mBuffer.type = halide_type_of<int32_t>(); break;
        case DataType_DT_INT64: mBuffer.type = halide_type_of<int64_t>(); break;
        case DataType_DT_UINT8: mBuffer.type = halide_type_of<uint8_t>(); break;
        case DataType_DT_INT8: mBuffer.type = halide_type_of<int8_t>(); break;
        default: mBuffer.type = halide_type_of<float>(); break;
    }
}

std::vector<int> Tensor::shape() const {
    std::vector<int> s(mBuffer.dimensions);
    for (int i = 0; i < mBuffer.dimensions; ++i) s[i] = mBuffer.dim[i].extent;
    return s;
}

// Computes storage elements times element bytes, so NC4HW4 padding is counted. Float {1,3,2,2} in
// NC4HW4 gives 1*4*2*2 = 16 elements, that is 64 bytes. Overflow gives SIZE_MAX.
size_t Tensor::usize() const {
    size_t bytes;
    return checkedMul(TensorUtils::getRawSize(this), (size_t)mBuffer.type.bytes(), &bytes) ? bytes : SIZE_MAX;
}
int Tensor::size() const { return (int)usize(); }

// Counts logical elements without channel padding, so {1,3,2,2} gives 12 where getRawSize gives
// 16. It returns -1 for a negative extent or a product above INT_MAX.
int Tensor::elementSize() const {
    int64_t n = 1;
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        const int extent = mBuffer.dim[i].extent;
        if (extent < 0 || !checkedMul<int64_t>(n, extent, &n) || n > INT_MAX) return -1;
    }
    return (int)n;
}

int Tensor::batch() const { return mBuffer.dimensions > 0 ? mBuffer.dim[0].extent : 1; }
// Channels sit in the last dimension for NHWC and in dimension 1 otherwise. With fewer than 2
// dimensions the result is 1.
int Tensor::channel() const {
    if (mBuffer.dimensions < 2) return 1;
    if (mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC) return mBuffer.dim[mBuffer.dimensions - 1].extent;
    return mBuffer.dim[1].extent;
}
int Tensor::height() const {
    if (mBuffer.dimensions < 3) return 1;
    return mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC ? mBuffer.dim[1].extent : mBuffer.dim[2].extent;
}
int Tensor::width() const {
    if (mBuffer.dimensions < 4) return 1;
    return mDescribe->dimensionFormat == MNN_DATA_FORMAT_NHWC ? mBuffer.dim[2].extent : mBuffer.dim[3].extent;
}

// Only logical element counts and element byte widths must match, so int32 and float tensors of
// equal count pass. A non-CPU back end does the whole copy, and otherwise both host pointers must
// be set.
bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
    if (!hostTensor || elementSize() < 0 || hostTensor->elementSize() != elementSize()) return false;
    if (hostTensor->getType().bytes() != getType().bytes()) return false;
    auto bn = mDescribe->backend;
    if (bn && bn->type() != MNN_FORWARD_CPU) return bn->onCopyBuffer(hostTensor, this);
    if (!hostTensor->host<void>() || !host<void>()) return false;
    return copyHostTensor(hostTensor, this);
}

bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
    if (!hostTensor || elementSize() < 0 || hostTensor->elementSize() != elementSize()) return false;
    if (hostTensor->getType().bytes() != getType().bytes()) return false;
    auto bn = mDescribe->backend;
    if (bn && bn->type() != MNN_FORWARD_CPU) return bn->onCopyBuffer(this, hostTensor);
    if (!hostTensor->host<void>() || !host<void>()) return false;
    return copyHostTensor(this, hostTensor);
}

void Tensor::printShape() const {
    printf("\t**Tensor shape**: ");
    for (int i = 0; i < mBuffer.dimensions; ++i) printf("%d, ", mBuffer.dim[i].extent);
    printf("\n");
}

void Tensor::print() const {
    printShape();
    // Values are printed only for 32-bit float host tensors. The loop covers raw storage, so
    // packed padding is printed too.
    if (!host<void>() || getType().code != halide_type_float || getType().bits != 32) return;
    size_t n = TensorUtils::getRawSize(this);
    for (size_t i = 0; i < n; ++i) printf("%f, ", host<float>()[i]);
    printf("\n");
}

// Both arguments are ignored: mapping returns the host pointer, which is null for memory a back
// end holds off the host, and unmap does nothing.
void* Tensor::map(MapType, DimensionType) { return host<void>(); }
void Tensor::unmap(MapType, DimensionType, void*) {}

// Syncs only when finish is set and a back end owns the memory; otherwise it returns 0 at once.
int Tensor::wait(MapType mtype, bool finish) {
    auto bn = mDescribe->backend;
    if (bn && finish) return bn->onSync(mtype, false, this);
    return 0;
}

// TensorUtils

void TensorUtils::setLinearLayout(Tensor* tensor) {
    // Strides are built from the innermost dimension outward as a running product, with negative
    // extents counted as 0 and dimension 1 rounded up to 4 when packed. NC4HW4 {1,3,2,2} gives
    // strides {16,4,2,1}. Once the product passes INT_MAX it is pinned just above it, so every
    // later stride saturates at INT_MAX.
    auto& b = tensor->mBuffer;
    int n = b.dimensions;
    if (n == 0) return;
    bool packed = tensor->mDescribe->dimensionFormat == MNN_DATA_FORMAT_NC4HW4;
    const int64_t beyond = (int64_t)INT_MAX + 1;
    int64_t stride = 1;
    for (int i = n - 1; i >= 0; --i) {
        b.dim[i].stride = (int)std::min<int64_t>(stride, INT_MAX);
        int64_t extent = std::max(0, b.dim[i].extent);
        // channel blocks hold area x 4 lanes
        if (packed && i == 1) extent = ROUND_UP(extent, 4);
        if (!checkedMul(stride, extent, &stride) || stride > INT_MAX) stride = beyond;
    }
}

// A longer shape keeps only its first 8 extents. min and flags are reset, and the strides are
// recomputed on every call.
void TensorUtils::setShape(Tensor* tensor, const std::vector<int>& shape) {
    auto& b = tensor->mBuffer;
    b.dimensions = (int)(shape.size() > 8 ? 8 : shape.size());
    for (int i = 0; i < b.dimensions; ++i) {
        b.dim[i].extent = shape[i];
        b.dim[i].min = 0;
        b.dim[i].flags = 0;
    }
    setLinearLayout(tensor);
}

void TensorUtils::copyShape(const Tensor* source, Tensor* dest, bool copyFormat) {
    // The format is copied before setShape so that setLinearLayout pads channels according to the
    // new format.
    if (copyFormat) dest->mDescribe->dimensionFormat = source->mDescribe->dimensionFormat;
    setShape(dest, source->shape());
}

// A tensor with no dimensions counts as one element. Negative extents count as 0 here, which is
// why fitsIndexing rejects them separately.
size_t TensorUtils::getRawSize(const Tensor* tensor) {
    const auto& b = tensor->mBuffer;
    size_t n = 1;
    for (int i = 0; i < b.dimensions; ++i) {
        size_t e = (size_t)(b.dim[i].extent < 0 ? 0 : b.dim[i].extent);
        if (i == 1 && tensor->mDescribe->dimensionFormat == MNN_DATA_FORMAT_NC4HW4) e = ROUND_UP(e, 4);
        if (!checkedMul(n, e, &n)) return SIZE_MAX;
    }
    return n;
}

bool TensorUtils::fitsIndexing(const Tensor* tensor) {
    const auto& b = tensor->mBuffer;
    for (int i = 0; i < b.dimensions; ++i) {
        if (b.dim[i].extent < 0) return false;
    }
    return getRawSize(tensor) <= (size_t)kMaxTensorElements;
}

// Any earlier owned block is freed first, so calling this again replaces the memory. On failure
// the tensor is left with no owned memory.
bool TensorUtils::allocHostOwned(Tensor* tensor, Tensor::InsideDescribe::MemoryType kind) {
    freeHostOwned(tensor);
    if (!fitsIndexing(tensor)) return false;
    size_t bytes = getRawSize(tensor) * tensor->mBuffer.type.bytes();
    void* p = nullptr;
    // A zero-byte tensor still asks for one alignment unit, so a successful allocation never
    // leaves host null.
    if (posix_memalign(&p, MNN_MEMORY_ALIGN_DEFAULT, bytes == 0 ? MNN_MEMORY_ALIGN_DEFAULT : bytes) != 0) {
        return false;
    }
    memset(p, 0, bytes);
    tensor->mDescribe->ownHost = p;
    tensor->mDescribe->memoryType = kind;
    tensor->mBuffer.host = (uint8_t*)p;
    return true;
}

void TensorUtils::freeHostOwned(Tensor* tensor) {
    auto d = tensor->mDescribe;
    if (d->ownHost) {
        // host is cleared only when it points at the owned block, and resetting ownHost makes a
        // second call do nothing.
        if (tensor->mBuffer.host == d->ownHost) tensor->mBuffer.host = nullptr;
        free(d->ownHost);
        d->ownHost = nullptr;
    }
}

} // namespace MNN
