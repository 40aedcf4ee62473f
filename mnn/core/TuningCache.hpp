// Tuning-cache file of the runtime: magic, format version, forward type,
// payload length, payload (the runtime's own tuning data), checksum.
#pragma once
#include <MNN/MNNForwardType.h>
#include <string>
#include <vector>

namespace MNN {
enum class TuningCacheRead {
    loaded,
    absent,   // no file, or one of another forward type
    damaged,  // unreadable, cut short, lengths that do not match the file, bad checksum
};
// Fills payload only when loaded; nothing is allocated before the length
// field has been checked against the file's size.
TuningCacheRead readTuningCache(const std::string& path, MNNForwardType type, std::vector<uint8_t>& payload);
// Writes through a temporary file and a rename; false on failure.
bool writeTuningCache(const std::string& path, MNNForwardType type, const void* payload, size_t size);
} // namespace MNN
