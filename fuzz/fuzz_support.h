// What the fuzz targets share: the input taken apart piece by piece, a scratch folder of the
// process's own, and one way to report a broken promise. A target's entry point is libFuzzer's;
// without libFuzzer, replay_main.cpp calls it on every input of a corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Takes an input apart from its front; once it is used up, every piece is empty or zero.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte();
    bool flag() { return (byte() & 1) != 0; }
    // A piece of up to most bytes, its length given by the byte before it.
    std::string piece(std::size_t most);
    // The bytes up to the next NUL (which is taken too), at most most of them.
    std::string word(std::size_t most);
    // All that is left.
    std::string rest();
    bool empty() const { return size_ == 0; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// The words as a program's argument vector gives them: each NUL-ended in a buffer of its own,
// which the scanner may change, and a null after the last.
struct ArgumentVector {
    explicit ArgumentVector(const std::vector<std::string>& words);
    std::vector<std::vector<char>> buffers;
    std::vector<char*> argv;
};

// A folder of this process's own, made empty at each call: <temp>/dulvan-fuzz-<pid>/<name>.
std::filesystem::path fresh_folder(const std::string& name);

void write_file(const std::filesystem::path& path, const std::string& bytes);
// The file's bytes, or "<missing>" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
bool exists(const std::filesystem::path& path);

// Sets or (for null) unsets an environment variable.
void set_env(const char* name, const char* value);

// A broken promise: says which, with the input's context, and aborts, so that libFuzzer keeps
// the input and the replay fails.
[[noreturn]] void broken(const char* what, const std::string& context = std::string());
inline void expect(bool holds, const char* what, const std::string& context = std::string()) {
    if (!holds) broken(what, context);
}

// While one lives, standard output and standard error go nowhere: the calls judged may say
// much, and what libFuzzer and the sanitizers say before and after must still be seen.
class Silenced {
  public:
    Silenced();
    ~Silenced();
    Silenced(const Silenced&) = delete;
    Silenced& operator=(const Silenced&) = delete;

  private:
    int saved_out_, saved_err_;
};

// The text with every byte outside printable ASCII as \xHH, for a report.
std::string visible(const std::string& text);

// The name key of a text computed apart from the library, by zlib: the CRC-32 register before
// its final complement, over the text with ASCII letters upper-cased.
std::uint32_t model_key(const std::string& text);
std::uint32_t zlib_crc32(const void* data, std::size_t length);

} // namespace fuzz
