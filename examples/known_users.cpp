// known-users: which of the names in a text file, one a line, have an entry in the user index
// of the BBS installation that PROBOARD names, by name or by second name.
//   PROBOARD='C:\BBS' DOS_DRIVE_C=/home/sysop/dos/c known-users names.txt
// Written against the installed library alone: <dulvan/...> headers and dulvan::dulvan.
#include <cstdio>
#include <cstring>

#include <dulvan/paths.h>
#include <dulvan/user_index.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: known-users NAMES-FILE\n");
        return 2;
    }
    // Loading the keys first tells an index that cannot be read from one without the name.
    dulvan::UserKeySet keys;
    switch (dulvan::load_user_keys(&keys)) {
    case dulvan::IndexLoad::loaded:
        break;
    case dulvan::IndexLoad::no_config:
        std::fprintf(stderr, "known-users: unable to read '%s'\n",
                     dulvan::system_path("CONFIG.PRO"));
        return 1;
    case dulvan::IndexLoad::no_index:
    case dulvan::IndexLoad::no_memory:
    case dulvan::IndexLoad::no_keys: // only from a source of keys, which this load has none of
        std::fprintf(stderr, "known-users: unable to read the user index\n");
        return 1;
    }
    std::FILE* names = std::fopen(argv[1], "r");
    if (names == nullptr) {
        std::fprintf(stderr, "known-users: unable to open '%s'\n", argv[1]);
        return 1;
    }
    char line[512];
    while (std::fgets(line, sizeof line, names) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') continue;
        std::int32_t user = dulvan::find_user_by_name(line);
        if (user >= 0) {
            std::printf("%s: user %d\n", line, static_cast<int>(user));
        } else if ((user = dulvan::find_user_by_second_name(line)) >= 0) {
            std::printf("%s: user %d, by second name\n", line, static_cast<int>(user));
        } else {
            std::printf("%s: no such user\n", line);
        }
    }
    bool failed = std::ferror(names) != 0;
    std::fclose(names);
    return failed ? 1 : 0;
}
