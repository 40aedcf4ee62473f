// MEX entry point of the module velkex.
#include "mex.h"

#include <cstring>

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)nlhs;
    if (nrhs == 1 && mxIsChar(prhs[0])) {
        char buf[16] = {0};
        mxGetString(prhs[0], buf, sizeof buf);
        if (std::strcmp(buf, "backend") == 0) {
            plhs[0] = mxCreateString("mnn");
            return;
        }
    }
    mexErrMsgIdAndTxt("corvale:runtime", "%s", "inference is not built yet");
}
