// Lays out a small sample installation in the folder of a DOS drive C:, for trying dulvan:
//   BBS/CONFIG.PRO          naming the data directory C:\BBS\USERS
//   BBS/BINLOG.PB           records of present users, in mixed case, and of missing ones
//   BBS/USERS/USERSIDX.BBS  four users
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <dulvan/dos_file.h>
#include <dulvan/file.h>
#include <dulvan/paths.h>
#include <dulvan/records.h>
#include <dulvan/user_index.h>

using namespace dulvan;

namespace {

struct User {
    const char* name;
    const char* alias;
};

// The position gives the record number in the index: Sysop is 1 and Alan Turing 4.
const User users[] = {
    {"Sysop", "The Boss"},
    {"John Doe", "JD"},
    {"Mary Smith", "Modem Mary"},
    {"Alan Turing", "Enigma"},
};

struct Entry {
    const char* name;
    const char* activity;
};

// Of the ten records six belong to users above, two of them spelled in another case. The four of
// Old Member, Guest 42 and Zed Departed have no user and are the ones a purge should remove.
const Entry log_entries[] = {
    {"Sysop", "Logged on at node 1"},      {"john doe", "Downloaded DOOM1.ZIP"},
    {"Old Member", "Logged on at node 2"}, {"MARY SMITH", "Posted in Local Chat"},
    {"Guest 42", "Paged the sysop"},       {"Alan Turing", "Read 12 messages"},
    {"Old Member", "Uploaded QMODEM.ZIP"}, {"John Doe", "Logged off"},
    {"Zed Departed", "Played Tradewars"},  {"Mary Smith", "Logged off"},
};

constexpr std::uint16_t record_size = 200;
// The name runs from here to the activity text at 64, which leaves 54 characters and a NUL. The
// copies in write_log are unchecked, so longer names in the table would run into the activity.
constexpr std::size_t name_offset = 9;

// Mode "wb" empties a file left by an earlier run, so that no old records remain behind the new
// ones.
bool create_empty(const std::string& path) {
    File file = dos_open(path.c_str(), "wb");
    return file && file_close(file) == 0;
}

int write_config(const std::string& path) {
    // The block starts zeroed, so everything but the directory is zero. The directory is written
    // as a DOS path, not as the host folder given on the command line.
    ConfigBlock block{};
    std::strcpy(reinterpret_cast<char*>(block.bytes) + data_directory_offset, "C:\\BBS\\USERS");
    File file = dos_open(path.c_str(), "wb");
    if (!file || std::fwrite(block.bytes, sizeof block.bytes, 1, file.get()) != 1) return -1;
    return file_close(file);
}

int write_index(const std::string& path) {
    if (!create_empty(path)) return -1;
    // Records are numbered from 1, here and in write_log.
    std::int32_t number = 1;
    for (const User& user : users) {
        UserIndexEntry entry;
        make_index_entry(&entry, user.name, user.alias);
        unsigned char bytes[index_entry_size];
        encode_index_entry(entry, bytes);
        if (write_record(path.c_str(), number++, bytes, sizeof bytes) < 0) return -1;
    }
    return 0;
}

int write_log(const std::string& path) {
    if (!create_empty(path)) return -1;
    std::int32_t number = 1;
    for (const Entry& entry : log_entries) {
        // Cleared for each record, so no text of the previous one remains after a shorter name.
        unsigned char record[record_size] = {};
        record[0] = static_cast<unsigned char>(number); // a sequence number, for the eye
        std::strcpy(reinterpret_cast<char*>(record) + name_offset, entry.name);
        std::strcpy(reinterpret_cast<char*>(record) + 64, entry.activity);
        if (write_record(path.c_str(), number++, record, record_size) < 0) return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make-sample folder-of-drive-c\n", stderr);
        return 1;
    }
    std::string bbs = std::string(argv[1]) + "/BBS";
    std::error_code error;
    // The folders must exist before the files are written. With the error code passed, a failure
    // is reported below instead of thrown.
    std::filesystem::create_directories(bbs + "/USERS", error);
    // The first failure skips the remaining files; those already written stay.
    if (error || write_config(bbs + "/CONFIG.PRO") < 0 ||
        write_index(bbs + "/USERS/USERSIDX.BBS") < 0 || write_log(bbs + "/BINLOG.PB") < 0) {
        std::fprintf(stderr, "make-sample: unable to lay out '%s'.\n", bbs.c_str());
        return 1;
    }
    return 0;
}
