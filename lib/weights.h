// Model store: turns a model name into a local weight file, from the cache or
// downloaded with curl (gzip first, then plain).
#pragma once

#include <cstdint>
#include <string>

#include "velk_types.h"

namespace velk {

// Whether a file holds a model that can be loaded.
using ModelFileCheck = bool (*)(const std::string& path);

// An existing path is returned unchanged (one that is no regular file, after
// symbolic links, is refused); otherwise the file-name part (a name without
// one is refused) is looked up in the cache directory (per variant) and
// downloaded when missing.
// A downloaded or unpacked file enters the cache only when check (if given)
// accepts it, and a cached file that check refuses is removed and fetched
// again. verbose selects curl's progress bar. A gzip file is unpacked in
// memory: it and its content take at most memory_room bytes (the room the
// caller sees), and the content is at most the largest model file; one that
// holds more is not unpacked and the plain file is fetched instead. Throws
// std::runtime_error, naming the addresses tried, why each attempt failed and
// a failure on this side by its reason.
std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant,
                               ModelFileCheck check = nullptr, std::uintmax_t memory_room = UINTMAX_MAX);

// CORVALE_CACHE_DIR when set and not empty, else $HOME/.cache/corvale/models
// ("." for an unset or empty HOME). Not created here.
std::string default_cache_dir();

// "dynshape", "coreml" or "mnn_n3d".
const char* variant_str(WeightVariant variant);

// CORVALE_WEIGHTS_BASE_URL when set and not empty, else the default server's
// query address for the variant; a download address is this plus the file name.
std::string default_weights_url(WeightVariant variant);

}  // namespace velk
