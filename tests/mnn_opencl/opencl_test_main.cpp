// GoogleTest main of the programs that need an OpenCL device: a run that fails
// nothing but skipped a test for want of a device exits with kSkipExit.
#include "opencl_device.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

bool skippedForWantOfDevice() {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestResult& result = *suite.GetTestInfo(t)->result();
            for (int p = 0; p < result.total_part_count(); ++p) {
                const testing::TestPartResult& part = result.GetTestPartResult(p);
                if (part.skipped() && std::strstr(part.message(), cltest::kNoDevice) != nullptr) return true;
            }
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int code = RUN_ALL_TESTS();
    return code == 0 && skippedForWantOfDevice() ? cltest::kSkipExit : code;
}
