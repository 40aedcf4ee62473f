// Stop requests of the host (an interrupt, a request to exit) during a call.
//
// A host hands its request to the module as an exception of its own, out of a
// call into the host (the console flush) or out of the host's poll. HostStop
// carries that exception to the gateway, which gives it back to the host
// unchanged once every frame of the call is left. It derives from no library
// exception type, so no handler of library errors on the way takes it for one.
#pragma once

#include <exception>

namespace velk {

struct HostStop {
    std::exception_ptr request;
};

// Raises a pending stop request of the host as HostStop; does nothing without one.
using StopPoll = void (*)();

// Installs the host's poll; nullptr: no host, nothing to poll.
void set_stop_poll(StopPoll poll);

// Polls the host; only on the thread that runs the call.
void poll_host_stop();

}  // namespace velk
