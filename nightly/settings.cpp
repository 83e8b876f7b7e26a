#include "settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <dulvan/dos_file.h>
#include <dulvan/options.h>
#include <dulvan/paths.h>
#include <dulvan/process.h>
#include <dulvan/shown_text.h>

#include "night_names.h"

using namespace dulvan;

namespace {

// The usage, around the host's example of a drive's folder.
const char usage_head[] =
    "usage: dulvan-nightly [-s | -d | -r night] [-p bbs-directory] [-m letter=folder]...\n"
    "                      [-b backups] [-n nights] [-l minutes] [-t night]\n"
    "      -s  write a summary line to standard output\n"
    "      -d  show what a night would do, and change nothing\n"
    "      -r  undo that night and every later one: its backup, and all written since\n"
    "      -p  the BBS directory (PROBOARD), such as C:\\BBS\n"
    "      -m  the host folder of a drive (DOS_DRIVE_<letter>), such as C=";
const char usage_tail[] =
    "\n"
    "      -b  the folder of the dated backups (NIGHTLY_BACKUPS; default: backups, beside\n"
    "          the log)\n"
    "      -n  how many backups to keep (NIGHTLY_KEEP; default 7)\n"
    "      -l  the minutes (or seconds, 90s) the purge may take before it is stopped\n"
    "          (NIGHTLY_LIMIT; default 60)\n"
    "      -t  the night's name in the file names (NIGHTLY_DATE; default: today, 2026-12-25)\n";

void show_usage(std::FILE* stream) {
    std::fputs(usage_head, stream);
    std::fputs(host_folder_example, stream);
    std::fputs(usage_tail, stream);
}

// A value from the command line or the environment, for a message: one at a time.
const char* shown(const char* text) {
    static ShownText value;
    return shown_on_stderr(&value, text);
}

constexpr int most_kept = 9999;
constexpr int longest_limit = 10080; // a week, in minutes

// A number from 1 to most, in decimal digits only; 0 when the text is none.
int read_number(const char* text, int most) {
    int number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || number > most) return 0;
        number = number * 10 + (*c - '0');
    }
    return number <= most ? number : 0;
}

bool set_keep(const char* text, NightlySettings* settings) {
    int keep = read_number(text, most_kept);
    if (keep > 0) settings->keep = keep;
    return keep > 0;
}

// Minutes, or seconds with an "s" after them: 90s.
bool set_limit(const char* text, NightlySettings* settings) {
    std::size_t length = std::strlen(text);
    bool seconds = length > 1 && text[length - 1] == 's';
    std::string number(text, seconds ? length - 1 : length);
    int limit = read_number(number.c_str(), seconds ? longest_limit * 60 : longest_limit);
    if (limit > 0) settings->limit_seconds = seconds ? limit : limit * 60;
    return limit > 0;
}

bool set_undone(const char* text, NightlySettings* settings) {
    if (!is_night(text)) return false;
    settings->task = NightlyTask::restore;
    settings->undone = text;
    return true;
}

bool set_night(const char* text, NightlySettings* settings) {
    if (!is_night(text)) return false;
    settings->night = text;
    return true;
}

// C=/srv/dosbox/c (C=C:\dosbox\c on Windows): the drive's letter, "=" and its folder.
bool set_drive(const char* text) {
    // The tests below run left to right and stop at the first that fails, so text[1] and text[2]
    // are read only when the characters before them are not the ending NUL. "C=" is refused for
    // its empty folder.
    char drive[] = {text[0], ':', '\0'};
    if (text[0] == '\0' || !dos_has_drive(drive) || text[1] != '=' || text[2] == '\0') return false;
    return set_environment(dos_drive_variable(drive).name, text + 2) == 0;
}

// A folder given relative to the caller's working folder (DOS_DRIVE_C=build/sample/c) is made
// absolute while that folder is still the process's: the purge starts in the BBS directory,
// where the same words would name another folder.
bool pin_relative_folders() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char drive[] = {letter, ':', '\0'};
        std::string variable = dos_drive_variable(drive).name;
        const char* value = std::getenv(variable.c_str());
        if (value == nullptr || value[0] == '\0') continue;
        std::error_code error;
        std::filesystem::path folder(value);
        if (folder.is_absolute()) continue;
        std::filesystem::path absolute = std::filesystem::absolute(folder, error);
        if (error || set_environment(variable.c_str(), absolute.string().c_str()) != 0) {
            report("unable to make %s absolute: give the folder's whole path", variable.c_str());
            return false;
        }
    }
    return true;
}

