// Interpreter: owns the model buffer, its sessions and the tuning-cache file.
#include <MNN/Interpreter.hpp>
#include "backend/cpu/BufferPool.hpp"
#include "backend/cpu/CPUBackend.hpp"
#include "core/ModelReader.hpp"
#include "core/OperatorInfoImpl.hpp"
#include "core/Session.hpp"
#include "core/TensorUtils.hpp"
#include "core/TuningCache.hpp"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace MNN {

// Per-model state shared by an Interpreter and its sessions: net points into buffer, so buffer
// must not be reallocated while net is used. cacheLoaded holds the tuning-cache bytes last read or
// written, and cacheValid says whether it may be compared against a runtime's cache.
struct Content {
    std::vector<uint8_t> buffer;
    const Net* net = nullptr;
    std::string bizCode, uuid;
    std::string cacheFile;
    std::vector<uint8_t> cacheLoaded;
    bool cacheValid = false;
    // Set by each createSession when the cache file was reported damaged or the runtime refused
    // its contents.
    bool cacheDamaged = false;
    Interpreter::SessionMode backendMode = Interpreter::Session_Backend_Auto;
    // Session_Resize_Check: resizes plan their memory only.
    bool resizeCheck = false;
    // Sessions are owned here and destroyed with the interpreter or by releaseSession.
    std::vector<std::unique_ptr<Session>> sessions;
};

// Each OperatorInfo owns its Info and frees it in the destructor.
OperatorInfo::OperatorInfo() : mContent(new Info) {}
OperatorInfo::~OperatorInfo() { delete mContent; }
const std::string& OperatorInfo::name() const { return mContent->name; }
const std::string& OperatorInfo::type() const { return mContent->type; }
float OperatorInfo::flops() const { return mContent->flops; }
MNNForwardType OperatorInfo::backendType() const { return mContent->backend; }

static Content* fromBuffer(std::vector<uint8_t>&& data, const char* label, std::string* why = nullptr) {
    // The model is checked before any Content exists, so a refused buffer leaves nothing to free
    // and why receives the same reason that is printed.
    std::string reason = validateModel(data.data(), data.size());
    if (!reason.empty()) {
        fprintf(stderr, "MNN: cannot load model %s: %s\n", label, reason.c_str());
        if (why) *why = reason;
        return nullptr;
    }
    auto content = new Content;
    content->buffer = std::move(data);
    content->net = GetNet(content->buffer.data());
    // Biz code and uuid are optional in the model; when absent the strings stay empty.
    if (content->net->bizCode()) content->bizCode = content->net->bizCode()->str();
    if (content->net->mnn_uuid()) content->uuid = content->net->mnn_uuid()->str();
    return content;
}

// Opens file for reading when it is a regular file (after symbolic links);
// anything else is refused before it is opened, as a named pipe or a device
// could block the open or the reads. Returns the descriptor and its size, or
// -1 with the reason.
static int openRegular(const char* file, size_t& size, std::string& reason) {
    struct stat st;
    if (stat(file, &st) != 0) {
        reason = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return -1;
    }
    // Non-blocking in case the entry was replaced since.
    const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = strerror(errno);
        return -1;
    }
    // The descriptor is checked again because the path may point to another entry than the one
    // examined by stat.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        reason = "not a regular file";
        return -1;
    }
    size = (size_t)st.st_size;
    return fd;
}

Interpreter* Interpreter::createFromFile(const char* file, std::string* why) {
    if (!file) {
        fprintf(stderr, "MNN: cannot load model: no file name\n");
        if (why) *why = "no file name";
        return nullptr;
    }
    size_t size = 0;
    std::string reason;
    const int fd = openRegular(file, size, reason);
    std::vector<uint8_t> data;
    if (fd >= 0) {
        try {
            // An allocation failure becomes a reason instead of an exception, and skips the read
            // loop.
            data.resize(size);
        } catch (const std::bad_alloc&) {
            reason = "out of memory";
        }
        // Reads until size bytes arrive; an interrupted read is retried, and end of file before
        // size bytes (got == 0) counts as a read error. A zero-size file skips the loop and is
        // refused by the model check as too short.
        for (size_t done = 0; reason.empty() && done < size;) {
            const ssize_t got = read(fd, data.data() + done, size - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) reason = "read error";
            else done += (size_t)got;
        }
        close(fd);
    }
    if (!reason.empty()) {
        fprintf(stderr, "MNN: cannot load model %s: %s\n", file, reason.c_str());
        if (why) *why = reason;
        return nullptr;
    }
    auto content = fromBuffer(std::move(data), file, why);
    return content ? new Interpreter(content) : nullptr;
}

