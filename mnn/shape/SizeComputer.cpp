/*
 * Keeps one process-wide table from operator type to shape rule. The first get creates it with a
 * null slot for each type up to OpType_MAX, and init fills it through registerShapeOps. A lookup
 * outside that range returns null.
 */
#include "shape/SizeComputer.hpp"

namespace MNN {

void registerShapeOps();

float SizeComputer::onComputeFlops(const Op*, const std::vector<Tensor*>&, const std::vector<Tensor*>& outputs) const {
    float n = 0.0f;
    for (auto t : outputs) n += (float)t->elementSize();
    // Divides by 2^20, so outputs with 2,097,152 elements in total give 2.0.
    return n / 1024.0f / 1024.0f;
}

static SizeComputerSuite* gSuite = nullptr;

SizeComputerSuite* SizeComputerSuite::get() {
    if (!gSuite) {
        gSuite = new SizeComputerSuite;
        gSuite->mRegistry.resize(OpType_MAX + 1, nullptr);
    }
    return gSuite;
}

void SizeComputerSuite::init() {
    get();
    registerShapeOps();
}

void SizeComputerSuite::insert(SizeComputer* computer, OpType type) {
    // A type outside the table is dropped, and a second insert for the same type replaces the
    // first.
    if ((int)type >= 0 && (int)type < (int)mRegistry.size()) mRegistry[type] = computer;
}

SizeComputer* SizeComputerSuite::search(OpType type) const {
    if ((int)type < 0 || (int)type >= (int)mRegistry.size()) return nullptr;
    return mRegistry[type];
}

} // namespace MNN
