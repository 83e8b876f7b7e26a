/*
 * Words the reason why a DOS path or a setting cannot be used. file_hint tests in turn that the
 * file exists, is regular, opens and is long enough; a missing one goes to missing_hint, which
 * looks at the drive mapping and the host path. Their texts are built in the caller's Hint and
 * last no longer than it does, while the last two functions return literals. A null result means
 * that no fault was found.
 */
#include <dulvan/hints.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <dulvan/dos_file.h>
#include <dulvan/paths.h>
#include <dulvan/shown_text.h>

namespace dulvan {

const char* say(Hint* hint, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(hint->text, sizeof hint->text, format, args);
    va_end(args);
    // A text that is too long is cut and still ends in a NUL; only a failed conversion gives a
    // negative length.
    if (length < 0) hint->text[0] = '\0';
    return hint->text;
}

namespace {

// Whether the folder that the path's drive is mapped to exists.
bool drive_folder_exists(const char* dos_path) {
    char root[] = "?:\\";
    root[0] = dos_path[0];
    return dos_target_kind(root) != DosEntry::missing;
}

} // namespace

const char* missing_hint(Hint* hint, const char* dos_path) {
    if (char drive = dos_unmapped_drive(dos_path))
        return say(hint, "drive %c: has no folder: set %s", drive,
                   dos_drive_variable(dos_path).name);
    char tried[1024];
    const char* folder = dos_drive_folder(dos_path);
    // Without a mapped folder, or a host path that fits in tried, there is nothing more exact to
    // tell.
    if (folder == nullptr || dos_host_path(dos_path, tried, sizeof tried) < 0)
        return say(hint, "no such file");
    // Two buffers, since both shown texts must last until the same call of say has formatted them.
    ShownText shown_tried, shown_folder;
    DosDriveVariable variable = dos_drive_variable(dos_path);
    if (!drive_folder_exists(dos_path))
        return say(hint,
                   "no such file: the host path tried is '%s', from %s; the folder '%s' that %s "
                   "names does not exist",
                   shown_on_stderr(&shown_tried, tried), variable.name,
                   shown_on_stderr(&shown_folder, folder), variable.name);
    return say(hint, "no such file: the host path tried is '%s', from %s",
               shown_on_stderr(&shown_tried, tried), variable.name);
}

const char* file_hint(Hint* hint, const char* dos_path, std::uint64_t least_size) {
    switch (dos_target_kind(dos_path)) {
    case DosEntry::missing:
        return missing_hint(hint, dos_path);
    case DosEntry::regular:
        break;
    default:
        return say(hint, "not a regular file");
    }
    File file = dos_open(dos_path, "rb");
    if (!file) return say(hint, "not readable: check its permissions");
    std::uint64_t size = 0;
    // A size that cannot be read gives no hint, and a file of exactly least_size passes.
    if (file_size(file, &size) == 0 && size < least_size)
        return say(hint, "too short: %llu bytes of at least %llu",
                   static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(least_size));
    return nullptr;
}

const char* long_path_hint(std::string_view directory) {
    // The size is tested first because dos_has_drive may read two characters, and a string_view
    // need not end in a NUL.
    if (directory.size() >= 2 && dos_has_drive(directory.data())) return nullptr;
    return "a path holds at most 79 characters: set DOS_DRIVE_<letter> to the folder of a "
           "drive and name the directory by its DOS path, such as C:\\BBS";
}

const char* proboard_hint() {
    const char* directory = proboard_setting();
    if (directory == nullptr)
        return "PROBOARD is not set: set it to the BBS directory, such as C:\\BBS";
    if (directory[0] == '\0')
        return "PROBOARD is empty: set it to the BBS directory, such as C:\\BBS";
    return nullptr;
}

} // namespace dulvan
