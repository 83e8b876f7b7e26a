#include <dulvan/options.h>

#include <cstdio>
#include <cstring>

#include "bytes.h"

namespace dulvan {

int opt_index = 1;
int opt_report = 1;
int opt_pos = 1;
int opt_char = 0;
char* opt_arg = nullptr;

void lower_program_name(char* name) {
    // In place, as the tool always has: the caller's argv[0] shows it lowered after a
    // diagnostic, and the tests of the usage text rely on that.
    lower_case_in_place(name);
}

static void report(char** argv, const char* problem, int letter) {
    if (opt_report == 0) return;
    lower_program_name(argv[0]);
    std::printf("%s: %s -- '%c'\n", argv[0], problem, letter);
}

int next_option(int argc, char** argv, const char* options) {
    if (opt_pos == 1) {
        if (opt_index >= argc) return -1;
        const char* word = argv[opt_index];
        if (word[0] != '-' && word[0] != '/') return -1;
        if (word[1] == '\0') return -1;
        if (std::strcmp(word, "--") == 0) {
            ++opt_index;
            return -1;
        }
    }
    char* word = argv[opt_index];
    opt_char = static_cast<signed char>(word[opt_pos]);
    int letter = static_cast<unsigned char>(word[opt_pos]);
    const char* listed = letter == ':' ? nullptr : std::strchr(options, letter);
    if (listed == nullptr) {
        report(argv, "unknown option", letter);
        ++opt_index;
        opt_pos = 1;
        return '?';
    }
    ++opt_pos;
    if (listed[1] == ':') {
        if (word[opt_pos] != '\0') {
            opt_arg = word + opt_pos;
            ++opt_index;
            opt_pos = 1;
            return letter;
        }
        ++opt_index;
        opt_pos = 1;
        if (opt_index >= argc) {
            report(argv, "option requires an argument", letter);
            return ':';
        }
        opt_arg = argv[opt_index];
        ++opt_index;
        return letter;
    }
    if (word[opt_pos] == '\0') {
        ++opt_index;
        opt_pos = 1;
    }
    opt_arg = nullptr;
    return letter;
}

} // namespace dulvan
