// Small arithmetic helpers used across the runtime.
#pragma once
#include <MNN/MNNDefine.h>

#define UP_DIV(x, y) (((x) + (y) - (1)) / (y))
#define ROUND_UP(x, y) (((x) + (y) - (1)) / (y) * (y))
#define ALIMIN(x, y) ((x) < (y) ? (x) : (y))
#define ALIMAX(x, y) ((x) > (y) ? (x) : (y))
#define MNN_MEMORY_ALIGN_DEFAULT 64
