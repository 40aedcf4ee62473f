// Console logging: tagged lines, continuation lines and a progress bar.
//
// Every line is "[tag]" padded with blanks to ten characters, one blank and the
// message, handed whole to the console sink, which prints and flushes it. The
// MEX gateway installs a sink on mexPrintf + drawnow; without one (plain
// programs and unit tests) lines go to standard output.
#pragma once

namespace velk {

void set_verbose(bool on);
bool verbose();

// Printed only while verbose() is true.
void log_tag(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_cont(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_progress(const char* tag, long long done, long long total);

// Printed whatever verbose() says; callers decide.
void log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_hint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Receives one finished line (ending in '\n') and must show it at once.
using ConsoleSink = void (*)(const char* line);

// Installs the sink; nullptr restores the default (standard output, flushed).
void set_console_sink(ConsoleSink sink);

}  // namespace velk