bool Interpreter::isModelFile(const char* file) {
    if (!file) {
        fprintf(stderr, "MNN: cannot load model: no file name\n");
        return false;
    }
    size_t size = 0;
    std::string reason;
    const int fd = openRegular(file, size, reason);
    if (fd >= 0) {
        // An empty file is not mapped; the null map then fails the model check as too short.
        void* map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
        close(fd);
        // The descriptor is already closed; the mapping stays readable without it.
        if (map == MAP_FAILED) {
            reason = "cannot map the file";
        } else {
            // Only the structure and the sizes are read: the weights stay on disk.
            reason = validateModel((const uint8_t*)map, size);
            if (map) munmap(map, size);
        }
    }
    if (!reason.empty()) fprintf(stderr, "MNN: cannot load model %s: %s\n", file, reason.c_str());
    return reason.empty();
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    if (!buffer) {
        fprintf(stderr, "MNN: cannot load model from buffer: null buffer\n");
        return nullptr;
    }
    // The caller's bytes are copied, so the buffer may be freed once this returns; a non-null
    // buffer of size 0 is refused by the model check.
    std::vector<uint8_t> data((const uint8_t*)buffer, (const uint8_t*)buffer + size);
    auto content = fromBuffer(std::move(data), "(buffer)");
    return content ? new Interpreter(content) : nullptr;
}

void Interpreter::destroy(Interpreter* net) { delete net; }

Interpreter::Interpreter(Content* net) : mNet(net) {}

Interpreter::~Interpreter() {
    if (mNet) {
        // Sessions are destroyed first, while the model buffer they were built from still exists.
        mNet->sessions.clear();
        delete mNet;
    }
}

void Interpreter::setSessionMode(SessionMode mode) {
    // Backend and resize modes are independent pairs; a mode outside both pairs changes nothing.
    if (mode == Session_Backend_Fix || mode == Session_Backend_Auto) mNet->backendMode = mode;
    if (mode == Session_Resize_Check || mode == Session_Resize_Fix) mNet->resizeCheck = mode == Session_Resize_Check;
}

void Interpreter::setCacheFile(const char* cacheFile, size_t keySize) {
    (void)keySize;
    if (!cacheFile) return;
    mNet->cacheFile = cacheFile;
    // The file itself is read at the next createSession; until then nothing counts as loaded or
    // damaged. A null name keeps the previous file.
    mNet->cacheLoaded.clear();
    mNet->cacheValid = false;
    mNet->cacheDamaged = false;
}

bool Interpreter::cacheFileDamaged() const { return mNet->cacheDamaged; }

ErrorCode Interpreter::updateCacheFile(Session* session, int flag) {
    (void)flag;
    if (!session || mNet->cacheFile.empty()) return NO_ERROR;
    auto cache = session->mainRuntime()->onGetCache();
    const uint8_t* p = (const uint8_t*)cache.first;
    // Writing is skipped when the runtime's cache matches what was last read or written, byte for
    // byte; a zero-length cache matches an empty record without calling memcmp.
    bool same = mNet->cacheValid && cache.second == mNet->cacheLoaded.size() &&
                (cache.second == 0 || memcmp(p, mNet->cacheLoaded.data(), cache.second) == 0);
    if (same) return NO_ERROR;
    // On a failed write the recorded cache stays as it was, so a later call tries again.
    if (!writeTuningCache(mNet->cacheFile, session->forwardType(), p, cache.second)) return INVALID_VALUE;
    mNet->cacheLoaded.assign(p, p + cache.second);
    mNet->cacheValid = true;
    return NO_ERROR;
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    Session* s = Session::create(mNet->net, config, mNet->resizeCheck);
    if (!s) return nullptr;
    // The session is owned before the cache is read, so it survives a cache problem.
    mNet->sessions.emplace_back(s);
    if (!mNet->cacheFile.empty()) {
        std::vector<uint8_t> payload;
        TuningCacheRead got = readTuningCache(mNet->cacheFile, s->forwardType(), payload);
        // A loaded but empty payload is not handed to the runtime yet still counts as loaded; a
        // payload the runtime refuses is treated as damaged.
        if (got == TuningCacheRead::loaded && !payload.empty() &&
            !s->mainRuntime()->onSetCache(payload.data(), payload.size()))
            got = TuningCacheRead::damaged;
        mNet->cacheDamaged = got == TuningCacheRead::damaged;
        if (got == TuningCacheRead::loaded) {
            mNet->cacheLoaded = payload;
            mNet->cacheValid = true;
        } else if (mNet->backendMode == Session_Backend_Fix) {
            auto cache = s->mainRuntime()->onGetCache();
            const uint8_t* p = (const uint8_t*)cache.first;
            if (writeTuningCache(mNet->cacheFile, s->forwardType(), p, cache.second)) {
                mNet->cacheLoaded.assign(p, p + cache.second);
                mNet->cacheValid = true;
            }
        }
    }
    return s;
}

