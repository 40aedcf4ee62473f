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
// refuses is removed and fetched again. curl is run directly (no shell) as a
// child whose output comes through a pipe, without the user's configuration
// file, and may use http and https only (https only from an https address);
// a stop request of the host ends it at once. Part files of ended processes
// are removed.
#include "weights.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host_stop.h"
#include "stale_files.h"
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
// How often the host is polled while curl sends nothing.
constexpr int kPollMillis = 100;
// curl's exit status for a protocol it does not support or may not use.
constexpr int kCurlProtocolRefused = 1;
// The longest file name a file system takes.
constexpr size_t kMaxNameBytes = NAME_MAX;

// The first n bytes of s at most, not cut inside a UTF-8 sequence.
std::string utf8_prefix(const std::string& s, size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// s for a message: a name or path of thousands of characters is cut short.
std::string shown(const std::string& s) {
    constexpr size_t kMaxShown = 300;
    if (s.size() <= kMaxShown) return s;
    return utf8_prefix(s, 200) + "... (" + std::to_string(s.size()) + " characters)";
}

// what, the path and the system's reason for error.
std::string failure(const std::string& what, const fs::path& path, int error) {
    return what + " " + shown(path.string()) + ": " + std::strerror(error);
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

// The name of the part file of name (kind "") or of its gzip file (kind
// ".gz") that process id writes: NAME.ID.part or NAME.gz.ID.part, with NAME
// cut so that either fits the file system's limit on names.
std::string part_name(const std::string& name, const char* kind, const std::string& id) {
    const size_t room = kMaxNameBytes - std::strlen(".gz.") - id.size() - std::strlen(".part");
    return utf8_prefix(name, room) + kind + "." + id + ".part";
}

// The part file beside target that only this process writes.
fs::path part_beside(const fs::path& target, const char* kind) {
    return target.parent_path() / part_name(target.filename().string(), kind, std::to_string(getpid()));
}

// The process id in file when it is a part file (part_name) of name, else 0.
pid_t part_owner(const std::string& file, const std::string& name) {
    const std::string tail = ".part";
    if (file.size() <= tail.size() || file.compare(file.size() - tail.size(), tail.size(), tail) != 0) return 0;
    const size_t dot = file.rfind('.', file.size() - tail.size() - 1);
    if (dot == std::string::npos) return 0;
    const std::string id = file.substr(dot + 1, file.size() - tail.size() - dot - 1);
    if (id.empty() || id.size() > 9 || id[0] == '0' || id.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    for (const char* kind : {"", ".gz"})
        if (file == part_name(name, kind, id)) return static_cast<pid_t>(std::stol(id));
    return 0;
}

// Removes the stale part files of name in dir; one that cannot be removed
// (another user's in a shared folder) is told as such.
void remove_stale_parts(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> stale;
    std::error_code ec;
    const time_t now = std::time(nullptr);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = part_owner(it->path().filename().string(), name);
        struct stat st;
        if (pid <= 0 || lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (left_by_ended_writer(pid, st.st_mtime, now)) stale.push_back(it->path());
    }
    for (const fs::path& p : stale) {
        fs::remove(p, ec);
        if (ec)
            log_tag("weights", "cannot remove %s (left by an ended process): %s", shown(p.string()).c_str(),
                    std::strerror(ec.value()));
        else
            log_tag("weights", "removed %s: left by an ended process", shown(p.string()).c_str());
    }
}

// Creates this process's part file: an entry already there was left by an
// ended process with the same id or put there by someone else, and is
// removed; the new file is never reached through a link. -1 and errno on
// failure.
int create_part(const fs::path& part) {
    remove_quietly(part);
    return open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Writes the n bytes at p to fd; false and errno on failure.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Moves part to path; part never stays. The error of the move, if any.
std::error_code settle(const fs::path& part, const fs::path& path) {
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) remove_quietly(part);
    return ec;
}

// Removes part when check (if given) refuses it.
bool refused(const fs::path& part, ModelFileCheck check) {
    if (check == nullptr || check(part.string())) return false;
    remove_quietly(part);
    return true;
}

// The program execvp would run as curl: the first executable regular file
// named curl in a folder of PATH (an empty entry is the working folder). ""
// and why when there is none.
std::string find_curl(std::string& why) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    why = "not found on PATH";
    bool denied = false;
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string file = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/curl";
        at = end + 1;
        struct stat st;
        if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (access(file.c_str(), X_OK) == 0) return file;
        if (!denied) why = shown(file) + ": " + std::strerror(errno);
        denied = true;
    }
    return "";
}

// curl running with its standard output on a pipe.
struct Curl {
    pid_t pid = -1;
    int out = -1;         // the pipe's read end
    std::string program;  // the file run
};

// Starts curl with args (no shell: each is one argument); fault says why
// when it cannot be started. curl gets the default action of the signals a
// stop may send it, and no blocked signal.
Curl start_curl(const std::vector<std::string>& args, std::string& fault) {
    Curl c;
    std::string why;
    c.program = find_curl(why);
    int fd[2];
    if (c.program.empty() || pipe2(fd, O_CLOEXEC) != 0) {
        fault = "cannot start curl: " + (c.program.empty() ? why : std::string(std::strerror(errno)));
        return c;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fd[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawn(&c.pid, c.program.c_str(), &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    close(fd[1]);
    if (error != 0) {
        close(fd[0]);
        c.pid = -1;
        fault = "cannot start curl: " + (error == EAGAIN ? "the process limit is reached (" +
                                                               std::string(std::strerror(error)) + ")"
                                                         : shown(c.program) + ": " + std::strerror(error));
        return c;
    }
    c.out = fd[0];
    return c;
}

// curl's wait status once it ends by itself; -1 when it cannot be had.
int wait_curl(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// Ends curl now (SIGTERM, SIGKILL when it is still there after 100 ms) and reaps it.
void end_curl(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    wait_curl(pid);
}

// How receive ended: the whole download, curl failed, more than the limit,
// abandoned as too slow, or a failure on this side (the part file could not
// be made or written, or curl could not be started).
enum class Received { done, failed, too_large, too_slow, local };

struct Receipt {
    Received why = Received::done;
    bool ran = false;   // curl was started
    int status = -1;    // curl's wait status once it ended by itself, -1 when not known
    int http = 0;       // the HTTP status of the last answer, 0 for none
    int connect = 0;    // the HTTP status of a proxy's answer to CONNECT, 0 for none
    std::string fault;  // the failure on this side
};

// What curl writes after the download (its -w format): the HTTP status of
// the last answer and of a proxy's answer to CONNECT, three digits each.
constexpr const char* kStatusFormat = "%{http_code}%{http_connect}";
constexpr size_t kStatusBytes = 6;

// The last kStatusBytes bytes of curl's output.
struct StatusTail {
    char bytes[kStatusBytes] = {};
    size_t seen = 0;

    void take(const char* p, size_t n) {
        const size_t keep = std::min(n, kStatusBytes);
        std::memmove(bytes, bytes + keep, kStatusBytes - keep);
        std::memcpy(bytes + kStatusBytes - keep, p + n - keep, keep);
        seen += n;
    }
    // Sets http and connect when the tail holds curl's status.
    bool read(int& http, int& connect) const {
        if (seen < kStatusBytes) return false;
        for (const char c : bytes)
            if (c < '0' || c > '9') return false;
        http = std::atoi(std::string(bytes, 3).c_str());
        connect = std::atoi(std::string(bytes + 3, 3).c_str());
        return true;
    }
};

// Whether wait status status (-1: none) is that of a program ended by a
// signal that a terminal (to its whole process group) or a user sends to end it.
bool ended_by_stop(int status) {
    if (status == -1 || !WIFSIGNALED(status)) return false;
    const int sig = WTERMSIG(status);
    return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT || sig == SIGHUP;
}

// Polls the host for up to half a second: a terminal's interrupt reaches
// curl and the host at once, and the host's stop request may show a moment
// after curl has ended.
void await_host_stop() {
    for (int i = 0; i < 50; ++i) {
        poll_host_stop();
        usleep(10000);
    }
}

// Runs curl with args, which writes the download and then its status
// (kStatusFormat) to its standard output, and copies the download to part,
// keeping at most max_bytes + 1 bytes: a server that sends no length cannot
// fill the disk. part may hold a partial file unless the result is done. The
// host is polled while curl runs, also when curl sends nothing; a stop
// request ends curl at once and removes part.
Receipt receive(const std::vector<std::string>& args, const fs::path& part, uintmax_t max_bytes) {
    Receipt r;
    const int out = create_part(part);
    if (out < 0) {
        r.why = Received::local;
        r.fault = failure("cannot create file", part, errno);
        return r;
    }
    const Clock::time_point start = Clock::now();
    const Curl curl = start_curl(args, r.fault);
    if (curl.pid < 0) {
        r.why = Received::local;
        close(out);
        return r;
    }
    Received why = Received::done;
    // Called at once after a write to part has failed.
    auto write_failed = [&] {
        const int error = errno;
        why = Received::local;
        r.fault = failure("cannot write file", part, error);
    };
    bool ended = false;  // curl closed its output
    uintmax_t size = 0;
    const uintmax_t most = max_bytes + kStatusBytes;
    StatusTail tail;
    std::vector<char> chunk(64 * 1024);
    std::exception_ptr stop;  // the host's stop request
    while (why == Received::done) {
        try {
            poll_host_stop();
        } catch (...) {
            stop = std::current_exception();
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds >= kRateSeconds && static_cast<double>(size) < kMinAverageBytesPerSecond * seconds) {
            why = Received::too_slow;
            break;
        }
        pollfd ready{curl.out, POLLIN, 0};
        const int n = poll(&ready, 1, kPollMillis);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        const ssize_t got = n < 0 ? -1 : read(curl.out, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) {
            ended = true;
            break;
        }
        if (got < 0) {
            why = Received::failed;
            break;
        }
        const size_t keep = static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(got), most + 1 - size));
        if (!write_all(out, chunk.data(), keep)) {
            write_failed();
            break;
        }
        tail.take(chunk.data(), keep);
        size += keep;
        if (size > most) why = Received::too_large;
    }
    close(curl.out);
    if (ended)
        r.status = wait_curl(curl.pid);
    else
        end_curl(curl.pid);
    if (ended_by_stop(r.status)) {
        try {
            await_host_stop();
        } catch (...) {
            stop = std::current_exception();
        }
    }
    if (stop) {
        close(out);
        remove_quietly(part);
        std::rethrow_exception(stop);
    }
    // The status is no part of the download.
    if (tail.read(r.http, r.connect)) size -= kStatusBytes;
    if (why == Received::done && size > max_bytes) why = Received::too_large;
    if (why == Received::done && ftruncate(out, static_cast<off_t>(size)) != 0) write_failed();
    if (close(out) != 0 && why == Received::done) write_failed();
    const int code = r.status != -1 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    r.ran = true;
    if (why == Received::done && size == 0 && (code == 126 || code == 127)) {
        // A shell's status for a command it cannot execute or find, and the
        // loader's for a library it cannot map: such a curl fetched nothing.
        r.ran = false;
        why = Received::local;
        r.fault = "cannot start curl: " + shown(curl.program) + " exited with status " + std::to_string(code) +
                  (code == 126 ? ", a shell's status for a program it cannot execute"
                               : ", a status for a program or library that cannot be found or loaded");
    } else if (why == Received::done && r.status != 0) {
        why = Received::failed;
    }
    r.why = why;
    return r;
}

// What curl's exit status code means; http and connect as in Receipt.
std::string curl_cause(int code, int http, int connect, uintmax_t max_bytes) {
    // A proxy that refuses the tunnel: 22 with -f, 56 without.
    if ((code == 22 || code == 56) && connect >= 300)
        return "the proxy refused the connection with HTTP status " + std::to_string(connect);
    switch (code) {
        case 3: return "the URL is malformed";
        case 5: return "could not resolve the proxy's host name";
        case 6: return "could not resolve the host name";
        case 7: return "could not connect to the server";
        case 16:
        case 92: return "HTTP/2 error";
        case 18: return "the transfer ended before the announced length";
        case 22: return http != 0 ? "HTTP status " + std::to_string(http) : "HTTP error";
        case 28:
            return "timed out (no connection within " + std::to_string(kStallSeconds) + " s, or less than " +
                   std::to_string(kMinBytesPerSecond) + " bytes/s for " + std::to_string(kStallSeconds) + " s)";
        case 35: return "the TLS handshake failed";
        case 47: return "too many redirects";
        case 52: return "the server sent an empty reply";
        case 55: return "sending to the server failed";
        case 56: return "the connection broke while receiving";
        case 58: return "the client certificate could not be used";
        case 60: return "the server's certificate could not be verified";
        case 63: return "more than " + std::to_string(max_bytes) + " bytes";
        case 77: return "the CA certificate file could not be read";
        case 97: return "the proxy handshake failed";
        default: return "exit status " + std::to_string(code);
    }
}

// How a fetch ended: the file is in place (ok), or not; fault names a failure
// on this side, cause why the attempt failed otherwise.
struct Fetched {
    bool ok = false;
    bool ran = false;      // curl was started
    bool stopped = false;  // a stop signal ended curl: no further attempt
    std::string fault, cause;
};

// Runs curl; ok when the whole download, at most max_bytes, is in part, which
// is removed otherwise.
Fetched fetch(const std::string& url, const fs::path& part, const char* flag, uintmax_t max_bytes) {
    const bool https = url.size() >= 6 && strncasecmp(url.c_str(), "https:", 6) == 0;
    const std::string protocols = https ? "=https" : "=http,https";
    // -q (only as the first argument) skips the user's configuration file,
    // which could add the headers to the output or save it elsewhere; the
    // address follows --url, so that it cannot be taken for an option.
    const std::vector<std::string> args = {"curl", "-q", "-fL", "--globoff", "--proto", protocols, "--proto-redir",
                                           protocols, "--connect-timeout", std::to_string(kStallSeconds),
                                           "--speed-limit", std::to_string(kMinBytesPerSecond), "--speed-time",
                                           std::to_string(kStallSeconds), "--max-filesize", std::to_string(max_bytes),
                                           "-w", kStatusFormat, flag, "--url", url};
    const Receipt r = receive(args, part, max_bytes);
    Fetched f;
    f.ran = r.ran;
    f.stopped = ended_by_stop(r.status);
    if (r.why != Received::done) {
        // Removed before a line is printed: the host may stop the call there.
        remove_quietly(part);
        if (r.why == Received::too_large) {
            f.cause = "more than " + std::to_string(max_bytes) + " bytes";
            log_tag("weights", "refused %s: %s", url.c_str(), f.cause.c_str());
        } else if (r.why == Received::too_slow) {
            f.cause = "less than " + std::to_string(static_cast<long>(kMinAverageBytesPerSecond)) +
                      " bytes/s on average";
            log_tag("weights", "abandoned %s: %s", url.c_str(), f.cause.c_str());
        } else if (r.why == Received::local)
            f.fault = r.fault;
        else if (r.status == -1)
            f.cause = "curl failed (its output or exit status could not be read)";
        else if (WIFSIGNALED(r.status))
            f.cause = "curl was ended by signal " + std::to_string(WTERMSIG(r.status)) + " (" +
                      strsignal(WTERMSIG(r.status)) + ")";
        else if (WEXITSTATUS(r.status) == kCurlProtocolRefused) {
            f.cause = https ? "curl refused a URL that is not https (the base address is https, so must be its "
                              "redirects)"
                            : "curl refused a URL that is not http or https";
            log_tag("weights", "%s: %s", f.cause.c_str(), shown(url).c_str());
        } else
            f.cause = "curl failed: " + curl_cause(WEXITSTATUS(r.status), r.http, r.connect, max_bytes);
        return f;
    }
    f.ok = true;
    return f;
}

// Moves the download of url in part to target when check (if given) accepts it.
Fetched keep(Fetched f, const fs::path& part, const fs::path& target, const std::string& url, ModelFileCheck check) {
    f.ok = false;
    if (refused(part, check)) {
        f.cause = "not a model file";
        log_tag("weights", "not a model file: %s", url.c_str());
        return f;
    }
    const std::error_code ec = settle(part, target);
    if (ec) f.fault = failure("cannot write file", target, ec.value());
    f.ok = !ec;
    return f;
}

// Unpacks gz into target (through a part file) when check accepts the
// result; returns the two sizes. The content is decoded into one buffer,
// which is written out as it is; it and the gzip file's bytes take no more
// than memory_room bytes.
std::pair<size_t, size_t> unpack(const fs::path& gz, const fs::path& target, ModelFileCheck check,
                                 uintmax_t memory_room) {
    std::ifstream in(gz, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("failed to open " + gz.string());
    const std::streamoff length = in.tellg();
    if (length < 0) throw std::runtime_error("failed to read " + gz.string());
    in.seekg(0);
    std::vector<unsigned char> packed(static_cast<size_t>(length));
    if (!in.read(reinterpret_cast<char*>(packed.data()), length)) throw std::runtime_error("failed to read " + gz.string());
    in.close();

    // The decoder may run on past the limit by up to the codec's slack before it stops.
    const uintmax_t taken = packed.size() + tuvaro::zlib::detail::kOutSlack;
    const uintmax_t room = memory_room > taken ? memory_room - taken : 0;
    const size_t limit = static_cast<size_t>(std::min(kMaxModelBytes, room));
    tuvaro::zlib::Buffer bytes{};
    tuvaro::zlib::detail::FreeBuffer release{bytes};
    // Sized once, so that the buffer never grows through a copy of itself:
    // to the content's size that the gzip trailer gives (modulo 2^32) when
    // it fits, else to the most the decoder writes before it stops.
    if (packed.size() >= 4) {
        const unsigned char* t = packed.data() + packed.size() - 4;
        const size_t declared = t[0] | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
        bytes.reserve(declared <= limit ? declared : limit + tuvaro::zlib::detail::kOutSlack);
    }
    if (!brevio::detail::inflate_into(packed.data(), packed.size(), bytes, limit))
        throw std::runtime_error(limit < kMaxModelBytes ? "gzip content exceeds the " + std::to_string(limit) +
                                                              " bytes of memory left to unpack it"
                                                        : "gzip content exceeds " + std::to_string(limit) + " bytes");
    std::vector<unsigned char>().swap(packed);

    const fs::path part = part_beside(target, "");
    const int out = create_part(part);
    if (out < 0)
        throw std::runtime_error("failed to open " + shown(part.string()) + " for writing: " + std::strerror(errno));
    int error = write_all(out, reinterpret_cast<const char*>(bytes.data), bytes.size) ? 0 : errno;
    if (close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
        remove_quietly(part);
        throw std::runtime_error(failure("failed to write", target, error));
    }
    if (refused(part, check)) throw std::runtime_error("not a model file");
    const std::error_code ec = settle(part, target);
    if (ec) throw std::runtime_error(failure("failed to write", target, ec.value()));
    return {static_cast<size_t>(length), bytes.size};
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

std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant, ModelFileCheck check,
                               uintmax_t memory_room) {
    if (spec.empty()) throw std::runtime_error("empty model spec");
    if (entry_exists(spec)) {
        // The user's entry, used as it is when it can be read as a file: a
        // named pipe would block the reader for ever.
        std::error_code ec;
        if (!fs::is_regular_file(spec, ec)) throw std::runtime_error("model is not a regular file: " + spec);
        return spec;
    }

    // A name such as "a/" or "a/.." names no file, and its cache path would be a folder.
    const std::string name = fs::path(spec).filename().string();
    if (name.empty() || name == "." || name == "..")
        throw std::runtime_error("model name has no file name: " + shown(spec));
    fs::path dir = default_cache_dir();
    if (variant != WeightVariant::dynshape) dir /= variant_str(variant);
    const fs::path target = dir / name;
    // The error names only the addresses curl was given, and a failure on
    // this side by its reason.
    const std::string head = "could not find or fetch model: " + shown(spec) + "\n  looked in: " +
                             shown(dir.string()) + "\n";
    if (name.size() > kMaxNameBytes)
        throw std::runtime_error(head + failure("cannot create file", target, ENAMETOOLONG));
    remove_stale_parts(dir, name);
    std::error_code ec;
    if (entry_exists(target)) {
        if (check == nullptr || check(target.string())) {
            log_tag("weights", "cached: %s", target.c_str());
            return target.string();
        }
        // Left by an older version or cut short: fetched again as if missing.
        fs::remove(target, ec);
        if (ec)
            throw std::runtime_error(head + "cannot remove " + shown(target.string()) + " (not a model file): " +
                                     std::strerror(ec.value()));
        log_tag("weights", "removed %s: not a model file", target.c_str());
    }
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error(head + failure("cannot create the cache folder", dir, ec.value()));

    const std::string base = default_weights_url(variant);
    const char* flag = verbose ? "-#" : "-s";

    // The gzip file is unpacked from its part file; it never takes a name of its own.
    const std::string gz_url = base + url_encode(name + ".gz");
    const fs::path gz_part = part_beside(target, ".gz");
    // Before each attempt: a stop that ended curl (a terminal's interrupt
    // reaches it too) starts no further one.
    poll_host_stop();
    log_tag("weights", "fetching %s", shown(gz_url).c_str());
    Fetched gz = fetch(gz_url, gz_part, flag, kMaxPackedBytes);
    std::string tried = gz.ran ? "  tried URL: " + shown(gz_url) + "\n" : "";
    if (!gz.fault.empty()) throw std::runtime_error(head + tried + gz.fault);
    // Ended by someone's stop request that the host did not see: no further attempt.
    if (gz.stopped) throw std::runtime_error(head + tried + gz.cause);
    if (gz.ok) {
        try {
            const std::pair<size_t, size_t> sizes = unpack(gz_part, target, check, memory_room);
            // Removed before the line is printed: the host may stop the call there.
            remove_quietly(gz_part);
            log_tag("weights", "decompressed %s (%zu -> %zu bytes)", name.c_str(), sizes.first, sizes.second);
            return target.string();
        } catch (const std::exception& e) {
            remove_quietly(gz_part);
            gz.cause = dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory while unpacking it"
                                                                          : e.what();
            log_tag("weights", "gzip decode failed: %s", gz.cause.c_str());
        }
    }

    const std::string url = base + url_encode(name);
    poll_host_stop();
    log_tag("weights", "fetching %s -> %s", shown(url).c_str(), shown(target.string()).c_str());
    const fs::path part = part_beside(target, "");
    Fetched plain = fetch(url, part, flag, kMaxModelBytes);
    if (plain.ok) plain = keep(plain, part, target, url, check);
    if (plain.ok) return target.string();
    if (plain.ran) tried += (tried.empty() ? "  tried URL: " : "  also tried: ") + shown(url) + "\n";
    if (!plain.fault.empty()) throw std::runtime_error(head + tried + plain.fault);
    // Why the attempts failed: one line when they failed alike, else a line for each.
    std::string causes = gz.cause.empty() ? plain.cause : gz.cause;
    if (!gz.cause.empty() && !plain.cause.empty() && gz.cause != plain.cause)
        causes = "gzip file: " + gz.cause + "\nplain file: " + plain.cause;
    if (!causes.empty()) causes += "\n";
    throw std::runtime_error(head + tried + causes +
                             "ensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace velk
