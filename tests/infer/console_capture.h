// Collects the console lines printed while it lives, with verbosity on.
#pragma once

#include <string>
#include <vector>

#include "velk_log.h"

// Only one instance should be alive at a time. All instances share the static lines() vector, and
// the destructor resets the sink to nullptr rather than to any earlier sink.
class ConsoleCapture {
public:
    ConsoleCapture() {
        lines().clear();
        velk::set_console_sink(collect);
        velk::set_verbose(true);
    }
    ~ConsoleCapture() {
        velk::set_verbose(false);
        velk::set_console_sink(nullptr);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // This is a function-local static so that collect, a plain function with no object, can reach
    // it.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> all;
        return all;
    }

private:
    static void collect(const char* line) { lines().emplace_back(line); }
};
