/*
 * Holds the host's stop poll in one global and calls it only when installed; null makes polling a
 * no-op.
 */
#include "host_stop.h"

namespace velk {
namespace {

StopPoll g_poll = nullptr;

}  // namespace

void set_stop_poll(StopPoll poll) { g_poll = poll; }

void poll_host_stop() {
    if (g_poll != nullptr) g_poll();
}

}  // namespace velk
