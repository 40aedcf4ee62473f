// Public interpreter API: load a model, create sessions, resize and run them.
#pragma once
#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MNN {

struct ScheduleConfig {
    // Tensors whose contents must survive a run.
    std::vector<std::string> saveTensors;
    MNNForwardType type = MNN_FORWARD_CPU;
    // CPU: thread count. GPU: mode word (MNNGpuMode).
    union {
        int numThread = 4;
        int mode;
    };

    struct Path {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        enum Mode { Op = 0, Tensor = 1 };
        Mode mode = Op;
    };
    Path path;

    // Used when the runtime lacks the type or the type's back end cannot start.
    MNNForwardType backupType = MNN_FORWARD_CPU;
    BackendConfig* backendConfig = nullptr;
};

class Session;
struct Content;
class Tensor;

class MNN_PUBLIC OperatorInfo {
    struct Info;

public:
    const std::string& name() const;
    // Operator type name, e.g. "Convolution3D".
    const std::string& type() const;
    // Floating-point operations of the operator, in millions.
    float flops() const;
    // Forward type of the back end that runs the operator.
    MNNForwardType backendType() const;

protected:
    OperatorInfo();
    ~OperatorInfo();
    Info* mContent;
};

typedef std::function<bool(const std::vector<Tensor*>&, const std::string& /*opName*/)> TensorCallBack;
typedef std::function<bool(const std::vector<Tensor*>&, const OperatorInfo*)> TensorCallBackWithInfo;
typedef std::pair<std::map<MNNForwardType, std::shared_ptr<class Runtime>>, std::shared_ptr<class Runtime>> RuntimeInfo;

class MNN_PUBLIC Interpreter {
public:
    // Null, with a one-line reason on standard error, when the file cannot be read or is invalid;
    // the reason also goes to *reason when given.
    static Interpreter* createFromFile(const char* file, std::string* reason = nullptr);
    // Whether createFromFile accepts the file (the same reason is printed when
    // not); the file is checked where it lies, without reading it into memory.
    static bool isModelFile(const char* file);
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    static void destroy(Interpreter* net);
    ~Interpreter();

    enum SessionMode {
        Session_Debug = 0,
        Session_Release = 1,
        Session_Input_Inside = 2,
        Session_Input_User = 3,
        Session_Output_Inside = 4,
        Session_Output_User = 5,
        Session_Resize_Direct = 6,
        Session_Resize_Defer = 7,
        Session_Backend_Fix = 8,
        Session_Backend_Auto = 9,
        Session_Memory_Collect = 10,
        Session_Memory_Cache = 11,
        Session_Codegen_Disable = 12,
        Session_Codegen_Enable = 13,
        // resizeSession (and createSession's first resize) only plans the
        // memory, reported by MEMORY; Session_Resize_Fix allocates again.
        Session_Resize_Check = 14,
        Session_Resize_Fix = 15,
    };
    void setSessionMode(SessionMode mode);

    // Tuning cache: remembered here, loaded into the runtime at createSession.
    void setCacheFile(const char* cacheFile, size_t keySize = 128);
    // Writes the tuning data back when it changed (flag unused).
    ErrorCode updateCacheFile(Session* session, int flag = 0);
    // Whether the last createSession found the cache file present but unusable
    // (damaged, cut short, of another format); it was then ignored, and is
    // rewritten in Session_Backend_Fix mode.
    bool cacheFileDamaged() const;

    Session* createSession(const ScheduleConfig& config);
    Session* createMultiPathSession(const std::vector<ScheduleConfig>& configs);
    bool releaseSession(Session* session);

    // Shape computation, execution creation and memory planning after resizeTensor.
    void resizeSession(Session* session);
    void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
    void resizeTensor(Tensor* tensor, int batch, int channel, int height, int width);

    ErrorCode runSession(Session* session) const;
    ErrorCode runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                     const TensorCallBack& end, bool sync = false) const;
    ErrorCode runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                         const TensorCallBackWithInfo& end, bool sync = false) const;

    // A null name selects the model's first input (output).
    Tensor* getSessionInput(const Session* session, const char* name);
    Tensor* getSessionOutput(const Session* session, const char* name);
    std::map<std::string, Tensor*> getSessionInputAll(const Session* session) const;
    std::map<std::string, Tensor*> getSessionOutputAll(const Session* session) const;

    enum SessionInfoCode {
        // float, MB: the CPU pool, or the host memory a Session_Resize_Check resize plans
        MEMORY = 0,
        // float, M flops
        FLOPS = 1,
        // int array of forward types
        BACKENDS = 2,
        // int: 0 ready, 1 allocation pending (failed), 2 resize pending
        RESIZE_STATUS = 3,
        // int
        THREAD_NUMBER = 4,
        ALL
    };
    bool getSessionInfo(const Session* session, SessionInfoCode code, void* ptr);
    // Why the last resizeSession left the session not ready (RESIZE_STATUS not
    // 0): the operator and the cause, as printed on standard error, e.g.
    // "shape computation failed for operator up3 of type ConvTranspose3D".
    // Empty when it succeeded or the shapes changed since.
    std::string getSessionResizeError(const Session* session) const;

    const char* bizCode() const;
    const char* uuid() const;
    const char* getModelVersion() const;

private:
    explicit Interpreter(Content* net);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    Content* mNet = nullptr;
};

} // namespace MNN
