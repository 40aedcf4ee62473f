// Model store: cache lookup and download of weight files.
//
// A missing file is fetched with the curl program, first gzip-compressed
// (unpacked in memory with the system's codec), then plain. Every download
// and every unpacked file goes to a temporary file in the cache directory and
// is renamed into place only when complete, so an interrupted fetch never
// leaves a truncated file that a later call would take for a cached one.
// A transfer that stalls or drips is abandoned, sizes are bounded by the largest
// model file (a download is cut off there as it arrives), the caller's check
// keeps files that are no model out of the cache, and a cached file that it
// refuses is removed and fetched again.
#include "weights.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tuvaro_zlib.h"
#include "velk_log.h"

#ifndef CORVALE_WEIGHTS_ORIGIN
#define CORVALE_WEIGHTS_ORIGIN "https://weights.invalid"
#endif

// Download limits; the store's tests build it with smaller ones.
#ifndef CORVALE_STORE_STALL_SECONDS
#define CORVALE_STORE_STALL_SECONDS 30
#endif
#ifndef CORVALE_STORE_RATE_SECONDS
#define CORVALE_STORE_RATE_SECONDS 60
#endif
#ifndef CORVALE_STORE_MAX_MODEL_BYTES
#define CORVALE_STORE_MAX_MODEL_BYTES 2147483647
#endif

namespace velk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds for the connection, and for a transfer below kMinBytesPerSecond
// before it is abandoned.
constexpr int kStallSeconds = CORVALE_STORE_STALL_SECONDS;
constexpr int kMinBytesPerSecond = 1024;
// Once kRateSeconds have passed since a transfer began, it is abandoned
// whenever its average rate is below kMinAverageBytesPerSecond: a server that
// drips faster than the stall floor would otherwise hold the call for days.
constexpr int kRateSeconds = CORVALE_STORE_RATE_SECONDS;
constexpr double kMinAverageBytesPerSecond = 64 * 1024;
// A model file is a FlatBuffer, which cannot exceed 2 GiB; its gzip file may
// be slightly larger than the model when the content does not compress.
constexpr uintmax_t kMaxModelBytes = CORVALE_STORE_MAX_MODEL_BYTES;
constexpr uintmax_t kMaxPackedBytes = kMaxModelBytes + kMaxModelBytes / 64 + 4096;

// The text in POSIX shell single quotes.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += "'";
    return q;
}

// Percent-encodes every byte outside the URL's unreserved characters, so a
// name cannot add query keys, a fragment or curl glob ranges.
std::string url_encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return fs::status_known(st) && st.type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A sibling of path that only this process writes.
fs::path temp_beside(const fs::path& path) {
    return path.string() + "." + std::to_string(static_cast<long>(getpid())) + ".part";
}

// Moves part to path; part never stays.
bool settle(const fs::path& part, const fs::path& path) {
    std::error_code ec;
    fs::rename(part, path, ec);
    if (!ec) return true;
    remove_quietly(part);
    return false;
}

// Removes part when check (if given) refuses it.
bool refused(const fs::path& part, ModelFileCheck check) {
    if (check == nullptr || check(part.string())) return false;
    remove_quietly(part);
    return true;
}

// How receive ended: the whole download, curl or a write failed, more than
// the limit, or abandoned as too slow.
enum class Received { done, failed, too_large, too_slow };

// Runs cmd, which writes the download to its standard output, and copies
// that to part, keeping at most max_bytes + 1 bytes: a server that sends no
// length cannot fill the disk. part may hold a partial file unless the
// result is done.
Received receive(const std::string& cmd, const fs::path& part, uintmax_t max_bytes) {
    std::FILE* out = std::fopen(part.c_str(), "wb");
    if (out == nullptr) return Received::failed;
    const Clock::time_point start = Clock::now();
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        std::fclose(out);
        return Received::failed;
    }
    Received why = Received::done;
    uintmax_t size = 0;
    std::vector<char> chunk(64 * 1024);
    const int fd = fileno(pipe);
    while (why == Received::done) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds >= kRateSeconds && static_cast<double>(size) < kMinAverageBytesPerSecond * seconds) {
            why = Received::too_slow;
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, 1000);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        const ssize_t got = n < 0 ? -1 : read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        if (got < 0) {
            why = Received::failed;
            break;
        }
        const size_t keep = static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(got), max_bytes + 1 - size));
        if (std::fwrite(chunk.data(), 1, keep, out) != keep) why = Received::failed;
        size += keep;
        if (size > max_bytes) why = Received::too_large;
    }
    if (std::fclose(out) != 0 && why == Received::done) why = Received::failed;
    // Closing the pipe early ends curl with a write error.
    const int status = pclose(pipe);
    if (why == Received::done && status != 0) why = Received::failed;
    return why;
}

