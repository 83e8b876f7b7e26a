#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "bytes.h"

namespace {

// The name messages give the program; null when the vector had no first element.
char* invocation_name = nullptr;

void (*fatal_cleanup)() = nullptr;

} // namespace

void set_invocation_name(char* name) {
    invocation_name = name;
}

const char* program_name() {
    if (invocation_name == nullptr) return "dulvan";
    dulvan::lower_case_in_place(invocation_name);
    return invocation_name;
}

void set_fatal_cleanup(void (*cleanup)()) {
    fatal_cleanup = cleanup;
}

void fatal(const char* format, ...) {
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr; // a failure inside the cleanup must not run it again
        cleanup();
    }
    std::fprintf(stderr, "%s: ", program_name());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(1);
}