void set_today(NightlySettings* settings) {
    std::time_t now = std::time(nullptr);
    char today[16] = "";
    // When the local time cannot be had, the name stays empty; read_settings complains only if
    // neither NIGHTLY_DATE nor -t supplies one.
    if (const std::tm* local = std::localtime(&now))
        std::strftime(today, sizeof today, "%Y-%m-%d", local);
    settings->night = today;
}

bool read_environment(NightlySettings* settings) {
    const char* keep = std::getenv("NIGHTLY_KEEP");
    if (keep != nullptr && keep[0] != '\0' && !set_keep(keep, settings)) {
        report("NIGHTLY_KEEP must be a number from 1 to %d, not '%s'", most_kept, shown(keep));
        return false;
    }
    const char* limit = std::getenv("NIGHTLY_LIMIT");
    if (limit != nullptr && limit[0] != '\0' && !set_limit(limit, settings)) {
        report("NIGHTLY_LIMIT must be a number of minutes from 1 to %d (or of seconds, with s), "
               "not '%s'",
               longest_limit, shown(limit));
        return false;
    }
    const char* night = std::getenv("NIGHTLY_DATE");
    if (night != nullptr && night[0] != '\0' && !set_night(night, settings)) {
        report("NIGHTLY_DATE may hold up to %d letters, digits, - and _ only, not '%s'",
               static_cast<int>(longest_night), shown(night));
        return false;
    }
    if (const char* backups = std::getenv("NIGHTLY_BACKUPS")) settings->backups = backups;
    if (const char* program = std::getenv("DULVAN")) settings->program = program;
    return true;
}

// Whether the option's value was taken as a night's name; said, after option_text, when not.
bool night_name_taken(bool taken, const char* option_text) {
    if (!taken)
        report("%s up to %d letters, digits, - and _, not '%s'", option_text,
               static_cast<int>(longest_night), shown(opt_arg));
    return taken;
}

bool read_option(int option, NightlySettings* settings) {
    switch (option) {
    case 's':
        settings->summary = true;
        return true;
    case 'd':
        settings->task = NightlyTask::dry_run;
        return true;
    case 'r':
        return night_name_taken(set_undone(opt_arg, settings), "-r takes the name of a night,");
    case 'p':
        if (set_environment(proboard_variable, opt_arg) == 0) return true;
        report("unable to set PROBOARD");
        return false;
    case 'm':
        if (set_drive(opt_arg)) return true;
        report("-m takes a drive and its folder, such as C=%s, not '%s'", host_folder_example,
               shown(opt_arg));
        return false;
    case 'b':
        settings->backups = opt_arg;
        return true;
    case 'n':
        if (set_keep(opt_arg, settings)) return true;
        report("-n takes a number from 1 to %d, not '%s'", most_kept, shown(opt_arg));
        return false;
    case 'l':
        if (set_limit(opt_arg, settings)) return true;
        report("-l takes a number of minutes from 1 to %d (or of seconds, with s), not '%s'",
               longest_limit, shown(opt_arg));
        return false;
    case 't':
        return night_name_taken(set_night(opt_arg, settings), "-t takes");
    case ':':
        report("option -%c needs a value", opt_char);
        break;
    default:
        report("unknown option -%c", opt_char);
        break;
    }
    show_usage(stderr);
    return false;
}

} // namespace

void report(const char* format, ...) {
    std::fputs("dulvan-nightly: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

SettingsRead read_settings(int argc, char** argv, NightlySettings* settings) {
    set_today(settings);
    if (!read_environment(settings)) return SettingsRead::unusable;
    opt_report = 0; // the scanner's diagnostics would go to standard output, the summary's
    for (int option; (option = next_option(argc, argv, "sdr:p:m:b:n:l:t:h")) != -1;) {
        if (option == 'h') {
            show_usage(stdout);
            return SettingsRead::shown_usage;
        }
        if (!read_option(option, settings)) return SettingsRead::unusable;
    }
    if (opt_index < argc) {
        report("no operands are taken, but '%s' was given", shown(argv[opt_index]));
        return SettingsRead::unusable;
    }
    if (settings->night.empty()) {
        report("the date cannot be had: set NIGHTLY_DATE or give -t");
        return SettingsRead::unusable;
    }
    if (!pin_relative_folders()) return SettingsRead::unusable;
    return SettingsRead::ready;
}
