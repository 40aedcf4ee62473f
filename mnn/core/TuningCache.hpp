// Tuning-cache file of the runtime: magic, format version, forward type,
// payload length, payload (the runtime's own tuning data), checksum.
#pragma once
#include <MNN/MNNForwardType.h>
#include <string>
#include <vector>

namespace MNN {
// False when the file is missing, unreadable, damaged or of another forward type.
bool readTuningCache(const std::string& path, MNNForwardType type, std::vector<uint8_t>& payload);
// Writes through a temporary file and a rename; false on failure.
bool writeTuningCache(const std::string& path, MNNForwardType type, const void* payload, size_t size);
} // namespace MNN
