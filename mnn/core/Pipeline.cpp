/*
 * Turns a session's net into an ordered list of units and runs them. resize first clears the
 * previous layout. computeShapes then fills every tensor's shape, and buildCommands turns
 * operators into commands: fused instance-norm chains, geometry decompositions or the operator
 * itself. createExecutions binds each command to an execution on the main or CPU back end, and
 * allocate lays out memory with Reshape aliasing, in-place concatenation and release at last use.
 * plan runs the same steps but only counts pool bytes, while execute copies inputs across back
 * ends and runs the units in order around the profiling callbacks.
 */
#include "core/Pipeline.hpp"
#include "backend/cpu/BufferPool.hpp"
#include "backend/cpu/CPUInstanceNorm.hpp"
#include "core/OperatorInfoImpl.hpp"
#include "core/TensorUtils.hpp"
#include "shape/SizeComputer.hpp"
#include <algorithm>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <unordered_map>

namespace MNN {

// Read by buildCommands on every build, so a change takes effect at the next resize or plan.
static bool gFusion = true;
void setPipelineFusion(bool on) { gFusion = on; }

Pipeline::Pipeline(const Net* net, std::vector<std::shared_ptr<Tensor>>* tensors, Backend* mainBackend,
                   Backend* cpuBackend, Runtime::CompilerType compilerType, std::vector<Tensor*> pinned)
    : mNet(net), mTensors(tensors), mMain(mainBackend), mCpu(cpuBackend), mCompilerType(compilerType),
      mPinned(std::move(pinned)) {}

// releaseAll must run while mUnits still exist, because it walks them to unbind alias outputs; the
// cache goes last because units point into its executions.
Pipeline::~Pipeline() {
    releaseAll();
    mUnits.clear();
    mCache.clear();
}

// Maps flatbuffer tensor indices to the pipeline's tensors in order; a missing index vector yields
// an empty list, and every index must lie within the tensor vector.
std::vector<Tensor*> Pipeline::tensorsOf(const flatbuffers::Vector<int32_t>* indices) const {
    std::vector<Tensor*> r;
    if (!indices) return r;
    for (auto i : *indices) r.push_back((*mTensors)[i].get());
    return r;
}

static bool isVirtual(const Tensor* t) {
    return TensorUtils::getDescribe(t)->memoryType == Tensor::InsideDescribe::MEMORY_VIRTUAL;
}

// Undoes the memory binding of the last allocate so the next one starts from unbound tensors.
// Buffers in mHeld go back to their back ends, and tensors placed inside a concatenation or
// aliased by a Reshape lose their borrowed host pointer and back end. Mirrors are not touched
// because allocate already gave their memory back.
void Pipeline::releaseAll() {
    for (auto& h : mHeld) {
        h.second->onReleaseBuffer(h.first, Backend::DYNAMIC);
        auto des = TensorUtils::getDescribe(h.first);
        des->backend = nullptr;
        h.first->buffer().host = nullptr;
    }
    mHeld.clear();
    for (auto t : mPlaced) {
        t->buffer().host = nullptr;
        TensorUtils::getDescribe(t)->backend = nullptr;
    }
    mPlaced.clear();
    for (auto& u : mUnits) {
        for (auto& t : u.cmd->outputs) {
            if (u.alias) {
                t->buffer().host = nullptr;
                TensorUtils::getDescribe(t)->backend = nullptr;
            }
        }
    }
}

ErrorCode Pipeline::fail(ErrorCode code, std::string cause) {
    fprintf(stderr, "MNN: %s\n", cause.c_str());
    mError = std::move(cause);
    return code;
}

static std::string opLabel(const std::string& name, OpType type) {
    return "operator " + name + " of type " + EnumNameOpType(type);
}

// Runs each operator's shape rule in net order, so every output shape is known before later
// operators read it. It stops at the first operator without a rule, at a rule that fails, or at an
// output too large for tensor indexing.
ErrorCode Pipeline::computeShapes() {
    auto suite = SizeComputerSuite::get();
    auto ops = mNet->oplists();
    for (size_t i = 0; i < ops->size(); ++i) {
        auto op = ops->Get(i);
        auto inputs = tensorsOf(op->inputIndexes());
        auto outputs = tensorsOf(op->outputIndexes());
        auto rule = suite->search(op->type());
        const std::string name = op->name() ? op->name()->str() : std::string();
        if (!rule) {
            return fail(NOT_SUPPORT, "no shape rule for " + opLabel(name, op->type()) + " (" +
                                         std::to_string((int)op->type()) + ")");
        }
        // Input operators keep the shape, type and format already set on the session's input
        // tensor. Other outputs drop any host-owned memory and default to the first input's format
        // and type, which the rule may then override.
        for (auto t : outputs) {
            if (op->type() == OpType_Input) break;
            TensorUtils::freeHostOwned(t);
            auto des = TensorUtils::getDescribe(t);
            des->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
            if (!inputs.empty()) {
                des->dimensionFormat = TensorUtils::getDescribe(inputs[0])->dimensionFormat;
                t->buffer().type = inputs[0]->getType();
            }
        }
        bool ok = rule->onComputeSize(op, inputs, outputs);
        for (auto t : outputs) ok = ok && TensorUtils::fitsIndexing(t);
        if (!ok) return fail(COMPUTE_SIZE_ERROR, "shape computation failed for " + opLabel(name, op->type()));
    }
    return NO_ERROR;
}

// computeShapes must have run first; that also guarantees the shape rule looked up below exists
// for every operator.
ErrorCode Pipeline::buildCommands() {
    mUnits.clear();
    mBuffers.clear();
    mFlops = 0.0f;
    auto suite = SizeComputerSuite::get();
    auto ops = mNet->oplists();
    GeometryComputer::Context context;
    mChains.clear();
    std::map<int, int> anchors;
    std::set<int> fused;
    // Fusion applies only when the main back end is the CPU. The chain's anchor operator stands
    // for the whole chain, and the other member operators are skipped.
    if (gFusion && mMain->type() == MNN_FORWARD_CPU) {
        mChains = findInstanceNormChains(mNet, *mTensors);
        for (int c = 0; c < (int)mChains.size(); ++c) {
            anchors[mChains[c].anchor] = c;
            fused.insert(mChains[c].ops.begin(), mChains[c].ops.end());
        }
    }
    for (size_t i = 0; i < ops->size(); ++i) {
        auto op = ops->Get(i);
        if (op->type() == OpType_Input) continue;
        if (anchors.count((int)i)) {
            const auto& chain = mChains[anchors[(int)i]];
            Unit u;
            u.cmd = std::make_shared<Command>();
            u.cmd->op = chain.layerNorm;
            u.cmd->inputs = {(*mTensors)[chain.input].get()};
            u.cmd->outputs = {(*mTensors)[chain.output].get()};
            u.cmd->name = chain.layerNorm->name() ? chain.layerNorm->name()->str() : std::string();
            u.opIndex = (int)i;
            u.chain = anchors[(int)i];
            u.typeName = EnumNameOpType(OpType_InstanceNorm);
            // Estimated at eight operations per input element, in millions: a 1x64x32x32 input of
            // 65536 elements gives about 0.52.
            u.flops = (float)u.cmd->inputs[0]->elementSize() * 8.0f / 1e6f;
            mFlops += u.flops;
            mUnits.push_back(std::move(u));
            continue;
        }
        if (fused.count((int)i)) continue;
        auto inputs = tensorsOf(op->inputIndexes());
        auto outputs = tensorsOf(op->outputIndexes());
        // An operator with no outputs also counts as all virtual and produces no unit.
        bool allVirtual = true;
        for (auto t : outputs) allVirtual &= isVirtual(t);
        if (allVirtual) continue;
        // Shape-time inputs (e.g. the target shape of a Reshape) stay on the host.
        auto rule = suite->search(op->type());
        float flops = rule->onComputeFlops(op, inputs, outputs);
        mFlops += flops;
        std::string name = op->name() ? op->name()->str() : std::string();
        // With a geometry rule the operator becomes one or more commands; the shared context
        // carries state between the operators of one build.
        auto geometry = GeometryComputer::search(op->type(), mCompilerType);
        if (geometry) {
            CommandBuffer res;
            if (!geometry->onCompute(op, inputs, outputs, context, res))
                return fail(NOT_SUPPORT, "cannot decompose " + opLabel(name, op->type()));
            for (auto& c : res.command) {
                Unit u;
                u.cmd = c;
                u.opIndex = (int)i;
                u.typeName = EnumNameOpType(c->op->type());
                // The operator's flops are split evenly, so 12 spread over three commands gives 4
                // each; an empty command list adds no unit.
                u.flops = flops / (float)res.command.size();
                if (u.cmd->name.empty()) u.cmd->name = name;
                mUnits.push_back(std::move(u));
            }
            // Keeps the command buffer alive until the next build clears mBuffers.
            mBuffers.push_back(std::move(res));
            continue;
        }
        // Without a geometry rule, the operator runs as a single command on its own tensors.
        Unit u;
        u.cmd = std::make_shared<Command>();
        u.cmd->op = op;
        u.cmd->inputs = inputs;
        u.cmd->outputs = outputs;
        u.cmd->name = name;
        u.opIndex = (int)i;
        u.typeName = EnumNameOpType(op->type());
        u.flops = flops;
        mUnits.push_back(std::move(u));
    }
    return NO_ERROR;
}

// Binds each unit to a back end and an execution. Executions of operators kept whole are cached by
// operator index in mCache and survive resizes. Commands that come from a decomposition get a
// fresh execution owned by the unit, which is freed when buildCommands clears mUnits.
ErrorCode Pipeline::createExecutions() {
    std::set<int> decomposed;
    for (auto& u : mUnits) {
        // An operator counts as decomposed when any of its commands carries a buffer; none of that
        // operator's commands then uses the cache.
        if (u.cmd->buffer) decomposed.insert(u.opIndex);
    }
    for (auto& u : mUnits) {
        if (u.chain >= 0) {
            // fused chains are cached under a key of their own
            int key = -2 - u.opIndex;
            auto it = mCache.find(key);
            if (it == mCache.end()) {
                it = mCache.emplace(key, std::make_pair(mMain, std::unique_ptr<Execution>(createCPUInstanceNorm(mMain, mChains[u.chain])))).first;
            }
            u.backend = it->second.first;
            u.exe = it->second.second.get();
            continue;
        }
        bool passThrough = !u.cmd->buffer && !decomposed.count(u.opIndex);
        if (passThrough) {
            auto it = mCache.find(u.opIndex);
            if (it != mCache.end()) {
                u.backend = it->second.first;
                u.exe = it->second.second.get();
                continue;
            }
        }
        const Op* op = u.cmd->op;
        Backend* bn = mMain;
        Execution* exe = nullptr;
        bool invalid = false;
        // Tries the main back end first, then the CPU one, skipping the second try when both are
        // the same object. An execution that reports itself invalid is deleted and remembered,
        // which turns the final failure into OUT_OF_MEMORY instead of NOT_SUPPORT.
        for (int attempt = 0; attempt < 2 && !exe; ++attempt) {
            bn = attempt == 0 ? mMain : mCpu;
            if (attempt == 1 && mCpu == mMain) break;
            exe = bn->onCreate(u.cmd->inputs, u.cmd->outputs, op);
            if (exe && !exe->valid()) {
                delete exe;
                exe = nullptr;
                invalid = true;
            }
        }
        if (!exe) {
            if (invalid) {
                printf("Pipeline: execution invalid (OOM) for op type: %d\n", (int)op->type());
                mError = "cannot allocate the execution of " + opLabel(u.cmd->name, op->type());
                return OUT_OF_MEMORY;
            }
            printf("Create execution error : %d\n", (int)op->type());
            return fail(NOT_SUPPORT, opLabel(u.cmd->name, op->type()) + " (" + std::to_string((int)op->type()) +
                                         ") is not supported by the session's back ends");
        }
        u.backend = bn;
        // Ownership follows the cache decision: cached executions belong to mCache, others to the
        // unit's ownExe, and u.exe only borrows in both cases.
        if (passThrough) {
            mCache[u.opIndex] = std::make_pair(bn, std::unique_ptr<Execution>(exe));
            u.exe = exe;
        } else {
            u.ownExe.reset(exe);
            u.exe = exe;
        }
    }
    return NO_ERROR;
}

// A Reshape on the CPU whose memory layout does not change shares its input's memory.
static bool canAlias(const Command& c, const Backend* bn) {
    if (bn->type() != MNN_FORWARD_CPU || c.op->type() != OpType_Reshape) return false;
    if (c.inputs.empty() || c.outputs.size() != 1) return false;
    auto in = c.inputs[0], out = c.outputs[0];
    auto fi = TensorUtils::getDescribe(in)->dimensionFormat, fo = TensorUtils::getDescribe(out)->dimensionFormat;
    if (fi != fo) return false;
    // Any format other than NC4HW4 needs only equal formats on both sides.
    if (fi != MNN_DATA_FORMAT_NC4HW4) return true;
    // In NC4HW4 the first two dimensions must match: 1x8x4x4 to 1x8x16 aliases, but 1x8x4x4 to
    // 1x16x2x4 does not.
    return in->dimensions() >= 2 && out->dimensions() >= 2 && in->length(0) == out->length(0) &&
           in->length(1) == out->length(1);
}

// Lays out memory for all units in order. Pinned tensors, the session's inputs and outputs, are
// never aliased, placed or released. Each tensor's storage is resolved through root and held from
// its first producer to its last reader, while mirrors give their memory back right after the
// unit's resize.
ErrorCode Pipeline::allocate(size_t* planned) {
    std::set<const Tensor*> pinned(mPinned.begin(), mPinned.end());
    // Storage roots: an aliasing Reshape's output lives in its input's memory.
    std::unordered_map<const Tensor*, Tensor*> root;
    auto rootOf = [&](Tensor* t) {
        auto it = root.find(t);
        return it == root.end() ? t : it->second;
    };
    for (auto& u : mUnits) {
        u.alias = canAlias(*u.cmd, u.backend) && !pinned.count(u.cmd->outputs[0]) &&
                  !isVirtual(u.cmd->inputs[0]);
        // A unit's input is already resolved when its output is mapped, so chains collapse: A
        // reshaped to B reshaped to C maps both B and C to A.
        if (u.alias) root[u.cmd->outputs[0]] = rootOf(u.cmd->inputs[0]);
    }
    // Concat on the CPU of packed batch-1 tensors at channel offsets that are
    // multiples of four: each input is produced directly inside the output.
    std::unordered_map<const Tensor*, size_t> placed;
    {
        std::set<const Tensor*> aliasInputs;
        for (auto& u : mUnits) {
            if (u.alias) aliasInputs.insert(u.cmd->inputs[0]);
        }
        std::unordered_map<const Tensor*, int> producer;
        for (int i = 0; i < (int)mUnits.size(); ++i) {
            for (auto t : mUnits[i].cmd->outputs) producer[t] = i;
        }
        for (int i = 0; i < (int)mUnits.size(); ++i) {
            auto& u = mUnits[i];
            if (u.cmd->op->type() != OpType_Concat || u.backend->type() != MNN_FORWARD_CPU || u.cmd->outputs.size() != 1) continue;
            auto out = u.cmd->outputs[0];
            auto axisParam = u.cmd->op->main_as_Axis();
            int n = out->dimensions();
            int axis = axisParam ? axisParam->axis() : 0;
            if (axis < 0) axis += n;
            // Only packed batch-1 outputs of rank three or more, concatenated on the channel axis,
            // qualify; an output whose own storage is already redirected is left alone.
            if (!TensorUtils::isPacked(out) || n < 3 || axis != 1 || out->length(0) != 1 || root.count(out)) continue;
            size_t area = 1;
            for (int d = 2; d < n; ++d) area *= (size_t)out->length(d);
            bool ok = true;
            int channel = 0;
            std::set<const Tensor*> seen;
            std::vector<std::pair<Tensor*, size_t>> plan;
            for (auto t : u.cmd->inputs) {
                auto p = producer.find(t);
                // Each input must start at a channel multiple of four and appear once. It must be
                // produced by an earlier non-aliasing unit on the same back end and have the
                // output's type. It must be packed, and must not already be redirected, an alias
                // input, placed, pinned or virtual.
                ok = ok && channel % 4 == 0 && !seen.count(t) && !pinned.count(t) && !isVirtual(t) && !root.count(t) &&
                     !aliasInputs.count(t) && !placed.count(t) && TensorUtils::isPacked(t) && p != producer.end() &&
                     p->second < i && mUnits[p->second].backend == u.backend && !mUnits[p->second].alias &&
                     t->getType() == out->getType();
                if (!ok) break;
                seen.insert(t);
                // Byte offset of the input's channel block: with area 16 and float data, inputs of
                // 8 and 4 channels land at 0 and at (8/4)*16*4*4 = 512.
                plan.emplace_back(t, (size_t)(channel / 4) * area * 4 * t->getType().bytes());
                channel += t->length(1);
            }
            if (!ok) continue;
            // All or nothing: a concatenation with any unsuitable input places none of them.
            for (auto& pl : plan) {
                root[pl.first] = out;
                placed[pl.first] = pl.second;
            }
        }
    }
    // Last unit touching each storage root; a root that is never read keeps its producer's index
    // and is released right after that unit.
    std::unordered_map<const Tensor*, int> lastUse;
    for (int i = 0; i < (int)mUnits.size(); ++i) {
        for (auto t : mUnits[i].cmd->inputs) lastUse[rootOf(t)] = i;
        for (auto t : mUnits[i].cmd->outputs) {
            auto r = rootOf(t);
            if (!lastUse.count(r)) lastUse[r] = i;
        }
    }
    // A plan keeps its own ledger of the tensors it would hold and replays the
    // choices of each back end's pool on chunk sizes alone: *planned grows by
    // every chunk of host memory a pool would have to make.
    std::vector<std::pair<Tensor*, Backend*>> planHeld;
    auto& holding = planned ? planHeld : mHeld;
    std::map<const Backend*, std::multimap<size_t, const Tensor*>> planFree;
    std::map<const Tensor*, std::pair<size_t, const Backend*>> planGranted;
    // Acquires for real, or in a plan mimics the pool: a request takes the free chunk poolBestFit
    // picks at that chunk's size, otherwise adds a new chunk to *planned. For example, after a
    // 100-byte chunk is given back, an 80-byte request matched to it is granted 100 and *planned
    // stays the same. Zero bytes need nothing.
    auto take = [&](const Tensor* t, Backend* bn) {
        if (!planned) return bn->onAcquireBuffer(t, Backend::DYNAMIC);
        if (!TensorUtils::fitsIndexing(const_cast<Tensor*>(t))) return false;
        size_t size = bn->onPlanBytes(t);
        if (size == 0) return true;
        auto& free = planFree[bn];
        auto it = poolBestFit(free, size);
        if (it != free.end()) {
            size = it->first;
            free.erase(it);
        } else {
            *planned += size;
        }
        planGranted[t] = std::make_pair(size, bn);
        return true;
    };
    // In a plan, a returned chunk goes back to its back end's free list under its granted size;
    // tensors that were granted nothing are ignored.
    auto give = [&](const Tensor* t, Backend* bn) {
        if (!planned) {
            bn->onReleaseBuffer(t, Backend::DYNAMIC);
            return;
        }
        auto it = planGranted.find(t);
        if (it == planGranted.end()) return;
        planFree[it->second.second].emplace(it->second.first, t);
        planGranted.erase(it);
    };
    // Only acquire records a tensor in holding; mirrors go through take alone because they are
    // given back within the same unit.
    auto acquire = [&](Tensor* t, Backend* bn) {
        if (!take(t, bn)) return false;
        holding.emplace_back(t, bn);
        return true;
    };
    auto held = [&](const Tensor* t) {
        for (auto& h : holding) {
            if (h.first == t) return true;
        }
        return false;
    };
    auto release = [&](Tensor* t) {
        for (size_t k = 0; k < holding.size(); ++k) {
            if (holding[k].first == t) {
                give(t, holding[k].second);
                holding.erase(holding.begin() + k);
                return;
            }
        }
    };
    // Session inputs live on the session's back end.
    for (auto t : mPinned) {
        auto des = TensorUtils::getDescribe(t);
        // Virtual tensors and pinned outputs are skipped here; outputs are acquired by the unit
        // that produces them.
        if (isVirtual(t) || des->usage != Tensor::InsideDescribe::INPUT) continue;
        if (!acquire(t, mMain)) {
            printf("Pipeline: _allocTensor failed for input of op type: %d\n", (int)OpType_Input);
            mError = "cannot allocate a session input";
            return OUT_OF_MEMORY;
        }
    }
    for (int i = 0; i < (int)mUnits.size(); ++i) {
        auto& u = mUnits[i];
        const int opType = (int)u.cmd->op->type();
        u.inputs = u.cmd->inputs;
        u.copies.clear();
        u.mirrors.clear();
        // Each input read from a back end other than the unit's is replaced in u.inputs by a
        // mirror on the unit's back end, and the pair is kept in copies for execute.
        for (auto& t : u.inputs) {
            if (isVirtual(t)) continue;
            auto owner = TensorUtils::getDescribe(t)->backend;
            if (planned) {
                // no memory is bound in a plan; a copy is needed when the producer's back end differs
                owner = nullptr;
                // The owner is the back end that holds the input's storage root in the plan's
                // ledger.
                for (auto& h : holding) {
                    if (h.first == rootOf(t)) owner = h.second;
                }
            } else if (!owner || !t->buffer().host) {
                if (owner && owner->type() != MNN_FORWARD_CPU) {
                    // device memory carries no host pointer
                } else if (!owner) {
                    return fail(INVALID_VALUE, "tensor read by " + u.cmd->name + " has no memory");
                }
            }
            if (owner == u.backend) continue;
            std::shared_ptr<Tensor> mirror(new Tensor(t->dimensions()));
            TensorUtils::copyShape(t, mirror.get(), true);
            mirror->buffer().type = t->getType();
            if (!take(mirror.get(), u.backend)) {
                printf("Pipeline: _allocTensor failed for input of op type: %d\n", opType);
                mError = "cannot allocate an input copy for operator " + u.cmd->name + " of type " + u.typeName;
                return OUT_OF_MEMORY;
            }
            u.copies.emplace_back(t, mirror.get());
            u.mirrors.push_back(mirror);
            t = mirror.get();
        }
        for (auto t : u.cmd->outputs) {
            // In a plan, an aliasing Reshape needs no memory of its own.
            if (u.alias && planned) continue;
            if (u.alias) {
                auto src = u.inputs[0];
                // The output shares the host memory of the unit's first input; releaseAll unbinds
                // it again.
                t->buffer().host = src->buffer().host;
                TensorUtils::getDescribe(t)->backend = u.backend;
                TensorUtils::getDescribe(t)->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
                continue;
            }
            auto r = rootOf(t);
            Tensor* target = r != t ? r : t;
            // A storage root may already be held: a concatenation output acquired through the
            // first input placed inside it is not acquired again.
            if (!held(target) && !acquire(target, u.backend)) {
                printf("Pipeline: _allocTensor failed for output of op type: %d\n", opType);
                mError = "cannot allocate the output of operator " + u.cmd->name + " of type " + u.typeName;
                return OUT_OF_MEMORY;
            }
            if (r != t && !planned) {
                // placed inside a concatenation's output
                t->buffer().host = r->buffer().host + placed[t];
                TensorUtils::getDescribe(t)->backend = u.backend;
                TensorUtils::getDescribe(t)->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
                mPlaced.push_back(t);
            }
        }
        ErrorCode code = NO_ERROR;
        try {
            // A plan never resizes executions; a std::bad_alloc thrown by a resize becomes
            // OUT_OF_MEMORY.
            if (!planned) code = u.exe->onResize(u.inputs, u.cmd->outputs);
        } catch (const std::bad_alloc&) {
            code = OUT_OF_MEMORY;
        }
        if (code != NO_ERROR)
            return fail(code, "resize of operator " + u.cmd->name + " of type " + u.typeName + " failed with code " +
                                  std::to_string((int)code));
        // Mirror memory returns to the pool once the unit is resized, so units later in the order
        // can reuse it.
        for (auto& m : u.mirrors) give(m.get(), u.backend);
        std::set<Tensor*> done;
        // Each root is released once, at its last reader, even when it feeds the unit twice;
        // pinned roots stay held.
        for (auto t : u.cmd->inputs) {
            auto r = rootOf(t);
            if (isVirtual(r) || pinned.count(r) || done.count(r) || lastUse[r] != i) continue;
            done.insert(r);
            release(r);
        }
        for (auto t : u.cmd->outputs) {
            auto r = rootOf(t);
            // Outputs that nothing reads are released at once. An aliasing output is skipped
            // because its memory belongs to the input's root.
            if (!pinned.count(r) && lastUse[r] == i && !done.count(r) && !u.alias) release(r);
        }
    }
    return NO_ERROR;
}

// Every onResizeBegin is matched by onResizeEnd, even when a step fails, and main and CPU are
// bracketed once when they are the same back end. A failing end turns an otherwise successful
// resize into OUT_OF_MEMORY.
ErrorCode Pipeline::resize() {
    releaseAll();
    mError.clear();
    mMain->onResizeBegin();
    if (mCpu != mMain) mCpu->onResizeBegin();
    ErrorCode code = computeShapes();
    if (code == NO_ERROR) code = buildCommands();
    if (code == NO_ERROR) code = createExecutions();
    if (code == NO_ERROR) code = allocate();
    ErrorCode endMain = mMain->onResizeEnd();
    ErrorCode endCpu = mCpu != mMain ? mCpu->onResizeEnd() : NO_ERROR;
    if (code == NO_ERROR && (endMain != NO_ERROR || endCpu != NO_ERROR)) {
        code = OUT_OF_MEMORY;
        mError = "the back end cannot allocate the session's memory";
    }
    return code;
}

// Unlike resize, this does not call the back ends' onResizeBegin and onResizeEnd.
ErrorCode Pipeline::plan(size_t* bytes) {
    releaseAll();
    mError.clear();
    *bytes = 0;
    ErrorCode code = computeShapes();
    if (code == NO_ERROR) code = buildCommands();
    if (code == NO_ERROR) code = createExecutions();
    if (code == NO_ERROR) code = allocate(bytes);
    return code;
}

// Runs the units in order, each unit's cross-back-end copies first. A before callback returning
// false skips only that unit, while an after callback returning false stops with CALL_BACK_STOP. A
// failed copy or execution also stops the loop, and onExecuteEnd always runs.
ErrorCode Pipeline::execute(const TensorCallBackWithInfo* before, const TensorCallBackWithInfo* after) {
    mMain->onExecuteBegin();
    if (mCpu != mMain) mCpu->onExecuteBegin();
    ErrorCode code = NO_ERROR;
    for (auto& u : mUnits) {
        for (auto& c : u.copies) {
            auto srcBn = TensorUtils::getDescribe(c.first)->backend;
            // The device side of a host/device pair does the copy.
            Backend* copier = (srcBn && srcBn->type() != MNN_FORWARD_CPU) ? srcBn : u.backend;
            if (!copier->onCopyBuffer(c.first, c.second)) {
                fprintf(stderr, "MNN: copy of an input of operator %s of type %s failed\n", u.cmd->name.c_str(),
                        u.typeName.c_str());
                code = INVALID_VALUE;
                break;
            }
        }
        if (code != NO_ERROR) break;
        // Profiling information carries the unit's command name, type name, share of flops and
        // back-end type.
        OperatorInfoImpl info(u.cmd->name, u.typeName, u.flops, u.backend->type());
        if (before && !(*before)(u.inputs, &info)) continue;
        try {
            code = u.exe->onExecute(u.inputs, u.cmd->outputs);
        } catch (const std::bad_alloc&) {
            code = OUT_OF_MEMORY;
        }
        if (code != NO_ERROR) break;
        if (after && !(*after)(u.cmd->outputs, &info)) {
            code = CALL_BACK_STOP;
            break;
        }
    }
    mMain->onExecuteEnd();
    if (mCpu != mMain) mCpu->onExecuteEnd();
    return code;
}

} // namespace MNN
