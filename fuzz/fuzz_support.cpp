#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

std::uint8_t Input::byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
}

std::string Input::piece(std::size_t most) {
    std::size_t length = std::min<std::size_t>({byte(), most, size_});
    std::string piece(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return piece;
}

std::string Input::word(std::size_t most) {
    std::string word;
    while (size_ > 0 && word.size() < most) {
        char c = static_cast<char>(byte());
        if (c == '\0') break;
        word += c;
    }
    return word;
}

std::string Input::rest() {
    std::string rest(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return rest;
}

ArgumentVector::ArgumentVector(const std::vector<std::string>& words) {
    for (const std::string& word : words)
        buffers.emplace_back(word.c_str(), word.c_str() + word.size() + 1);
    for (std::vector<char>& buffer : buffers)
        argv.push_back(buffer.data());
    argv.push_back(nullptr);
}

std::filesystem::path fresh_folder(const std::string& name) {
    int pid = static_cast<int>(getpid());
    std::error_code error;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path(error) / ("dulvan-fuzz-" + std::to_string(pid)) / name;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    if (error) broken("the scratch folder cannot be made", folder.string());
    return folder;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) broken("a scratch file cannot be written", path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

void set_env(const char* name, const char* value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

Silenced::Silenced() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    int nowhere = open("/dev/null", O_WRONLY);
    if (saved_out_ < 0 || saved_err_ < 0 || nowhere < 0) broken("the output cannot be silenced");
    dup2(nowhere, 1);
    dup2(nowhere, 2);
    close(nowhere);
}

Silenced::~Silenced() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
}

void broken(const char* what, const std::string& context) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    if (!context.empty()) std::fprintf(stderr, "  %s\n", visible(context).c_str());
    std::fflush(stderr);
    std::abort();
}

std::string visible(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0xF];
        }
    }
    return shown;
}

std::uint32_t zlib_crc32(const void* data, std::size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const Bytef* bytes = static_cast<const Bytef*>(data);
    while (length > 0) { // zlib takes lengths of an unsigned int
        uInt step = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        crc = crc32(crc, bytes, step);
        bytes += step;
        length -= step;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint32_t model_key(const std::string& text) {
    std::string upper = text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ~zlib_crc32(upper.data(), upper.size());
}

} // namespace fuzz
