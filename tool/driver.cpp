/*
 * Shows the banner, then acts on each option letter as the scanner yields it. -v and -c print at
 * once, while -k only sets a flag that is acted on when the scan ends, so a later -h or unknown
 * letter returns 1 with no purge done. All text written here goes to standard error.
 */
#include "driver.h"

#include <cstdio>
#include <new>

#include <dulvan/console.h>
#include <dulvan/options.h>
#include <dulvan/purge_output.h>
#include <dulvan/version.h>

#include "fatal.h"
#include "purge.h"

using namespace dulvan;

namespace {

bool purge_requested = false;

const char banner_end[] = DULVAN_VERSION_STRING " - removes log records of missing users\n";

// Word for word as the tool has always shown it, "this show help screen" too: scripts and
// the tests compare it byte for byte.
const char usage[] = "usage: dulvan -k | -[vch]\n"
                     "      -k  remove all entries with missing users\n"
                     "      -v  show version information\n"
                     "      -c  show copyright information\n"
                     "      -h  this show help screen\n";

// The compiler fills in date and time when it compiles this source, so rebuilding other sources
// alone leaves them unchanged.
const char version[] =
    "Veskar dulvan, Version " DULVAN_VERSION_STRING ". Compiled on " __DATE__ " at " __TIME__ "\n";

// Each line that is not empty is padded with blanks to 70 characters.
const char* const copyright[] = {
    "Copyright (C) 2026 the dulvan authors",
    "",
    "dulvan is free software under the MIT licence: you may use, copy,",
    "modify, merge, publish and distribute it, and sell copies of it,",
    "provided that the copyright notice and the licence are kept with",
    "every copy. It comes with no warranty of any kind; see LICENSE.",
};
constexpr int copyright_width = 70;

void write_copyright() {
    for (const char* line : copyright) {
        // An empty line goes out bare, as padding would turn it into 70 blanks; the first line, 37
        // characters long, gets 33.
        if (line[0] == '\0')
            std::fputs("\n", stderr);
        else
            std::fprintf(stderr, "%-*s\n", copyright_width, line);
    }
}

} // namespace

int run_driver(int argc, char** argv) {
    console_init();
    // Set before the options are handled, so that a failed new from here on ends in the fatal
    // message.
    std::set_new_handler(fatal_out_of_memory);
    // argc can be 0, and then the null makes program_name fall back to its fixed name.
    set_invocation_name(argc > 0 ? argv[0] : nullptr);
    std::fprintf(stderr, "%s%s", purge_banner_start, banner_end);
    if (argc <= 1) {
        std::fputs(usage, stderr);
        return 1;
    }
    for (;;) {
        switch (next_option(argc, argv, "kvhc")) {
        case 'k':
            purge_requested = true;
            break;
        case 'v':
            std::fputs(version, stderr);
            break;
        case 'c':
            write_copyright();
            break;
        case 'h':
            std::fputs(usage, stderr);
            return 1;
        // The scan is over: -v or -c alone also ends here, with status 0 and no purge.
        case -1:
            if (purge_requested) purge_log();
            return 0;
        default: // the scanner has reported the letter
            return 1;
        }
    }
}
