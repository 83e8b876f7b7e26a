#include <dulvan/left_behind.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <dulvan/binlog.h>
#include <dulvan/records.h>
#include <dulvan/user_index.h>

namespace dulvan {

namespace {

struct Keeping {
    LeftBehind* left;
    UserKeySet set;
    bool loaded = false;
    std::vector<unsigned char> held; // a record not yet whole
};

// The records of the users the index holds, read from where the log stopped.
RewriteResult keep_present(Rewrite* rewrite, void* context) {
    Keeping* keeping = static_cast<Keeping*>(context);
    if (!keeping->loaded) {
        // An index that cannot be read, or holds no users, would drop every record.
        if (load_user_keys(&keeping->set) != IndexLoad::loaded || user_keys_none(keeping->set)) {
            keeping->left->no_users = true;
            return RewriteResult::read_failed;
        }
        keeping->loaded = true;
    }
    std::vector<unsigned char> chunk(binlog_record_size * 1024);
    for (;;) {
        std::size_t held = keeping->held.size();
        if (held > 0) std::memcpy(chunk.data(), keeping->held.data(), held);
        long long got = rewrite_read(rewrite, chunk.data() + held, chunk.size() - held);
        if (got < 0) return RewriteResult::read_failed;
        std::size_t have = held + static_cast<std::size_t>(got);
        std::size_t whole = have / binlog_record_size * binlog_record_size;
        for (std::size_t at = 0; at < whole; at += binlog_record_size) {
            std::string_view name;
            if (!has_user_key(keeping->set, binlog_user_key(chunk.data() + at, &name))) {
                ++keeping->left->dropped;
                continue;
            }
            if (rewrite_write(rewrite, chunk.data() + at, binlog_record_size) < 0)
                return RewriteResult::write_failed;
        }
        keeping->held.assign(chunk.data() + whole, chunk.data() + have);
        rewrite->held_back = keeping->held.size();
        if (got == 0) return RewriteResult::done;
    }
}

} // namespace

void put_back_left_behind(const char* log_path, LeftBehind* left) {
    left->no_users = false;
    left->records = left->dropped = 0;
    Keeping keeping;
    keeping.left = left;
    std::uint64_t bytes = 0;
    left->result = rewrite_put_back(&left->rewrite, log_path, backup_extension, ".$$$",
                                    keep_present, &keeping, &bytes);
    // Only whole records are appended: what landed is what was put back.
    left->records = bytes / binlog_record_size;
}

} // namespace dulvan
