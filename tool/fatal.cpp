#include "fatal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <dulvan/console.h>
#include <dulvan/options.h>

#include "progress.h"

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
    dulvan::lower_program_name(invocation_name);
    return invocation_name;
}

void set_fatal_cleanup(void (*cleanup)()) {
    fatal_cleanup = cleanup;
}

void fatal_out_of_memory() {
    fatal("out of memory.\n");
}

void fatal(const char* format, ...) {
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr; // a failure inside the cleanup must not run it again
        cleanup();
    }
    clear_progress();
    // Formatted whole first: a Windows console is then written in wide characters.
    char message[4096];
    int prefix = std::snprintf(message, sizeof message, "%.64s: ", program_name());
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(message + prefix, sizeof message - static_cast<std::size_t>(prefix),
                                format, args);
    va_end(args);
    if (length >= 0) {
        std::size_t total = std::min(sizeof message - 1, static_cast<std::size_t>(prefix + length));
        dulvan::write_stream(stderr, message, total);
    }
    std::exit(1);
}
