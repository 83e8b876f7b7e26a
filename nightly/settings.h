// What a night's run is told, by the environment and by options, which win.
#pragma once

#include <string>

#include <dulvan/console.h>

enum class NightlyTask {
    night,   // a night's purge
    dry_run, // -d: what a night would do
    restore, // -r night: that night and every later one undone
};

struct NightlySettings {
    NightlyTask task = NightlyTask::night;
    std::string undone;       // the night a restore undoes
    std::string backups;      // DOS path of the folder of the dated backups and lists
    std::string night;        // the night's name in the file names, 2026-12-25
    std::string program;      // the purge: a path, or a name looked up on PATH
    int keep = 7;             // how many backups to keep
    int limit_seconds = 3600; // how long the purge may take before it is stopped
    bool summary = false;
};

enum class SettingsRead {
    ready,
    shown_usage, // -h: the usage is on standard output, and there is nothing else to do
    unusable,    // said on standard error
};

// Reads the settings: NIGHTLY_KEEP, NIGHTLY_LIMIT, NIGHTLY_BACKUPS, NIGHTLY_DATE and DULVAN, then
// the options, which set PROBOARD and DOS_DRIVE_<letter> for this run and the purge it starts.
SettingsRead read_settings(int argc, char** argv, NightlySettings* settings);

// Writes the program's name, ": ", the message and a new line to standard error.
void report(const char* format, ...) DULVAN_PRINTF_LIKE(1, 2);
