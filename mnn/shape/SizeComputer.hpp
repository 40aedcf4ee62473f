// Shape rules: one SizeComputer per operator type computes the outputs'
// extents, element types and dimension formats from the inputs.
#pragma once
#include <MNN/Tensor.hpp>
#include "core/TensorUtils.hpp"
#include <vector>

namespace MNN {

class SizeComputer {
public:
    virtual ~SizeComputer() = default;
    // False when the inputs do not fit the operator (the resize then fails).
    // Before the call each output has input 0's dimension format and type.
    virtual bool onComputeSize(const Op* op, const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) const = 0;
    // Floating-point operations in millions (for profiling).
    virtual float onComputeFlops(const Op* op, const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) const;
    // Indices of inputs whose contents (not only shapes) the rule reads.
    virtual std::vector<int> inputContent() const { return {}; }
};

class SizeComputerSuite {
public:
    static void init();
    static SizeComputerSuite* get();
    void insert(SizeComputer* computer, OpType type);
    SizeComputer* search(OpType type) const;

private:
    std::vector<SizeComputer*> mRegistry;
};

// Registration of a shape rule, called from registerShapeOps (shape/ShapeRegister.cpp).
#define REGISTER_SHAPE(name, op)                              \
    void ___##name##__##op##__() {                            \
        static name _temp;                                    \
        SizeComputerSuite::get()->insert(&_temp, op);         \
    }

} // namespace MNN
