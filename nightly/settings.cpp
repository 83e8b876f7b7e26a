#include "settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dulvan/dos_file.h>
#include <dulvan/options.h>
#include <dulvan/paths.h>
#include <dulvan/process.h>

using namespace dulvan;

namespace {

// The usage, around the host's example of a drive's folder.
const char usage_head[] =
    "usage: dulvan-nightly [-s] [-p bbs-directory] [-m letter=folder]... [-b backups]\n"
    "                      [-n nights] [-t night]\n"
    "      -s  write a summary line to standard output\n"
    "      -p  the BBS directory (PROBOARD), such as C:\\BBS\n"
    "      -m  the host folder of a drive (DOS_DRIVE_<letter>), such as C=";
const char usage_tail[] =
    "\n"
    "      -b  the folder of the dated backups (NIGHTLY_BACKUPS; default: backups, beside\n"
    "          the log)\n"
    "      -n  how many backups to keep (NIGHTLY_KEEP; default 7)\n"
    "      -t  the night's name in the file names (NIGHTLY_DATE; default: today, 2026-12-25)\n";

void show_usage(std::FILE* stream) {
    std::fputs(usage_head, stream);
    std::fputs(host_folder_example, stream);
    std::fputs(usage_tail, stream);
}

constexpr int most_kept = 9999;
constexpr int longest_night = 32;

bool set_keep(const char* text, NightlySettings* settings) {
    int keep = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || keep > most_kept) return false;
        keep = keep * 10 + (*c - '0');
    }
    if (text[0] == '\0' || keep < 1 || keep > most_kept) return false;
    settings->keep = keep;
    return true;
}

// A night's name goes into file names: letters, digits, "-" and "_" only, so that it can
// neither leave the backups folder nor take a name of the purge's own.
bool set_night(const char* text, NightlySettings* settings) {
    std::size_t length = std::strlen(text);
    if (length == 0 || length > static_cast<std::size_t>(longest_night) ||
        std::strspn(text, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_") !=
            length)
        return false;
    settings->night = text;
    return true;
}

// C=/srv/dosbox/c (C=C:\dosbox\c on Windows): the drive's letter, "=" and its folder.
bool set_drive(const char* text) {
    char drive[] = {text[0], ':', '\0'};
    if (text[0] == '\0' || !dos_has_drive(drive) || text[1] != '=' || text[2] == '\0') return false;
    return set_environment(dos_drive_variable(drive).name, text + 2) == 0;
}

void set_today(NightlySettings* settings) {
    std::time_t now = std::time(nullptr);
    char today[16] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(today, sizeof today, "%Y-%m-%d", local);
    settings->night = today;
}

bool read_environment(NightlySettings* settings) {
    const char* keep = std::getenv("NIGHTLY_KEEP");
    if (keep != nullptr && keep[0] != '\0' && !set_keep(keep, settings)) {
        report("NIGHTLY_KEEP must be a number from 1 to %d, not '%s'", most_kept, keep);
        return false;
    }
    const char* night = std::getenv("NIGHTLY_DATE");
    if (night != nullptr && night[0] != '\0' && !set_night(night, settings)) {
        report("NIGHTLY_DATE may hold up to %d letters, digits, - and _ only, not '%s'",
               longest_night, night);
        return false;
    }
    if (const char* backups = std::getenv("NIGHTLY_BACKUPS")) settings->backups = backups;
    if (const char* program = std::getenv("DULVAN")) settings->program = program;
    return true;
}

bool read_option(int option, NightlySettings* settings) {
    switch (option) {
    case 's':
        settings->summary = true;
        return true;
    case 'p':
        if (set_environment(proboard_variable, opt_arg) == 0) return true;
        report("unable to set PROBOARD");
        return false;
    case 'm':
        if (set_drive(opt_arg)) return true;
        report("-m takes a drive and its folder, such as C=%s, not '%s'", host_folder_example,
               opt_arg);
        return false;
    case 'b':
        settings->backups = opt_arg;
        return true;
    case 'n':
        if (set_keep(opt_arg, settings)) return true;
        report("-n takes a number from 1 to %d, not '%s'", most_kept, opt_arg);
        return false;
    case 't':
        if (set_night(opt_arg, settings)) return true;
        report("-t takes up to %d letters, digits, - and _, not '%s'", longest_night, opt_arg);
        return false;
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
    for (int option; (option = next_option(argc, argv, "sp:m:b:n:t:h")) != -1;) {
        if (option == 'h') {
            show_usage(stdout);
            return SettingsRead::shown_usage;
        }
        if (!read_option(option, settings)) return SettingsRead::unusable;
    }
    if (opt_index < argc) {
        report("no operands are taken, but '%s' was given", argv[opt_index]);
        return SettingsRead::unusable;
    }
    if (settings->night.empty()) {
        report("the date cannot be had: set NIGHTLY_DATE or give -t");
        return SettingsRead::unusable;
    }
    return SettingsRead::ready;
}
