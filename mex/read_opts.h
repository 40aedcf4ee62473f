// Reads the MATLAB opts struct into the options record.
#pragma once

#include "mex.h"
#include "options.h"

namespace velk {

// Keys are read in a fixed order; the first bad one raises its MATLAB error
// (as a CallError) with the keys before it already stored.
void read_opts(const mxArray* opts, Opts& o);

}  // namespace velk
