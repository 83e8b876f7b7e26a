// forget-user: removes from the log BINLOG.PB of the BBS that PROBOARD names every record of
// one user, as a sysop must when a caller asks to be forgotten, and keeps the old log as
// BINLOG.BAK. Safe beside the running BBS: the rewrite waits for the log to be free, and a
// failure or Ctrl-C leaves the log as it was.
//   PROBOARD='C:\BBS' DOS_DRIVE_C=/home/sysop/dos/c forget-user 'John Doe'
// Written against the installed library alone: <dulvan/...> headers and dulvan::dulvan.
#include <cstdio>
#include <cstring>
#include <string_view>

#include <dulvan/dulvan.h>

namespace {

struct Forget {
    std::uint32_t key; // the name key of the user to forget: names match as the BBS matches
    unsigned char record[dulvan::binlog_record_size];
    std::size_t held;      // bytes of a record read so far
    unsigned long removed; // records dropped
};

// Copies every whole record from where the last call stopped, but the user's; a partial
// record at the end waits for the rest, and one still partial at the switch is dropped.
dulvan::RewriteResult copy_others(dulvan::Rewrite* rewrite, void* context) {
    Forget& forget = *static_cast<Forget*>(context);
    for (;;) {
        long long got = dulvan::rewrite_read(rewrite, forget.record + forget.held,
                                             dulvan::binlog_record_size - forget.held);
        if (got < 0) return dulvan::RewriteResult::read_failed;
        if (got == 0) return dulvan::RewriteResult::done;
        forget.held += static_cast<std::size_t>(got);
        if (forget.held < dulvan::binlog_record_size) continue;
        forget.held = 0;
        std::string_view name;
        if (dulvan::binlog_user_key(forget.record, &name) == forget.key) {
            ++forget.removed;
            continue;
        }
        if (dulvan::rewrite_write(rewrite, forget.record, dulvan::binlog_record_size) < 0)
            return dulvan::RewriteResult::write_failed;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: forget-user NAME\n");
        return 2;
    }
    if (std::strcmp(dulvan::library_version(), DULVAN_VERSION_STRING) != 0) {
        std::fprintf(stderr, "forget-user: built for dulvan %s, linked with %s\n",
                     DULVAN_VERSION_STRING, dulvan::library_version());
        return 1;
    }
    const char* log = dulvan::system_path(dulvan::binlog_name);
    if (log == nullptr) {
        std::fprintf(stderr, "forget-user: the path of the log is too long\n");
        return 1;
    }
    Forget forget{};
    forget.key = dulvan::name_key(argv[1]);
    dulvan::Rewrite rewrite;
    dulvan::RewriteResult result = dulvan::rewrite_open(&rewrite, log, ".BAK", ".$$$");
    if (result == dulvan::RewriteResult::done)
        result =
            dulvan::rewrite_begin(&rewrite, "forget-user: interrupted; the log is unchanged\n");
    if (result == dulvan::RewriteResult::done)
        result = dulvan::rewrite_commit(&rewrite, copy_others, &forget);
    switch (result) {
    case dulvan::RewriteResult::done:
        std::printf("%lu records of '%s' removed; the old log is '%s'\n", forget.removed, argv[1],
                    rewrite.backup_path);
        return 0;
    case dulvan::RewriteResult::backup_exists:
        std::fprintf(stderr, "forget-user: move '%s' away first\n", rewrite.backup_path);
        return 1;
    case dulvan::RewriteResult::in_use:
        std::fprintf(stderr, "forget-user: '%s' is in use; try again\n", log);
        return 1;
    default:
        std::fprintf(stderr, "forget-user: unable to rewrite '%s'%s\n", rewrite.path,
                     rewrite.switched ? ", though the new log is in place" : "; it is unchanged");
        return 1;
    }
}
