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

// Whether the argument at opt_index starts options: "-" or "/" and more, but not "--", which
// ends them and is passed over.
static bool at_options(int argc, char** argv) {
    if (opt_index >= argc) return false;
    const char* word = argv[opt_index];
    if (word[0] != '-' && word[0] != '/') return false;
    if (word[1] == '\0') return false;
    if (std::strcmp(word, "--") == 0) {
        ++opt_index;
        return false;
    }
    return true;
}

// The argument of a letter whose argument is the rest of its word or the next word.
static int take_argument(int argc, char** argv, char* word, int letter) {
    ++opt_index;
    if (word[opt_pos] != '\0') {
        opt_arg = word + opt_pos;
        opt_pos = 1;
        return letter;
    }
    opt_pos = 1;
    if (opt_index >= argc) {
        report(argv, "option requires an argument", letter);
        return ':';
    }
    opt_arg = argv[opt_index++];
    return letter;
}

int next_option(int argc, char** argv, const char* options) {
    if (opt_pos == 1 && !at_options(argc, argv)) return -1;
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
    if (listed[1] == ':') return take_argument(argc, argv, word, letter);
    if (word[opt_pos] == '\0') {
        ++opt_index;
        opt_pos = 1;
    }
    opt_arg = nullptr;
    return letter;
}

} // namespace dulvan
