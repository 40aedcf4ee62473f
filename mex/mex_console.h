// Routes the console lines of velk_log to the MATLAB command window.
#pragma once

namespace velk {

// Installs the sink that prints each line with mexPrintf and flushes it with
// drawnow, and under Octave the poll of its stop requests (host_stop.h).
void use_mex_console();

}  // namespace velk
