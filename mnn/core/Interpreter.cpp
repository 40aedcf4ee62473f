// Interpreter: placeholder until the model reader lands.
#include <MNN/Interpreter.hpp>
#include <cstdio>

namespace MNN {
Interpreter* Interpreter::createFromFile(const char* file) {
    fprintf(stderr, "MNN: cannot load %s: model reader not built yet\n", file ? file : "(null)");
    return nullptr;
}
Interpreter* Interpreter::createFromBuffer(const void*, size_t) { return nullptr; }
void Interpreter::destroy(Interpreter* net) { delete net; }
Interpreter::Interpreter(Content* net) : mNet(net) {}
Interpreter::~Interpreter() {}
void Interpreter::setSessionMode(SessionMode) {}
void Interpreter::setCacheFile(const char*, size_t) {}
ErrorCode Interpreter::updateCacheFile(Session*, int) { return NO_ERROR; }
Session* Interpreter::createSession(const ScheduleConfig&) { return nullptr; }
Session* Interpreter::createMultiPathSession(const std::vector<ScheduleConfig>&) { return nullptr; }
bool Interpreter::releaseSession(Session*) { return false; }
void Interpreter::resizeSession(Session*) {}
void Interpreter::resizeTensor(Tensor*, const std::vector<int>&) {}
void Interpreter::resizeTensor(Tensor*, int, int, int, int) {}
ErrorCode Interpreter::runSession(Session*) const { return NOT_SUPPORT; }
ErrorCode Interpreter::runSessionWithCallBack(const Session*, const TensorCallBack&, const TensorCallBack&, bool) const { return NOT_SUPPORT; }
ErrorCode Interpreter::runSessionWithCallBackInfo(const Session*, const TensorCallBackWithInfo&, const TensorCallBackWithInfo&, bool) const { return NOT_SUPPORT; }
Tensor* Interpreter::getSessionInput(const Session*, const char*) { return nullptr; }
Tensor* Interpreter::getSessionOutput(const Session*, const char*) { return nullptr; }
std::map<std::string, Tensor*> Interpreter::getSessionInputAll(const Session*) const { return {}; }
std::map<std::string, Tensor*> Interpreter::getSessionOutputAll(const Session*) const { return {}; }
bool Interpreter::getSessionInfo(const Session*, SessionInfoCode, void*) { return false; }
const char* Interpreter::bizCode() const { return ""; }
const char* Interpreter::uuid() const { return ""; }
const char* Interpreter::getModelVersion() const { return MNN_VERSION; }
} // namespace MNN
