// The versions that a consumer can see agree: the header's, the library's, the CMake
// package's and the pkg-config file's; and the headers compile in a project that asked for
// C++14.
#include <cstdio>
#include <cstring>

#include <dulvan/dulvan.h>

int main() {
    int failures = 0;
    auto expect = [&](const char* what, const char* seen) {
        if (std::strcmp(seen, DULVAN_VERSION_STRING) != 0) {
            std::fprintf(stderr, "%s is '%s', the header's '%s'\n", what, seen,
                         DULVAN_VERSION_STRING);
            ++failures;
        }
    };
    expect("the library's version", dulvan::library_version());
    expect("the CMake package's version", PACKAGE_VERSION);
    expect("the pkg-config file's version", PC_VERSION);
    if (DULVAN_VERSION_MAJOR != 1 || DULVAN_VERSION_MINOR != 1) {
        std::fprintf(stderr, "the version numbers are %d.%d\n", DULVAN_VERSION_MAJOR,
                     DULVAN_VERSION_MINOR);
        ++failures;
    }
    if (__cplusplus < 201703L) {
        std::fprintf(stderr, "compiled as %ld, not C++17\n", static_cast<long>(__cplusplus));
        ++failures;
    }
    std::printf("dulvan %s: %s\n", dulvan::library_version(), failures == 0 ? "agrees" : "differs");
    return failures == 0 ? 0 : 1;
}
