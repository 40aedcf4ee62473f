// Build-wide macros of the runtime.
#pragma once
#include <stdio.h>

#define MNN_PUBLIC __attribute__((visibility("default")))
#define MNN_PRINT(format, ...) printf(format, ##__VA_ARGS__)
// MNN_ERROR writes to standard error, while MNN_PRINT writes to standard output.
#define MNN_ERROR(format, ...) fprintf(stderr, format, ##__VA_ARGS__)
// Expands to nothing, so the argument is not evaluated and its side effects never run.
#define MNN_ASSERT(x)
#define MNN_VERSION "3.5.0"
