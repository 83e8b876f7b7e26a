// The words of the purge's output by which a program that runs it reads it: the banner that
// starts its standard error, and the line it writes to standard output for each record it
// removes.
#pragma once

#include <string_view>

namespace dulvan {

// The banner's first words; the version and " - removes log records of missing users" follow.
constexpr char purge_banner_start[] = "Veskar dulvan ";

// A removed record's line: the head, the caller's name as the output shows it, the tail.
constexpr char removing_line_head[] = "Removing '";
constexpr char removing_line_tail[] = "'...\n";

// Whether a line of the purge's standard output tells of a removed record.
inline bool is_removing_line(std::string_view line) {
    return line.substr(0, sizeof removing_line_head - 1) == removing_line_head;
}

} // namespace dulvan
