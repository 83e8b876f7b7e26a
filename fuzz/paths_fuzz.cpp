// CONFIG.PRO and the paths formed from it, judged against a model written from <dulvan/paths.h>:
// config_path, data_directory, is_relative_directory, join_path and change_extension.
#include <dulvan/paths.h>

#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.h"

using namespace dulvan;

namespace {

bool model_relative(const std::string& directory) {
    if (directory.empty()) return true;
    bool drive = directory.size() >= 2 &&
                 ((directory[0] >= 'A' && directory[0] <= 'Z') ||
                  (directory[0] >= 'a' && directory[0] <= 'z')) &&
                 directory[1] == ':';
    return !drive && directory[0] != '\\' && directory[0] != '/';
}

std::optional<std::string> fitting(const std::string& path) {
    if (path.size() >= path_size) return std::nullopt;
    return path;
}

std::optional<std::string> model_config_path(const std::string& config, const std::string& bbs,
                                             const std::string& name) {
    if (config.size() < config_block_size) return std::nullopt;
    std::string block = config.substr(0, config_block_size);
    std::string directory = block.substr(data_directory_offset);
    directory = directory.substr(0, directory.find('\0'));
    std::string base = directory.empty()           ? bbs
                       : model_relative(directory) ? bbs + "\\" + directory
                                                   : directory;
    return fitting(base + "\\" + name);
}

std::optional<std::string> model_change_extension(const std::string& source,
                                                  const std::optional<std::string>& ext,
                                                  std::size_t size) {
    std::string stem = source;
    std::size_t dot = source.rfind('.');
    if (dot != std::string::npos && source.size() - dot <= 4 &&
        source.find_first_of("\\/", dot) == std::string::npos)
        stem = source.substr(0, dot);
    std::string result = stem + ext.value_or("");
    if (result.size() >= size) return std::nullopt;
    return result;
}

void check_change_extension(fuzz::Input& input) {
    std::string source = input.word(120);
    bool has_ext = input.flag();
    std::optional<std::string> ext;
    if (has_ext) ext = input.word(8);
    std::size_t size = input.byte() % 130;
    char dest[140];
    std::memset(dest, '#', sizeof dest);
    char* result = change_extension(dest, size, source.c_str(), ext ? ext->c_str() : nullptr);
    std::optional<std::string> expected = model_change_extension(source, ext, size);
    std::string context = source + " / " + ext.value_or("(null)") + " / " + std::to_string(size);
    if (!expected) {
        fuzz::expect(result == nullptr, "change_extension gave a result that does not fit",
                     context);
        fuzz::expect(size == 0 || dest[0] == '\0', "change_extension left dest unemptied", context);
    } else {
        fuzz::expect(result == dest, "change_extension refused a result that fits", context);
        fuzz::expect(std::string(dest) == *expected, "change_extension gave another name", context);
    }
    for (std::size_t i = size; i < sizeof dest; ++i)
        fuzz::expect(dest[i] == '#', "change_extension wrote past its room", context);
}

void check_join(fuzz::Input& input) {
    // Texts as paths are: ended by their NUL, so none holds one.
    std::string directory = input.word(100), name = input.word(40);
    std::size_t size = input.byte() % 100;
    char dest[120];
    std::memset(dest, '#', sizeof dest);
    int result = join_path(dest, size, directory, name.c_str());
    std::string joined = directory + "\\" + name;
    std::string context = directory + " / " + name;
    if (joined.size() >= size) {
        fuzz::expect(result == -1, "join_path gave a path that does not fit", context);
    } else {
        fuzz::expect(result == 0 && std::memcmp(dest, joined.data(), joined.size() + 1) == 0,
                     "join_path gave another path", context);
    }
    for (std::size_t i = size; i < sizeof dest; ++i)
        fuzz::expect(dest[i] == '#', "join_path wrote past its room", context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const std::filesystem::path folder = fuzz::fresh_folder("paths");
    // The BBS directory in one of its forms: a host path, or a drive mapped to the folder.
    std::string bbs;
    switch (input.byte() % 3) {
    case 0:
        bbs = folder.string();
        fuzz::set_env("DOS_DRIVE_C", nullptr);
        break;
    case 1:
        bbs = "C:\\";
        fuzz::set_env("DOS_DRIVE_C", folder.string().c_str());
        break;
    default:
        bbs = "c:";
        fuzz::set_env("DOS_DRIVE_C", folder.string().c_str());
        break;
    }
    fuzz::set_env(proboard_variable, bbs.c_str());
    std::string directory = input.piece(255);
    std::string config(config_block_size, '\0');
    config.replace(data_directory_offset, std::min(directory.size(), config.size() - 239),
                   directory.substr(0, config.size() - 239));
    std::size_t cut = input.byte();
    if (cut < 8) config.resize(config_block_size - 1 - cut * 200); // short: unreadable
    if (cut == 8) config += input.piece(40);                       // longer: read no further
    fuzz::write_file(folder / config_name, config);
    std::string name = input.word(40);

    ConfigBlock block;
    bool read = read_config_block(&block) == 0;
    fuzz::expect(read == (config.size() >= config_block_size), "the block's reading", bbs);
    if (read) {
        std::string_view got = data_directory(block);
        std::string expected = config.substr(data_directory_offset, config_block_size - 239);
        expected = expected.substr(0, expected.find('\0'));
        fuzz::expect(got == expected, "data_directory", expected);
        fuzz::expect(is_relative_directory(got) == model_relative(expected),
                     "is_relative_directory", expected);
    }
    const char* path = config_path(name.c_str());
    std::optional<std::string> expected = model_config_path(config, bbs, name);
    std::string context = bbs + " / " + directory + " / " + name;
    fuzz::expect((path != nullptr) == expected.has_value(), "config_path's null", context);
    if (path != nullptr) fuzz::expect(*expected == path, "config_path's path", context);

    check_change_extension(input);
    check_join(input);
    return 0;
}
