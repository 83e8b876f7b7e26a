// The log's records and files of fixed-size records, judged against a model written from
// <dulvan/binlog.h> and <dulvan/records.h>: binlog_user_name and binlog_user_key on any
// record, and record_count, read_record and write_record on any file, size and number.
#include <dulvan/binlog.h>
#include <dulvan/records.h>
#include <dulvan/user_index.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace dulvan;

namespace {

void check_log_record(fuzz::Input& input) {
    std::string record = input.piece(255);
    record.resize(binlog_record_size, static_cast<char>(input.byte()));
    std::string name = record.substr(binlog_user_name_offset);
    name = name.substr(0, name.find('\0'));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record.data());
    fuzz::expect(binlog_user_name(bytes) == name, "binlog_user_name", name);
    std::string_view keyed;
    fuzz::expect(binlog_user_key(bytes, &keyed) == fuzz::model_key(name), "binlog_user_key", name);
    fuzz::expect(keyed == name, "binlog_user_key's name", name);
}

void check_record_file(fuzz::Input& input, const std::filesystem::path& folder) {
    std::string file = input.piece(255) + input.piece(255);
    std::uint16_t size = static_cast<std::uint16_t>(input.byte() % 40);
    std::int32_t number = static_cast<std::int8_t>(input.byte());
    std::filesystem::path path = folder / "RECORDS.DAT";
    fuzz::write_file(path, file);
    std::string dos = path.string();
    std::string context = std::to_string(file.size()) + " bytes, size " + std::to_string(size) +
                          ", number " + std::to_string(number);

    std::int32_t count = record_count(dos.c_str(), size);
    if (size > 0)
        fuzz::expect(count == static_cast<std::int32_t>(file.size() / size), "record_count",
                     context);

    std::vector<char> buffer(size + 1, '#');
    int read = read_record(dos.c_str(), number, buffer.data(), size);
    bool whole = size > 0 && number >= 1 && static_cast<std::size_t>(number) * size <= file.size();
    fuzz::expect((read == 0) == whole, "read_record's result", context);
    if (whole)
        fuzz::expect(std::memcmp(buffer.data(), file.data() + (number - 1) * size, size) == 0,
                     "read_record's bytes", context);
    fuzz::expect(buffer[size] == '#', "read_record wrote past its buffer", context);

    std::string written = input.piece(40);
    written.resize(size, 'w');
    int wrote = write_record(dos.c_str(), number, written.data(), size);
    std::string after = fuzz::read_file(path);
    if (number < 1 || size == 0) {
        fuzz::expect(wrote == -1, "write_record of a number below 1 or a size of 0", context);
        fuzz::expect(after == file, "a refused write_record changed the file", context);
        return;
    }
    fuzz::expect(wrote == 0, "write_record failed", context);
    std::string expected = file;
    std::size_t at = static_cast<std::size_t>(number - 1) * size;
    if (expected.size() < at + size) expected.resize(std::max(expected.size(), at), '\0');
    expected.replace(at, std::min<std::size_t>(size, expected.size() - at), written);
    fuzz::expect(after == expected, "write_record's file", context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const std::filesystem::path folder = fuzz::fresh_folder("records");
    check_log_record(input);
    check_record_file(input, folder);
    return 0;
}
