#include <dulvan/missing_users.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <dulvan/binlog.h>

namespace dulvan {

int count_missing_users(File& log, const UserKeySet& set, MissingUsers* missing) {
    return count_missing_users(log, set, missing, UINT64_MAX);
}

int count_missing_users(File& log, const UserKeySet& set, MissingUsers* missing,
                        std::uint64_t most_bytes) {
    *missing = MissingUsers();
    // Each missing user's place in the list, by key: the count takes time linear in the log.
    std::unordered_map<std::uint32_t, std::size_t> where;
    std::vector<unsigned char> buffer(binlog_record_size * 1024);
    std::size_t held = 0;
    for (;;) {
        std::size_t room = buffer.size() - held;
        if (most_bytes < room) room = static_cast<std::size_t>(most_bytes);
        long long got = room > 0 ? file_read(log, buffer.data() + held, room) : 0;
        if (got < 0) return -1;
        if (got == 0) return 0;
        held += static_cast<std::size_t>(got);
        most_bytes -= static_cast<std::uint64_t>(got);
        std::size_t whole = held / binlog_record_size * binlog_record_size;
        for (std::size_t at = 0; at < whole; at += binlog_record_size) {
            std::string_view name;
            std::uint32_t key = binlog_user_key(buffer.data() + at, &name);
            ++missing->records;
            if (has_user_key(set, key)) continue;
            ++missing->removed;
            auto placed = where.emplace(key, missing->users.size());
            if (placed.second) missing->users.push_back(MissingUser{std::string(name), 0});
            ++missing->users[placed.first->second].records;
        }
        std::memmove(buffer.data(), buffer.data() + whole, held - whole);
        held -= whole;
    }
}

} // namespace dulvan
