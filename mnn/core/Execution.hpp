// Execution: the computation of one operator (or one command of a decomposed
// operator) on one back end. Created per session by a back end's creator.
//
// Contract: onResize is called after every shape change, with the tensors'
// memory already acquired; onExecute computes outputs from inputs. Large
// scratch memory belongs in onResize (acquire from the back end) or in
// onExecute; an execution that could not be set up clears mValid.
#pragma once
#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>
#include "core/NonCopyable.hpp"
#include <vector>

namespace MNN {
class Backend;
struct Op;

class Execution : public NonCopyable {
public:
    explicit Execution(Backend* backend) : mBackEnd(backend) {}
    virtual ~Execution() = default;

    virtual ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
        (void)inputs;
        (void)outputs;
        return NO_ERROR;
    }
    virtual ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) = 0;
    // Copy of this execution for another back end; not supported by default.
    virtual bool onClone(Backend* bn, const Op* op, Execution** dst) {
        (void)bn;
        (void)op;
        (void)dst;
        return false;
    }

    bool valid() const { return mValid; }
    Backend* backend() const { return mBackEnd; }

protected:
    bool mValid = true;

private:
    Backend* mBackEnd;
};
} // namespace MNN
