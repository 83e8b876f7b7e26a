// The BBS's log BINLOG.PB in its directory: a plain sequence of fixed-size records, one a
// call, appended by the BBS as it runs. Only the user name of a record is interpreted here.
//   offset 0  9 bytes not interpreted here
//   offset 9  the caller's user name, ended by a NUL or by the record's end
// A trailing part of a record at the end of the file is no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dulvan {

constexpr char binlog_name[] = "BINLOG.PB";
constexpr std::size_t binlog_record_size = 200;
constexpr std::size_t binlog_user_name_offset = 9;
constexpr std::size_t binlog_user_name_room = binlog_record_size - binlog_user_name_offset;
static_assert(binlog_user_name_room == 191, "a name fills at most the rest of its record");

// The user name of the record at record (binlog_record_size bytes, all of which may be read):
// a view into the record, without its NUL.
std::string_view binlog_user_name(const unsigned char* record);

// The name key (name_key of <dulvan/user_index.h>) of the record's user name, faster than
// finding the name's end and keying it apart; the name, as binlog_user_name gives it, in name.
std::uint32_t binlog_user_key(const unsigned char* record, std::string_view* name);

} // namespace dulvan
