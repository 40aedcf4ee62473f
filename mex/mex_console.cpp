#include "mex_console.h"

#include "host_stop.h"
#include "mex.h"
#include "velk_log.h"

#ifdef CORVALE_OCTAVE_MEX
#include <octave/quit.h>
#endif

namespace velk {
namespace {

#ifdef CORVALE_OCTAVE_MEX
// Octave raises an interrupt (Ctrl-C) or a request to exit (SIGTERM) as an
// exception of its own out of the interpreter; mexEvalString lets every
// exception but its own errors through. Each is the host's request to stop.
template <typename F>
void host_call(F call) {
    try {
        call();
    } catch (...) {
        throw HostStop{std::current_exception()};
    }
}

// What Octave's own functions call in their loops.
void octave_poll() { host_call([] { octave_quit(); }); }
#else
// MATLAB reports a failed evaluation by the result of mexEvalString, which is ignored.
template <typename F>
void host_call(F call) {
    call();
}
#endif

void mex_console_line(const char* line) {
    mexPrintf("%s", line);
    host_call([] { mexEvalString("drawnow;"); });
}

}  // namespace

void use_mex_console() {
    set_console_sink(mex_console_line);
#ifdef CORVALE_OCTAVE_MEX
    set_stop_poll(octave_poll);
#endif
}

}  // namespace velk