// Runs curl; the file lands at path only when curl succeeded, the file holds
// at most max_bytes and check (if given) accepts it.
bool fetch(const std::string& url, const fs::path& path, const char* flag, uintmax_t max_bytes,
           ModelFileCheck check) {
    const fs::path part = temp_beside(path);
    const std::string limits = " --connect-timeout " + std::to_string(kStallSeconds) + " --speed-limit " +
                               std::to_string(kMinBytesPerSecond) + " --speed-time " +
                               std::to_string(kStallSeconds) + " --max-filesize " + std::to_string(max_bytes);
    const std::string cmd = std::string("curl -fL --globoff") + limits + " " + flag + " " + quote(url);
    const Received why = receive(cmd, part, max_bytes);
    if (why != Received::done) {
        if (why == Received::too_large)
            log_tag("weights", "refused %s: more than %ju bytes", url.c_str(), max_bytes);
        else if (why == Received::too_slow)
            log_tag("weights", "abandoned %s: less than %.0f bytes/s on average", url.c_str(),
                    kMinAverageBytesPerSecond);
        remove_quietly(part);
        return false;
    }
    if (refused(part, check)) {
        log_tag("weights", "not a model file: %s", url.c_str());
        return false;
    }
    return settle(part, path);
}

// Unpacks gz into target (through a temporary file) when check accepts the
// result; returns the two sizes.
std::pair<size_t, size_t> unpack(const fs::path& gz, const fs::path& target, const std::string& gz_url,
                                 ModelFileCheck check) {
    std::ifstream in(gz, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("failed to open " + gz.string());
    const std::streamoff length = in.tellg();
    if (length < 0) throw std::runtime_error("failed to read " + gz.string());
    in.seekg(0);
    std::vector<unsigned char> packed(static_cast<size_t>(length));
    if (!in.read(reinterpret_cast<char*>(packed.data()), length)) throw std::runtime_error("failed to read " + gz.string());
    in.close();

    const std::vector<uint8_t> bytes = brevio::detail::inflate(packed.data(), packed.size(), kMaxModelBytes);

    const fs::path part = temp_beside(target);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("failed to open " + part.string() + " for writing");
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            remove_quietly(part);
            throw std::runtime_error("failed to write " + target.string());
        }
    }
    if (refused(part, check)) throw std::runtime_error("not a model file: " + gz_url);
    if (!settle(part, target)) throw std::runtime_error("failed to write " + target.string());
    return {packed.size(), bytes.size()};
}

}  // namespace

const char* variant_str(WeightVariant variant) {
    switch (variant) {
        case WeightVariant::coreml: return "coreml";
        case WeightVariant::mnn_n3d: return "mnn_n3d";
        default: return "dynshape";
    }
}

std::string default_cache_dir() {
    const char* dir = std::getenv("CORVALE_CACHE_DIR");
    if (dir != nullptr && dir[0] != '\0') return dir;
    const char* home = std::getenv("HOME");
    const std::string base = (home != nullptr && home[0] != '\0') ? home : ".";
    return base + "/.cache/corvale/models";
}

std::string default_weights_url(WeightVariant variant) {
    const char* url = std::getenv("CORVALE_WEIGHTS_BASE_URL");
    if (url != nullptr && url[0] != '\0') return url;
    return std::string(CORVALE_WEIGHTS_ORIGIN) + "/io/stat.cgi?action=get&db=velk_v03&doc=" + variant_str(variant) +
           "&file=";
}

std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant, ModelFileCheck check) {
    if (spec.empty()) throw std::runtime_error("empty model spec");
    if (entry_exists(spec)) {
        // The user's entry, used as it is when it can be read as a file: a
        // named pipe would block the reader for ever.
        std::error_code ec;
        if (!fs::is_regular_file(spec, ec)) throw std::runtime_error("model is not a regular file: " + spec);
        return spec;
    }

    fs::path dir = default_cache_dir();
    if (variant != WeightVariant::dynshape) dir /= variant_str(variant);
    const std::string name = fs::path(spec).filename().string();
    const fs::path target = dir / name;
    if (entry_exists(target)) {
        if (!refused(target, check)) {
            log_tag("weights", "cached: %s", target.c_str());
            return target.string();
        }
        // Left by an older version or cut short: fetched again as if missing.
        log_tag("weights", "removed %s: not a model file", target.c_str());
    }
    std::error_code ec;
    fs::create_directories(dir, ec);

    const std::string base = default_weights_url(variant);
    const char* flag = verbose ? "-#" : "-s";

    const std::string gz_url = base + url_encode(name + ".gz");
    const fs::path gz_path = dir / (name + ".gz");
    log_tag("weights", "fetching %s", gz_url.c_str());
    if (fetch(gz_url, gz_path, flag, kMaxPackedBytes, nullptr)) {
        try {
            const std::pair<size_t, size_t> sizes = unpack(gz_path, target, gz_url, check);
            log_tag("weights", "decompressed %s (%zu -> %zu bytes)", name.c_str(), sizes.first, sizes.second);
            remove_quietly(gz_path);
            return target.string();
        } catch (const std::exception& e) {
            log_tag("weights", "gzip decode failed: %s", e.what());
            remove_quietly(gz_path);
        }
    }

    const std::string url = base + url_encode(name);
    log_tag("weights", "fetching %s -> %s", url.c_str(), target.c_str());
    if (fetch(url, target, flag, kMaxModelBytes, check)) return target.string();

    throw std::runtime_error("could not find or fetch model: " + spec + "\n  looked in: " + dir.string() +
                             "\n  tried URL: " + gz_url + "\n  also tried: " + url +
                             "\nensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace velk
