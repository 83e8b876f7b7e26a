// Without libFuzzer: runs a target on every file of the folders and files it is given, as
// libFuzzer runs a corpus, so that every build checks every input kept. A broken promise
// aborts, naming the input first.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace {

bool replay(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read '%s'\n", path.string().c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s\n", path.string().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        std::filesystem::path given = argv[i];
        if (!std::filesystem::is_directory(given, error)) {
            if (!replay(given)) return 1;
            ++replayed;
            continue;
        }
        std::vector<std::filesystem::path> inputs;
        for (const auto& entry : std::filesystem::directory_iterator(given, error))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        for (const std::filesystem::path& input : inputs) {
            if (!replay(input)) return 1;
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    // A corpus that is empty or missing checks nothing: that is a fault of the build.
    return replayed > 0 ? 0 : 1;
}