Session* Interpreter::createMultiPathSession(const std::vector<ScheduleConfig>& configs) {
    if (configs.empty()) return nullptr;
    return createSession(configs[0]);
}

bool Interpreter::releaseSession(Session* session) {
    // Only sessions created by this interpreter are found; on true the pointer is destroyed and
    // must not be used again.
    for (auto it = mNet->sessions.begin(); it != mNet->sessions.end(); ++it) {
        if (it->get() == session) {
            mNet->sessions.erase(it);
            return true;
        }
    }
    return false;
}

void Interpreter::resizeSession(Session* session) {
    if (session) session->resize(mNet->resizeCheck);
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
    // More than eight extents are ignored, matching the input limit in the model check.
    if (!tensor || dims.size() > 8) return;
    // An unchanged shape marks nothing, so the next resize is not forced.
    if (tensor->shape() == dims) return;
    TensorUtils::setShape(tensor, dims);
    // Every session of this interpreter is marked, not only the one that owns the tensor.
    for (auto& s : mNet->sessions) s->markResize();
}

void Interpreter::resizeTensor(Tensor* tensor, int batch, int channel, int height, int width) {
    resizeTensor(tensor, std::vector<int>{batch, channel, height, width});
}

ErrorCode Interpreter::runSession(Session* session) const {
    if (!session) return INVALID_VALUE;
    return session->run(nullptr, nullptr);
}

ErrorCode Interpreter::runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                              const TensorCallBack& end, bool sync) const {
    (void)sync;
    // Adapts name-based callbacks to the info-based run; a missing callback returns true for every
    // operator. The lambdas hold references to before and end, which outlive the call below.
    TensorCallBackWithInfo b = [&](const std::vector<Tensor*>& t, const OperatorInfo* info) {
        return before ? before(t, info->name()) : true;
    };
    TensorCallBackWithInfo e = [&](const std::vector<Tensor*>& t, const OperatorInfo* info) {
        return end ? end(t, info->name()) : true;
    };
    return runSessionWithCallBackInfo(session, b, e, sync);
}

ErrorCode Interpreter::runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                                  const TensorCallBackWithInfo& end, bool sync) const {
    (void)sync;
    if (!session) return INVALID_VALUE;
    // Empty callbacks are passed as null pointers rather than as empty functions.
    return const_cast<Session*>(session)->run(before ? &before : nullptr, end ? &end : nullptr);
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    return session ? session->getInput(name) : nullptr;
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    return session ? session->getOutput(name) : nullptr;
}

std::map<std::string, Tensor*> Interpreter::getSessionInputAll(const Session* session) const {
    return session ? session->inputs() : std::map<std::string, Tensor*>();
}

std::map<std::string, Tensor*> Interpreter::getSessionOutputAll(const Session* session) const {
    return session ? session->outputs() : std::map<std::string, Tensor*>();
}

bool Interpreter::getSessionInfo(const Session* session, SessionInfoCode code, void* ptr) {
    if (!session || !ptr) return false;
    switch (code) {
        case RESIZE_STATUS: *(int*)ptr = session->resizeStatus(); return true;
        case THREAD_NUMBER: *(int*)ptr = session->threadNumber(); return true;
        case FLOPS: *(float*)ptr = session->flops(); return true;
        // Only the first int is written, with the main runtime's forward type.
        case BACKENDS: ((int*)ptr)[0] = (int)session->forwardType(); return true;
        case MEMORY: {
            auto cpu = dynamic_cast<CPURuntime*>(session->mainRuntime());
            // Memory is the planned total when the session was only planned, otherwise the CPU
            // buffer pool's total, and 0 for other runtimes; 3145728 bytes report as 3.0 MB.
            const size_t bytes = session->planned() ? session->plannedBytes()
                                                    : cpu ? cpu->bufferPool()->totalBytes() : 0;
            *(float*)ptr = (float)bytes / 1024.0f / 1024.0f;
            return true;
        }
        default: return false;
    }
}

std::string Interpreter::getSessionResizeError(const Session* session) const {
    return session ? session->resizeError() : std::string();
}

// These pointers stay valid only while the interpreter lives.
const char* Interpreter::bizCode() const { return mNet->bizCode.c_str(); }
const char* Interpreter::uuid() const { return mNet->uuid.c_str(); }
const char* Interpreter::getModelVersion() const { return MNN_VERSION; }

} // namespace MNN
