// Files that a writer keeps beside its target until they are whole (the model
// store's part files, the NIfTI writer's temporary files) stay behind when
// the writer is killed; a later writer of the same target removes them once
// they are stale.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace velk {

// Whether a file that process writer wrote, last changed at modified, is
// stale at now: that process is gone and the file has stood untouched for ten
// minutes. The folder may be shared with other hosts, whose process ids mean
// nothing here, and a live writer writes to its file all the time.
inline bool left_by_ended_writer(pid_t writer, time_t modified, time_t now) {
    constexpr time_t kUntouchedSeconds = 600;
    return now - modified >= kUntouchedSeconds && kill(writer, 0) != 0 && errno == ESRCH;
}

}  // namespace velk
