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
#include <fstream>
#include <memory>
#include <vector>

namespace MNN {

struct Content {
    std::vector<uint8_t> buffer;
    const Net* net = nullptr;
    std::string bizCode, uuid;
    std::string cacheFile;
    std::vector<uint8_t> cacheLoaded;
    bool cacheValid = false;
    Interpreter::SessionMode backendMode = Interpreter::Session_Backend_Auto;
    // Session_Resize_Check: resizes plan their memory only.
    bool resizeCheck = false;
    std::vector<std::unique_ptr<Session>> sessions;
};

OperatorInfo::OperatorInfo() : mContent(new Info) {}
OperatorInfo::~OperatorInfo() { delete mContent; }
const std::string& OperatorInfo::name() const { return mContent->name; }
const std::string& OperatorInfo::type() const { return mContent->type; }
float OperatorInfo::flops() const { return mContent->flops; }
MNNForwardType OperatorInfo::backendType() const { return mContent->backend; }

static Content* fromBuffer(std::vector<uint8_t>&& data, const char* label) {
    std::string reason = validateModel(data.data(), data.size());
    if (!reason.empty()) {
        fprintf(stderr, "MNN: cannot load model %s: %s\n", label, reason.c_str());
        return nullptr;
    }
    auto content = new Content;
    content->buffer = std::move(data);
    content->net = GetNet(content->buffer.data());
    if (content->net->bizCode()) content->bizCode = content->net->bizCode()->str();
    if (content->net->mnn_uuid()) content->uuid = content->net->mnn_uuid()->str();
    return content;
}

Interpreter* Interpreter::createFromFile(const char* file) {
    if (!file) {
        fprintf(stderr, "MNN: cannot load model: no file name\n");
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) {
        fprintf(stderr, "MNN: cannot load model %s: %s\n", file, strerror(errno));
        return nullptr;
    }
    std::streamoff size = in.tellg();
    if (size < 0) {
        fprintf(stderr, "MNN: cannot load model %s: cannot determine the file size\n", file);
        return nullptr;
    }
    std::vector<uint8_t> data;
    try {
        data.resize((size_t)size);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "MNN: cannot load model %s: out of memory\n", file);
        return nullptr;
    }
    in.seekg(0);
    if (size > 0 && !in.read((char*)data.data(), size)) {
        fprintf(stderr, "MNN: cannot load model %s: read error\n", file);
        return nullptr;
    }
    auto content = fromBuffer(std::move(data), file);
    return content ? new Interpreter(content) : nullptr;
}

bool Interpreter::isModelFile(const char* file) {
    if (!file) {
        fprintf(stderr, "MNN: cannot load model: no file name\n");
        return false;
    }
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "MNN: cannot load model %s: %s\n", file, strerror(errno));
        return false;
    }
    struct stat st;
    void* map = MAP_FAILED;
    std::string reason;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (st.st_size > 0 && (map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0)) == MAP_FAILED) {
        reason = "cannot map the file";
    } else {
        // Only the structure and the sizes are read: the weights stay on disk.
        reason = validateModel(map == MAP_FAILED ? nullptr : (const uint8_t*)map, (size_t)st.st_size);
    }
    close(fd);
    if (map != MAP_FAILED) munmap(map, (size_t)st.st_size);
    if (!reason.empty()) fprintf(stderr, "MNN: cannot load model %s: %s\n", file, reason.c_str());
    return reason.empty();
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    if (!buffer) {
        fprintf(stderr, "MNN: cannot load model from buffer: null buffer\n");
        return nullptr;
    }
    std::vector<uint8_t> data((const uint8_t*)buffer, (const uint8_t*)buffer + size);
    auto content = fromBuffer(std::move(data), "(buffer)");
    return content ? new Interpreter(content) : nullptr;
}

void Interpreter::destroy(Interpreter* net) { delete net; }

Interpreter::Interpreter(Content* net) : mNet(net) {}

Interpreter::~Interpreter() {
    if (mNet) {
        mNet->sessions.clear();
        delete mNet;
    }
}

void Interpreter::setSessionMode(SessionMode mode) {
    if (mode == Session_Backend_Fix || mode == Session_Backend_Auto) mNet->backendMode = mode;
    if (mode == Session_Resize_Check || mode == Session_Resize_Fix) mNet->resizeCheck = mode == Session_Resize_Check;
}

void Interpreter::setCacheFile(const char* cacheFile, size_t keySize) {
    (void)keySize;
    if (!cacheFile) return;
    mNet->cacheFile = cacheFile;
    mNet->cacheLoaded.clear();
    mNet->cacheValid = false;
}

ErrorCode Interpreter::updateCacheFile(Session* session, int flag) {
    (void)flag;
    if (!session || mNet->cacheFile.empty()) return NO_ERROR;
    auto cache = session->mainRuntime()->onGetCache();
    const uint8_t* p = (const uint8_t*)cache.first;
    bool same = mNet->cacheValid && cache.second == mNet->cacheLoaded.size() &&
                (cache.second == 0 || memcmp(p, mNet->cacheLoaded.data(), cache.second) == 0);
    if (same) return NO_ERROR;
    if (!writeTuningCache(mNet->cacheFile, session->forwardType(), p, cache.second)) return INVALID_VALUE;
    mNet->cacheLoaded.assign(p, p + cache.second);
    mNet->cacheValid = true;
    return NO_ERROR;
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    Session* s = Session::create(mNet->net, config, mNet->resizeCheck);
    if (!s) return nullptr;
    mNet->sessions.emplace_back(s);
    if (!mNet->cacheFile.empty()) {
        std::vector<uint8_t> payload;
        if (readTuningCache(mNet->cacheFile, s->forwardType(), payload)) {
            s->mainRuntime()->onSetCache(payload.data(), payload.size());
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
    if (!tensor || dims.size() > 8) return;
    if (tensor->shape() == dims) return;
    TensorUtils::setShape(tensor, dims);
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
        case BACKENDS: ((int*)ptr)[0] = (int)session->forwardType(); return true;
        case MEMORY: {
            auto cpu = dynamic_cast<CPURuntime*>(session->mainRuntime());
            const size_t bytes = session->planned() ? session->plannedBytes()
                                                    : cpu ? cpu->bufferPool()->totalBytes() : 0;
            *(float*)ptr = (float)bytes / 1024.0f / 1024.0f;
            return true;
        }
        default: return false;
    }
}

const char* Interpreter::bizCode() const { return mNet->bizCode.c_str(); }
const char* Interpreter::uuid() const { return mNet->uuid.c_str(); }
const char* Interpreter::getModelVersion() const { return MNN_VERSION; }

} // namespace MNN
