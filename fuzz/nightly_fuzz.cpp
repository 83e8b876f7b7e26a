// The nightly's settings and the names in its backups folder. The settings, from any options
// and NIGHTLY_* values: ready only with a count of nights from 1 to 9999 and a night's name of
// letters, digits, "-" and "_" (at most 32), the count being the last one given. The folder,
// holding any planted names beside tonight's backup: the night keeps tonight's backup and the
// nights it counts, leaves every name it does not make alone, and never follows or deletes an
// entry that is no regular file.
#include <dulvan/folder.h>
#include <dulvan/options.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backups.h"
#include "fuzz_support.h"
#include "settings.h"

namespace fs = std::filesystem;
using namespace dulvan;

namespace {

bool good_night(const std::string& night) {
    if (night.empty() || night.size() > 32) return false;
    for (char c : night)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_'))
            return false;
    return true;
}

void check_settings(fuzz::Input& input) {
    std::string keep = input.word(8), night = input.word(40);
    fuzz::set_env("NIGHTLY_KEEP", input.flag() ? keep.c_str() : nullptr);
    fuzz::set_env("NIGHTLY_DATE", input.flag() ? night.c_str() : nullptr);
    fuzz::set_env("NIGHTLY_BACKUPS", nullptr);
    std::vector<std::string> words = {"dulvan-nightly"};
    for (std::size_t count = input.byte() % 6; count > 0; --count)
        words.push_back(input.word(40));
    fuzz::ArgumentVector arguments(words);
    std::vector<char*>& argv = arguments.argv;
    opt_index = 1;
    opt_pos = 1;
    opt_report = 0;
    NightlySettings settings;
    SettingsRead read;
    {
        fuzz::Silenced silenced;
        read = read_settings(static_cast<int>(words.size()), argv.data(), &settings);
    }
    std::string context;
    for (const std::string& word : words)
        context += word + " | ";
    if (read != SettingsRead::ready) return;
    fuzz::expect(settings.keep >= 1 && settings.keep <= 9999, "a count of nights out of range",
                 context);
    fuzz::expect(good_night(settings.night), "a night's name outside its grammar", settings.night);
}

// Planted names, each a file of one byte unless it is made a folder or a link.
void check_folder(fuzz::Input& input) {
    static const fs::path root = fuzz::fresh_folder("nightly");
    fs::path folder = root / "backups";
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder);
    fs::path outside = root / "outside.BAK";
    fuzz::write_file(outside, "outside");
    const std::string tonight = "BINLOG-2026-01-22";
    fuzz::write_file(folder / (tonight + ".BAK"), "tonight's backup");
    fuzz::write_file(folder / (tonight + ".txt"), "tonight's list");
    std::map<std::string, std::string> planted; // files: name, and what it holds
    std::set<std::string> folders;
    for (std::size_t count = input.byte() % 12; count > 0; --count) {
        std::string name = input.word(48);
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
            fuzz::exists(folder / name))
            continue;
        switch (input.byte() % 5) {
        case 0:
            fs::create_directory(folder / name, error);
            folders.insert(name);
            break;
        case 1:
            fs::create_symlink(outside, folder / name, error); // may go, but is never followed
            break;
        default:
            std::string content = input.piece(16);
            fuzz::write_file(folder / name, content);
            planted[name] = content;
            break;
        }
    }
    int keep = 1 + input.byte() % 8;

    Backups backups;
    FolderWay way;
    std::string dos = folder.string();
    fuzz::expect(folder_open(dos.c_str(), &backups.folder, &way) == FolderOpen::opened,
                 "the backups folder cannot be opened");
    folder_use_exact_names(backups.folder); // as the night holds it
    fuzz::expect(read_backups(&backups), "the backups folder cannot be read");
    {
        fuzz::Silenced silenced;
        keep_newest(&backups, tonight, keep);
    }
    std::string context = "keep " + std::to_string(keep);
    for (const auto& name : planted)
        context += " | " + name.first;
    for (const std::string& name : folders)
        context += " | " + name + "/";

    fuzz::expect(fuzz::read_file(folder / (tonight + ".BAK")) == "tonight's backup",
                 "tonight's backup is gone", context);
    fuzz::expect(fuzz::read_file(folder / (tonight + ".txt")) == "tonight's list",
                 "tonight's list is gone", context);
    fuzz::expect(fuzz::read_file(outside) == "outside", "a link was followed", context);
    for (const std::string& name : folders)
        fuzz::expect(fs::is_directory(folder / name), "a folder was removed", name);
    for (const auto& [name, content] : planted)
        if (name.rfind("BINLOG-", 0) != 0)
            fuzz::expect(fuzz::read_file(folder / name) == content,
                         "a name the night does not make was touched", name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    check_settings(input);
    check_folder(input);
    return 0;
}
