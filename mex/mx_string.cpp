/*
 * Copies a MATLAB char array into a std::string through a zero-filled buffer sized from its
 * element count.
 */
#include "mx_string.h"

#include "call_error.h"

#include <vector>

namespace velk {

std::string mx_to_string(const mxArray* a) {
    if (!mxIsChar(a)) fail("corvale:type", "expected a char array");
    // One byte more holds the terminator.
    const std::size_t n = static_cast<std::size_t>(mxGetNumberOfElements(a)) + 1;
    std::vector<char> buf(n, '\0');
    if (mxGetString(a, buf.data(), static_cast<mwSize>(n)) != 0)
        fail("corvale:string", "failed to read string argument");
    return std::string(buf.data());
}

}  // namespace velk
