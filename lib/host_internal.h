// What the POSIX and the Windows halves of the host layer share.
#pragma once

#include <cstddef>

namespace dulvan {

namespace host_detail {

inline bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Tells the test hook, when one is set.
void trace(const char* event, const char* dos_path);

} // namespace host_detail

} // namespace dulvan
