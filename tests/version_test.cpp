// The library's version, as the header says it and as the library was built.
#include <dulvan/version.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(VersionTest, HeaderAndLibraryAgree) {
    EXPECT_STREQ(dulvan::library_version(), DULVAN_VERSION_STRING);
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%d.%02d", DULVAN_VERSION_MAJOR, DULVAN_VERSION_MINOR);
    EXPECT_STREQ(numbers, DULVAN_VERSION_STRING);
}

} // namespace
