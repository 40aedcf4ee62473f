// mx_to_string against a stand-in char array, including a failing copy, which
// Octave's own mxGetString never reports.
#include "mx_string.h"

#include "call_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The mxArray pointers passed to mx_to_string in these tests point at these. The extern "C" mx
// functions below cast them back to read is_char, chars and copy_fails.
struct FakeArray {
    bool is_char;
    std::string chars;
    bool copy_fails;
};

// Buffer length last passed to mxGetString. It shows the size mx_to_string asks for: element count
// plus one for the terminator, so "backend" with 7 gives 8.
std::size_t g_buflen = 0;

const FakeArray& fake(const mxArray* a) { return *static_cast<const FakeArray*>(a); }

// Returns the CallError that mx_to_string throws. If it throws nothing, a default CallError comes
// back, and the assertions then fail on its identifier and message.
velk::CallError error_of(const FakeArray& a) {
    try {
        velk::mx_to_string(&a);
    } catch (const velk::CallError& e) {
        return e;
    }
    return {};
}

}  // namespace

extern "C" {
bool mxIsChar(const mxArray* a) { return fake(a).is_char; }
size_t mxGetNumberOfElements(const mxArray* a) { return fake(a).chars.size(); }
int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
    g_buflen = static_cast<std::size_t>(buflen);
    // A failing copy returns nonzero and leaves buf untouched. The Errors test expects
    // mx_to_string to turn this into corvale:string.
    if (fake(a).copy_fails) return 1;
    std::memcpy(buf, fake(a).chars.data(), fake(a).chars.size());
    return 0;
}
}

TEST(MxToString, CopiesTheCharacters) {
    const FakeArray a{true, "backend", false};
    EXPECT_EQ(velk::mx_to_string(&a), "backend");
    EXPECT_EQ(g_buflen, 8u);
    const FakeArray empty{true, "", false};
    EXPECT_EQ(velk::mx_to_string(&empty), "");
    // Five elements with a NUL at index 2: the result stops at the NUL and reads "ab".
    const FakeArray nul{true, std::string("ab\0cd", 5), false};
    EXPECT_EQ(velk::mx_to_string(&nul), "ab");
}

TEST(MxToString, Errors) {
    const velk::CallError type = error_of(FakeArray{false, "x", false});
    EXPECT_EQ(type.identifier, "corvale:type");
    EXPECT_EQ(type.message, "expected a char array");
    const velk::CallError copy = error_of(FakeArray{true, "abc", true});
    EXPECT_EQ(copy.identifier, "corvale:string");
    EXPECT_EQ(copy.message, "failed to read string argument");
}
