#include "core/TuningCache.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace MNN {

static const char kMagic[8] = {'M', 'N', 'N', 'T', 'U', 'N', 'E', '1'};
static const uint32_t kVersion = 1;

static uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

TuningCacheRead readTuningCache(const std::string& path, MNNForwardType type, std::vector<uint8_t>& payload) {
    payload.clear();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? TuningCacheRead::absent : TuningCacheRead::damaged;
    // A pipe or a device could block the reads.
    if (!S_ISREG(st.st_mode)) return TuningCacheRead::damaged;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return TuningCacheRead::damaged;
    char magic[8];
    uint32_t version = 0, ftype = 0, sum = 0;
    uint64_t size = 0;
    TuningCacheRead got = TuningCacheRead::damaged;
    const bool head = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && fread(magic, 1, 8, f) == 8 &&
                      memcmp(magic, kMagic, 8) == 0 && fread(&version, 4, 1, f) == 1 && version == kVersion &&
                      fread(&ftype, 4, 1, f) == 1 && fread(&size, 8, 1, f) == 1;
    // header 24 bytes, payload, checksum 4 bytes
    const uint64_t length = (uint64_t)st.st_size;
    if (head && ftype != (uint32_t)type) {
        got = TuningCacheRead::absent;
    } else if (head && length >= 28 && size == length - 28) {
        payload.resize((size_t)size);
        if ((size == 0 || fread(payload.data(), 1, (size_t)size, f) == size) && fread(&sum, 4, 1, f) == 1 &&
            sum == fnv1a(payload.data(), payload.size()) && fgetc(f) == EOF)
            got = TuningCacheRead::loaded;
    }
    fclose(f);
    if (got != TuningCacheRead::loaded) payload.clear();
    return got;
}

// The file is written under a name of this writer's own beside path
// (path.PID.N.tmp), created afresh and never reached through a link, then
// renamed over path: a link or a named pipe planted at a fixed name in the
// cache folder is never opened.
bool writeTuningCache(const std::string& path, MNNForwardType type, const void* payload, size_t size) {
    static std::atomic<unsigned> serial{0};
    const std::string tmp = path + "." + std::to_string((long)getpid()) + "." + std::to_string(serial++) + ".tmp";
    // An entry at that name was left by an ended process of the same id, or planted.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        remove(tmp.c_str());
        return false;
    }
    uint32_t ftype = (uint32_t)type, sum = fnv1a((const uint8_t*)payload, size);
    uint64_t n = size;
    bool ok = fwrite(kMagic, 1, 8, f) == 8 && fwrite(&kVersion, 4, 1, f) == 1 && fwrite(&ftype, 4, 1, f) == 1 &&
              fwrite(&n, 8, 1, f) == 1 && (size == 0 || fwrite(payload, 1, size, f) == size) && fwrite(&sum, 4, 1, f) == 1;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace MNN
