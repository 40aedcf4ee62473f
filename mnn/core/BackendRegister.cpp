// One-time registration of back ends, shape rules and geometry, run at the
// first createSession of the process (never from static initialisers).
#include "core/Backend.hpp"
#include "geometry/GeometryComputer.hpp"
#include "shape/SizeComputer.hpp"
#include <map>
#include <mutex>

namespace MNN {

void registerCPURuntimeCreator();
namespace OpenCL {
void registerOpenCLRuntimeCreator();
}

struct RuntimeEntry {
    const RuntimeCreator* creator;
    bool needCheck;
    int checked;  // -1 unknown, 0 failed, 1 usable
};

static std::map<MNNForwardType, RuntimeEntry>& runtimeCreators() {
    static std::map<MNNForwardType, RuntimeEntry> creators;
    return creators;
}

static std::once_flag gRegisterOnce;
static std::mutex gCheckMutex;

static void registerBackend() {
    std::call_once(gRegisterOnce, [] {
        // Order: CPU creators, shape rules, geometry (reads the geometry
        // switches), then further back ends.
        registerCPURuntimeCreator();
        SizeComputerSuite::init();
        GeometryComputer::init();
        // OpenCL creators last, then its runtime creator (handed out only
        // after a trial runtime could be created).
        OpenCL::registerOpenCLRuntimeCreator();
    });
}

bool MNNInsertExtraRuntimeCreator(MNNForwardType type, const RuntimeCreator* creator, bool needCheck) {
    auto& map = runtimeCreators();
    if (map.find(type) != map.end()) return false;
    map[type] = RuntimeEntry{creator, needCheck, -1};
    return true;
}

const RuntimeCreator* MNNGetExtraRuntimeCreator(MNNForwardType type) {
    registerBackend();
    auto& map = runtimeCreators();
    auto it = map.find(type);
    if (it == map.end()) return nullptr;
    if (!it->second.needCheck) return it->second.creator;
    std::lock_guard<std::mutex> lock(gCheckMutex);
    if (it->second.checked < 0) {
        Backend::Info info;
        info.type = type;
        info.numThread = 4;
        Runtime* trial = it->second.creator->onCreate(info);
        it->second.checked = trial ? 1 : 0;
        delete trial;
    }
    return it->second.checked ? it->second.creator : nullptr;
}

} // namespace MNN
