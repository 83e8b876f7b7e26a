// The option scanner on any argument vector and option string, judged call by call against a
// getopt-style model written from <dulvan/options.h>: the result, opt_index, opt_pos,
// opt_char, opt_arg (by where it points) and the invocation name lowered by a diagnostic.
#include <dulvan/options.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace dulvan;

namespace {

struct Model {
    int index = 1, pos = 1, letter = 0;
    char* arg = nullptr;
    bool reported = false;
};

int model_next(Model& m, int argc, char** argv, const char* options, bool report) {
    if (m.pos == 1) {
        if (m.index >= argc) return -1;
        const char* a = argv[m.index];
        if (a[0] != '-' && a[0] != '/') return -1;
        if (a[1] == '\0') return -1;
        if (std::strcmp(a, "--") == 0) {
            ++m.index;
            return -1;
        }
    }
    char* a = argv[m.index];
    unsigned char c = static_cast<unsigned char>(a[m.pos]);
    m.letter = static_cast<signed char>(a[m.pos]);
    const char* found = nullptr;
    for (const char* o = options; *o != '\0'; ++o)
        if (static_cast<unsigned char>(*o) == c && c != ':') {
            found = o;
            break;
        }
    if (found == nullptr) {
        m.reported = m.reported || report;
        ++m.index;
        m.pos = 1;
        return '?';
    }
    if (found[1] == ':') {
        ++m.pos;
        if (a[m.pos] != '\0') {
            m.arg = a + m.pos;
            ++m.index;
            m.pos = 1;
            return c;
        }
        ++m.index;
        if (m.index >= argc) {
            m.reported = m.reported || report;
            m.pos = 1;
            return ':';
        }
        m.arg = argv[m.index];
        ++m.index;
        m.pos = 1;
        return c;
    }
    ++m.pos;
    if (a[m.pos] == '\0') {
        ++m.index;
        m.pos = 1;
    }
    m.arg = nullptr;
    return c;
}

std::string lowered(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    bool report = input.flag();
    std::string options = input.word(12);
    // The words, each NUL-ended in its own buffer, as a command line gives them.
    std::vector<std::string> words;
    for (std::size_t count = input.byte() % 8; count > 0 && !input.empty(); --count)
        words.push_back(input.word(60));
    if (words.empty()) words.push_back("DULVAN.EXE");
    fuzz::ArgumentVector arguments(words);
    std::vector<char*>& argv = arguments.argv;
    int argc = static_cast<int>(words.size());

    opt_index = 1;
    opt_pos = 1;
    opt_char = 0;
    opt_arg = nullptr;
    opt_report = report ? 1 : 0;
    Model m;
    std::string context = options;
    for (const std::string& word : words)
        context += " | " + word;
    for (int call = 0; call < 200; ++call) {
        int expected = model_next(m, argc, argv.data(), options.c_str(), report);
        int got;
        {
            fuzz::Silenced silenced;
            got = next_option(argc, argv.data(), options.c_str());
        }
        fuzz::expect(got == expected, "next_option's result", context);
        fuzz::expect(opt_index == m.index, "opt_index", context);
        fuzz::expect(opt_pos == m.pos, "opt_pos", context);
        if (got != -1) fuzz::expect(opt_char == m.letter, "opt_char", context);
        fuzz::expect(opt_arg == m.arg, "opt_arg", context);
        if (got == -1) break;
    }
    std::string name = words[0];
    fuzz::expect(std::string(argv[0]) == (m.reported ? lowered(name) : name),
                 "the invocation name after the diagnostics", context);
    return 0;
}
