// The purge end to end, run as the program (dulvan -k) in an installation built from the
// input: any index and log (repeated and partial entries, names in other cases, a trailing
// part of a record), every form of the data directory (a drive's path, a relative one, an
// empty one), names on disk in lower case, and the states a sysop's folder may be in (a
// backup in the way, a killed run's work file, no index, a short CONFIG.PRO, the log a folder
// or a link out of the BBS folder). Judged by what the manual promises: a purge that succeeds
// keeps the old log whole as its backup and writes exactly the whole records of the users the
// index holds, in order; one that fails changes neither the log nor an earlier backup; neither
// touches anything outside the BBS folder. The program runs as a child, so this target's
// coverage is of the judging alone: its strength is the judging of many installations.
#include <dulvan/binlog.h>
#include <dulvan/user_index.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.h"

namespace fs = std::filesystem;
using namespace dulvan;

namespace {

// Spawned, not forked: a fork copies the sanitizers' large maps at every input.
int run_purge(const fs::path& cwd, const std::string& proboard, const fs::path& drive) {
    std::string drive_setting = "DOS_DRIVE_C=" + drive.string();
    std::string proboard_setting = "PROBOARD=" + proboard;
    char* env[] = {const_cast<char*>(proboard_setting.c_str()),
                   const_cast<char*>(drive_setting.c_str()), const_cast<char*>("LC_ALL=C"),
                   nullptr};
    char* argv[] = {const_cast<char*>("dulvan"), const_cast<char*>("-k"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr || chdir(cwd.c_str()) != 0)
        fuzz::broken("the purge's folder cannot be entered");
    pid_t child = 0;
    int spawned = posix_spawn(&child, DULVAN_PROGRAM, &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    if (chdir(here) != 0 || spawned != 0) fuzz::broken("the purge cannot be started");
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        ;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::string record_of(const std::string& name, std::uint8_t tag) {
    std::string record(binlog_record_size, static_cast<char>(tag));
    record.replace(binlog_user_name_offset, std::min(name.size(), binlog_user_name_room),
                   name.substr(0, binlog_user_name_room));
    if (name.size() < binlog_user_name_room) record[binlog_user_name_offset + name.size()] = '\0';
    return record;
}

std::string cased(const std::string& name, bool lower) {
    std::string text = name;
    for (char& c : text) {
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string entry_of(std::uint32_t key) {
    unsigned char entry[index_entry_size];
    encode_index_entry(UserIndexEntry{key, ~key}, entry);
    return std::string(reinterpret_cast<const char*>(entry), index_entry_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    static const fs::path root = fuzz::fresh_folder("purge");
    std::error_code error;
    fs::remove_all(root / "c", error);
    fs::remove_all(root / "outside", error);
    std::uint8_t form = input.byte(), state = input.byte();
    bool lower = (form & 4) != 0; // the names on disk in lower case
    fs::path bbs = root / "c" / cased("BBS", lower);
    fs::path users_folder = bbs / cased("USERS", lower);
    fs::create_directories(users_folder);
    fs::create_directories(root / "outside");
    fuzz::write_file(root / "outside" / "SECRET.PB", "outside the BBS folder");

    std::string directory;
    fs::path index_folder = users_folder;
    switch (form % 4) {
    case 0:
        directory = "C:\\BBS\\USERS";
        break;
    case 1:
        directory = "USERS";
        break;
    case 2:
        directory = lower ? "c:\\bbs\\users\\" : "C:\\BBS\\USERS\\";
        break;
    default:
        directory = "";
        index_folder = bbs;
        break;
    }
    std::string config(2000, '\0');
    config.replace(239, directory.size(), directory);
    if ((state & 7) == 1) config.resize(1000 + input.byte()); // short: unreadable
    fuzz::write_file(bbs / cased("CONFIG.PRO", lower), config);

    std::vector<std::string> names;
    for (std::size_t count = 1 + input.byte() % 10; count > 0; --count)
        names.push_back(input.word(binlog_user_name_room + 4));
    std::set<std::uint32_t> users;
    std::string index;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::uint8_t pick = input.byte();
        if (pick % 3 == 0) continue; // a user who has left
        std::uint32_t key = fuzz::model_key(names[i].substr(0, binlog_user_name_room));
        users.insert(key);
        index += entry_of(key);
        if (pick % 5 == 0) index += entry_of(key); // the same name twice
    }
    index += input.piece(7); // a trailing part of an entry, which is no entry
    bool no_index = (state & 7) == 2;
    if (!no_index) fuzz::write_file(index_folder / cased("USERSIDX.BBS", lower), index);

    std::string log;
    std::string kept;
    for (std::size_t count = input.byte() % 24; count > 0; --count) {
        std::uint8_t pick = input.byte();
        std::string name = names[pick % names.size()];
        if (pick & 0x80) name = cased(name, (pick & 0x40) != 0); // another case, the same user
        std::string record = record_of(name, pick);
        log += record;
        if (users.count(fuzz::model_key(name.substr(0, binlog_user_name_room))) != 0)
            kept += record;
    }
    log += input.piece(199); // a trailing part of a record, which is no record
    fs::path log_path = bbs / cased("BINLOG.PB", lower);
    fs::path backup_path = bbs / cased("BINLOG.BAK", lower);
    fs::path work_path = bbs / cased("BINLOG.$$$", lower);
    switch (state & 7) {
    case 3:
        fs::create_directory(log_path);
        break;
    case 4:
        fs::create_symlink(root / "outside" / "SECRET.PB", log_path);
        break;
    default:
        fuzz::write_file(log_path, log);
        break;
    }
    std::string old_backup = "an earlier backup";
    bool backup_in_way = (state & 0x10) != 0;
    if (backup_in_way) fuzz::write_file(backup_path, old_backup);
    if (state & 0x20) fuzz::write_file(work_path, "a killed run's work");

    bool from_bbs = (state & 0x40) != 0;
    int status = run_purge(from_bbs ? bbs : root, lower ? "c:\\bbs" : "C:\\BBS", root / "c");
    std::string context = "form " + std::to_string(form) + ", state " + std::to_string(state) +
                          ", status " + std::to_string(status);

    fuzz::expect(status == 0 || status == 1, "the purge ended by neither 0 nor 1", context);
    fuzz::expect(fuzz::read_file(root / "outside" / "SECRET.PB") == "outside the BBS folder",
                 "a file outside the BBS folder changed", context);
    for (const auto& entry : fs::directory_iterator(root / "outside"))
        fuzz::expect(entry.path().filename() == "SECRET.PB",
                     "a file appeared outside the BBS folder", entry.path().string());
    int kind = state & 7;
    bool log_is_file = kind != 3 && kind != 4;
    // An index of no users is refused: a purge by it would remove every record.
    bool sound =
        log_is_file && !no_index && index.size() >= index_entry_size && kind != 1 && !backup_in_way;
    fuzz::expect((status == 0) == sound,
                 sound ? "a purge of a sound installation failed"
                       : "a purge succeeded where it "
                         "must refuse",
                 context);
    if (status == 0) {
        fuzz::expect(fuzz::read_file(backup_path) == log, "the backup is not the old log", context);
        fuzz::expect(fuzz::read_file(log_path) == kept,
                     "the new log is not the records of the users the index holds", context);
        fuzz::expect(!fuzz::exists(work_path), "a work file is left", context);
        return 0;
    }
    if (log_is_file)
        fuzz::expect(fuzz::read_file(log_path) == log, "a failed purge changed the log", context);
    else if (kind == 3)
        fuzz::expect(fs::is_directory(log_path), "a failed purge changed the log's folder",
                     context);
    else
        fuzz::expect(fs::is_symlink(log_path), "a failed purge changed the log's link", context);
    if (backup_in_way)
        fuzz::expect(fuzz::read_file(backup_path) == old_backup,
                     "a failed purge changed an earlier backup", context);
    else
        fuzz::expect(!fuzz::exists(backup_path), "a failed purge left a backup", context);
    return 0;
}
