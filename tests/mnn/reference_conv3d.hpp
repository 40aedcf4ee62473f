// Direct, unoptimised Convolution3D / ConvTranspose3D executions for the tests.
// They stand in only for operator types that have no CPU creator yet.
#pragma once

namespace corvale_test {
// Runs the runtime's one-time registration, then adds the reference creators
// for the 3D types still without one. Returns the number added (0, 1 or 2).
int registerReferenceConv3D();
} // namespace corvale_test
