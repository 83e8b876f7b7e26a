// What a sysop can do about a file of the installation that cannot be used: the hints that
// follow a message's own text, in the words the purge and the nightly job both use.
#pragma once

#include <cstdint>
#include <string_view>

#include <dulvan/console.h>

namespace dulvan {

// A hint's text, or a message's, filled by the calls below.
struct Hint {
    char text[1536];
};

// Formats into hint; its text, cut short where it does not fit (it still says what to fix).
const char* say(Hint* hint, const char* format, ...) DULVAN_PRINTF_LIKE(2, 3);

// Why nothing answers to the DOS path: the drive that has no folder, or the host path tried
// for it on a drive that has one; "no such file" elsewhere.
const char* missing_hint(Hint* hint, const char* dos_path);

// Why the file at the DOS path cannot be read as one of at least least_size bytes: missing
// (as above), not a regular file, not readable, or too short; null when none of these holds.
const char* file_hint(Hint* hint, const char* dos_path, std::uint64_t least_size);

// For a directory too long for a path: a host path can be made short by a drive's folder and
// a DOS path; null when the directory names a drive already.
const char* long_path_hint(std::string_view directory);

// For PROBOARD unset or empty; null when it names a directory.
const char* proboard_hint();

} // namespace dulvan
