// velklog_probe(kind, ...) calls one console logging function:
//   ('verbose', flag), ('tag', tag, text), ('cont', text), ('warn', text),
//   ('hint', text), ('progress', tag, done, total).
#include "mex.h"

#include "mex_console.h"
#include "mx_string.h"
#include "velk_log.h"

#include <string>

// Dispatches on the kind string. An unknown kind does nothing and returns nothing. So does 'tag'
// with fewer than three arguments or 'progress' with fewer than four. The output arguments are
// never set.
void mexFunction(int, mxArray*[], int nrhs, const mxArray* prhs[]) {
    // Every kind reads prhs[1], so at least two arguments are required before the dispatch.
    if (nrhs < 2) mexErrMsgIdAndTxt("velklog_probe:nrhs", "%s", "velklog_probe(kind, ...)");
    // Runs before any log call below, so every kind logs through the same console setup.
    velk::use_mex_console();
    const std::string kind = velk::mx_to_string(prhs[0]);
    if (kind == "verbose") {
        velk::set_verbose(mxGetScalar(prhs[1]) != 0.0);
    } else if (kind == "tag" && nrhs >= 3) {
        // The user's text goes in as a "%s" argument, so any % in it is printed as written and
        // never read as a format directive.
        velk::log_tag(velk::mx_to_string(prhs[1]).c_str(), "%s", velk::mx_to_string(prhs[2]).c_str());
    } else if (kind == "cont") {
        velk::log_cont("%s", velk::mx_to_string(prhs[1]).c_str());
    } else if (kind == "warn") {
        velk::log_warn("%s", velk::mx_to_string(prhs[1]).c_str());
    } else if (kind == "hint") {
        velk::log_hint("%s", velk::mx_to_string(prhs[1]).c_str());
    } else if (kind == "progress" && nrhs >= 4) {
        // done and total are truncated toward zero from double, e.g. 2.9 becomes 2.
        velk::log_progress(velk::mx_to_string(prhs[1]).c_str(), static_cast<long long>(mxGetScalar(prhs[2])),
                           static_cast<long long>(mxGetScalar(prhs[3])));
    }
}
