// Sanitizer builds: the leak check runs when the last test has ended, not at exit. At exit the OpenCL
// implementation's worker threads are being torn down while the checker stops every thread, and the
// checker's tracer can fault on one of them ("Tracer caught signal 11"), which aborts a passing run.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

namespace {

class LeakCheckAtTestEnd : public ::testing::Environment {
public:
    // A found leak ends the process with the checker's report; the end-of-process check is then skipped.
    void TearDown() override { __lsan_do_leak_check(); }
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new LeakCheckAtTestEnd);

}  // namespace
