/*
 * Finds the user name inside a raw log record, alone or with its key; both functions return views
 * into the record's own bytes, so the record must outlive them.
 */
#include <dulvan/binlog.h>

#include <cstring>

#include "name_field.h"

namespace dulvan {

std::string_view binlog_user_name(const unsigned char* record) {
    const char* text = reinterpret_cast<const char*>(record + binlog_user_name_offset);
    const void* nul = std::memchr(text, '\0', binlog_user_name_room);
    // A name that fills its field has no NUL, so the room bounds it.
    std::size_t length = nul != nullptr
                             ? static_cast<std::size_t>(static_cast<const char*>(nul) - text)
                             : binlog_user_name_room;
    return std::string_view(text, length);
}

std::uint32_t binlog_user_key(const unsigned char* record, std::string_view* name) {
    const char* text = reinterpret_cast<const char*>(record + binlog_user_name_offset);
    std::size_t length = 0;
    // This call also sets length, so the view is built after it.
    std::uint32_t key = name_key_of_field(text, binlog_user_name_room, &length);
    *name = std::string_view(text, length);
    return key;
}

} // namespace dulvan
