#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/paths.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dulvan {

// Building a config path overwrites this one too, since config_path reads the block through
// system_path.
static char system_buffer[path_size];
static char config_buffer[path_size];

const char* proboard_setting() {
    return std::getenv(proboard_variable);
}

const char* bbs_directory() {
    const char* directory = proboard_setting();
    // What DOS's printf made of a null text: the messages and paths of an unset PROBOARD
    // show it, and the tests and sysops' scripts rely on it.
    return directory != nullptr ? directory : "(null)";
}

int join_path(char* dest, std::size_t size, std::string_view directory, const char* name) {
    int length = std::snprintf(dest, size, "%.*s\\%s", static_cast<int>(directory.size()),
                               directory.data(), name);
    // snprintf returns the length it needed without the NUL, so a length equal to size is already
    // cut short.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        if (size > 0) dest[0] = '\0';
        return -1;
    }
    return 0;
}

char* system_path(const char* name) {
    if (join_path(system_buffer, sizeof system_buffer, bbs_directory(), name) < 0) return nullptr;
    return system_buffer;
}

File open_system_file(const char* name, const char* mode) {
    const char* path = system_path(name);
    return path != nullptr ? dos_open(path, mode) : File();
}

int read_config_block(ConfigBlock* block) {
    File config = open_system_file(config_name, "rb");
    if (!config) return -1;
    return std::fread(block->bytes, sizeof block->bytes, 1, config.get()) == 1 ? 0 : -1;
}

// The view points into block, which must outlive it; a field without a NUL runs to the block's
// end.
std::string_view data_directory(const ConfigBlock& block) {
    const char* start = reinterpret_cast<const char*>(block.bytes) + data_directory_offset;
    std::size_t room = config_block_size - data_directory_offset;
    const void* nul = std::memchr(start, '\0', room);
    return std::string_view(start, nul != nullptr ? static_cast<const char*>(nul) - start : room);
}

bool is_relative_directory(std::string_view directory) {
    if (directory.empty()) return true; // no parts: the BBS directory itself
    bool has_drive = directory.size() >= 2 && dos_has_drive(directory.data());
    return !has_drive && !dos_is_separator(directory[0]);
}

char* config_path(const char* name) {
    ConfigBlock block;
    if (read_config_block(&block) < 0) return nullptr;
    std::string_view directory = data_directory(block);
    char in_bbs_directory[path_size];
    if (directory.empty()) {
        // The BBS, started in its own directory, finds its data there.
        directory = bbs_directory();
    } else if (is_relative_directory(directory)) {
        // The BBS is started in its own directory, and finds a relative one from there.
        if (join_path(in_bbs_directory, sizeof in_bbs_directory, bbs_directory(), "") < 0 ||
            directory.size() >= sizeof in_bbs_directory - std::strlen(in_bbs_directory))
            return nullptr;
        std::strncat(in_bbs_directory, directory.data(), directory.size());
        directory = in_bbs_directory;
    }
    if (join_path(config_buffer, sizeof config_buffer, directory, name) < 0) return nullptr;
    return config_buffer;
}

File open_config_file(const char* name, const char* mode) {
    const char* path = config_path(name);
    return path != nullptr ? dos_open(path, mode) : File();
}

char* change_extension(char* dest, std::size_t size, const char* source, const char* ext) {
    // The result's length is known before anything is copied, so that a source longer than
    // dest whose extension is cut or shortened still fits.
    std::size_t stem = std::strlen(source);
    if (const char* dot = std::strrchr(source, '.')) {
        if (std::strlen(dot) <= 4 && std::strpbrk(dot, "\\/") == nullptr)
            stem = static_cast<std::size_t>(dot - source);
    }
    std::size_t ext_length = ext != nullptr ? std::strlen(ext) : 0;
    if (stem + ext_length >= size) {
        if (size > 0) dest[0] = '\0';
        return nullptr;
    }
    std::memmove(dest, source, stem); // dest may be source itself
    std::memcpy(dest + stem, ext != nullptr ? ext : "", ext_length + 1);
    return dest;
}

} // namespace dulvan
