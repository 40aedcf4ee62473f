#include "mex_console.h"

#include "mex.h"
#include "velk_log.h"

namespace velk {
namespace {

void mex_console_line(const char* line) {
    mexPrintf("%s", line);
    mexEvalString("drawnow;");
}

}  // namespace

void use_mex_console() { set_console_sink(mex_console_line); }

}  // namespace velk
