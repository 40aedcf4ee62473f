/*
 * Tagged console logging: each message is formatted, prefixed with its tag padded to a fixed
 * width, ended with a newline and passed as one line to the current sink, which by default writes
 * to stdout and flushes. log_tag, log_cont and log_progress print only while verbose is set;
 * log_warn and log_hint always print. The verbose flag and the sink are process-wide.
 */
#include "velk_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velk {
namespace {

bool g_verbose = false;

void stdout_sink(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

ConsoleSink g_sink = stdout_sink;

constexpr const char* kContPrefix = "           ";  // as wide as a tag prefix

// The tag field is padded to 8 characters, so tag infer gives [infer] plus 3 spaces and a
// separator, 11 characters in all; tags of 8 or more characters get no padding and a wider prefix.
void make_prefix(char (&prefix)[96], const char* tag) {
    const std::size_t len = std::strlen(tag);
    const int pad = len < 8 ? static_cast<int>(8 - len) : 0;
    std::snprintf(prefix, sizeof prefix, "[%s]%*s ", tag, pad, "");
}

void emit_formatted(const char* prefix, const char* format, std::va_list args) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, args);
    char line[4160];
    std::snprintf(line, sizeof line, "%s%s\n", prefix, message);
    g_sink(line);
}

void emit_tagged(const char* tag, const char* format, std::va_list args) {
    char prefix[96];
    make_prefix(prefix, tag);
    emit_formatted(prefix, format, args);
}

}  // namespace

void set_verbose(bool on) { g_verbose = on; }

bool verbose() { return g_verbose; }

// A null sink restores the stdout sink, so g_sink is never null when a line is emitted.
void set_console_sink(ConsoleSink sink) { g_sink = sink != nullptr ? sink : stdout_sink; }

void log_tag(const char* tag, const char* format, ...) {
    if (!g_verbose) return;
    std::va_list args;
    va_start(args, format);
    emit_tagged(tag, format, args);
    va_end(args);
}

void log_cont(const char* format, ...) {
    if (!g_verbose) return;
    std::va_list args;
    va_start(args, format);
    emit_formatted(kContPrefix, format, args);
    va_end(args);
}

void log_warn(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    emit_tagged("warn", format, args);
    va_end(args);
}

void log_hint(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    emit_tagged("hint", format, args);
    va_end(args);
}

void log_progress(const char* tag, long long done, long long total) {
    // total <= 0 prints nothing, which also keeps the divisions below from dividing by zero.
    if (!g_verbose || total <= 0) return;
    char prefix[96];
    make_prefix(prefix, tag);
    // done 7 of 20 gives filled 7: seven # then thirteen -, shown as 7/20 (35%); a done outside
    // 0..total is clamped to an empty or full bar.
    long long filled = (done * 20) / total;
    if (filled < 0) filled = 0;
    if (filled > 20) filled = 20;
    char bar[21];
    for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '-';
    bar[20] = '\0';
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    char line[256];
    std::snprintf(line, sizeof line, "%s[%s] %lld/%lld (%.0f%%)\n", prefix, bar, done, total, percent);
    g_sink(line);
}

}  // namespace velk
