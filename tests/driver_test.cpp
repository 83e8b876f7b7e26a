// The driver in-process, for what a child process cannot be given: an argument count of 0.
#include "driver.h"
#include "fatal.h"

#include <gtest/gtest.h>

#include <dulvan/options.h>

using namespace dulvan;

namespace {

TEST(DriverTest, EmptyArgumentVectorShowsUsage) {
    // The option scanner keeps its position in these globals, and other tests in the same process
    // may have moved them.
    opt_index = 1;
    opt_pos = 1;
    char* argv[] = {nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_driver(0, argv), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this tests for a prefix and lets more
    // text follow.
    EXPECT_EQ(err.rfind("Veskar dulvan 1.01 - removes log records of missing users\n"
                        "usage: dulvan -k | -[vch]\n",
                        0),
              0u)
        << err;
}

TEST(DriverTest, FatalWithoutInvocationNameSaysDulvan) {
    char* argv[] = {nullptr};
    testing::internal::CaptureStderr();
    // Running with no arguments first leaves fatal() without an invocation name to print.
    run_driver(0, argv);
    testing::internal::GetCapturedStderr();
    EXPECT_EXIT(fatal("unable to %s file '%s'.\n", "read", "X"), testing::ExitedWithCode(1),
                "^dulvan: unable to read file 'X'\\.\n$");
}

} // namespace
