// Tensor: shape, element type, layout and memory of one value of the network.
#pragma once
#include <MNN/HalideRuntime.h>
#include <MNN/MNNDefine.h>
#include <vector>

namespace MNN {

class MNN_PUBLIC Tensor {
public:
    struct InsideDescribe;

    // Dimension order of a tensor: TENSORFLOW is NHWC, CAFFE is NCHW (planar),
    // CAFFE_C4 is NC4HW4 (channels packed by four).
    enum DimensionType { TENSORFLOW = 0, CAFFE = 1, CAFFE_C4 = 2 };
    enum HandleDataType { HANDLE_NONE = 0, HANDLE_STRING = 1 };
    enum MapType { MAP_TENSOR_WRITE = 0, MAP_TENSOR_READ = 1 };

    explicit Tensor(int dimSize = 4, DimensionType type = CAFFE);
    // Same shape and type as tensor, in the given layout; host memory when allocMemory.
    Tensor(const Tensor* tensor, DimensionType type = CAFFE, bool allocMemory = true);
    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // Host tensor with shape and type; uses data without owning it when data is not null,
    // otherwise owns fresh zeroed memory. Null when memory cannot be had.
    static Tensor* create(const std::vector<int>& shape, halide_type_t type, void* data = nullptr,
                          DimensionType dimType = TENSORFLOW);
    template <typename T>
    static Tensor* create(const std::vector<int>& shape, void* data = nullptr, DimensionType dimType = TENSORFLOW) {
        return create(shape, halide_type_of<T>(), data, dimType);
    }
    // Tensor without memory.
    static Tensor* createDevice(const std::vector<int>& shape, halide_type_t type,
                                DimensionType dimType = TENSORFLOW);
    static Tensor* createHostTensorFromDevice(const Tensor* deviceTensor, bool copyData = true);
    static void destroy(Tensor* tensor);

    // Copies between a host tensor and this tensor, converting layout as needed;
    // false when the shapes differ or the data did not arrive (a failed device transfer).
    bool copyFromHostTensor(const Tensor* hostTensor);
    bool copyToHostTensor(Tensor* hostTensor) const;

    const halide_buffer_t& buffer() const { return mBuffer; }
    halide_buffer_t& buffer() { return mBuffer; }

    DimensionType getDimensionType() const;
    HandleDataType getHandleDataType() const { return HANDLE_NONE; }
    void setType(int type);
    halide_type_t getType() const { return mBuffer.type; }

    template <typename T>
    T* host() const { return (T*)mBuffer.host; }
    uint64_t deviceId() const { return mBuffer.device; }

    int dimensions() const { return mBuffer.dimensions; }
    std::vector<int> shape() const;
    // Bytes of the tensor's storage (packed channels count rounded up to four).
    int size() const;
    size_t usize() const;
    // Product of the extents; -1 when it does not fit an int.
    int elementSize() const;

    int width() const;
    int height() const;
    int channel() const;
    int batch() const;

    int stride(int index) const { return mBuffer.dim[index].stride; }
    int length(int index) const { return mBuffer.dim[index].extent; }
    void setStride(int index, int stride) { mBuffer.dim[index].stride = stride; }
    void setLength(int index, int length) { mBuffer.dim[index].extent = length; }

    void print() const;
    void printShape() const;

    void* map(MapType mtype, DimensionType dtype);
    void unmap(MapType mtype, DimensionType dtype, void* mapPtr);
    // Waits until the device has finished with the tensor; 0 on success.
    int wait(MapType mtype, bool finish);

private:
    friend class TensorUtils;
    halide_buffer_t mBuffer;
    InsideDescribe* mDescribe;
};

} // namespace MNN
