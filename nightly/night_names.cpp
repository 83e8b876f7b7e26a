#include "night_names.h"

#include <cstring>

#include <dulvan/binlog.h>
#include <dulvan/records.h>

using namespace dulvan;

namespace {

// The log's name without its extension, and a dash: BINLOG-.
const std::string prefix = std::string(binlog_name, std::strcspn(binlog_name, ".")) + "-";
const std::string plain_end = backup_extension;
const std::string packed_end = plain_end + ".gz";
const std::string part_end = packed_end + ".part";
const std::string moving_end = plain_end + ".part";
const std::string list_end = ".txt";
const char before[] = "-before";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A count the night adds: -2, -3 ... with no leading zero.
std::size_t count_length(std::string_view tag) {
    std::size_t digits = 0;
    while (digits < tag.size() && is_digit(tag[tag.size() - 1 - digits]))
        ++digits;
    if (digits == 0 || digits == tag.size() || tag[tag.size() - 1 - digits] != '-') return 0;
    std::string_view count = tag.substr(tag.size() - digits);
    if (count[0] == '0' || count == "1") return 0;
    return digits + 1;
}

bool is_tag(std::string_view tag) {
    if (is_night(tag)) return true;
    return ends_with(tag, before) && is_night(tag.substr(0, tag.size() - (sizeof before - 1)));
}

// Compares two texts with each run of digits taken as its number, so that -10 comes after -2.
int compare_naturally(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            while (i < a.size() && a[i] == '0')
                ++i;
            while (j < b.size() && b[j] == '0')
                ++j;
            std::size_t i_end = i, j_end = j;
            while (i_end < a.size() && is_digit(a[i_end]))
                ++i_end;
            while (j_end < b.size() && is_digit(b[j_end]))
                ++j_end;
            if (i_end - i != j_end - j) return i_end - i < j_end - j ? -1 : 1;
            if (int order = a.compare(i, i_end - i, b, j, j_end - j)) return order;
            i = i_end;
            j = j_end;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    return a.size() - i == b.size() - j ? 0 : (a.size() - i < b.size() - j ? -1 : 1);
}

// The stem as it sorts: the backup from before a night first, then the night's own and its
// later ones. \1 and \2 sort below every character of a name.
std::string night_order(const std::string& stem) {
    std::size_t at = stem.rfind(before);
    std::size_t after = at + sizeof before - 1;
    if (at != std::string::npos && (after == stem.size() || stem[after] == '-'))
        return stem.substr(0, at) + "\1" + stem.substr(after);
    return stem + "\2";
}

} // namespace

bool is_night(std::string_view night) {
    if (night.empty() || night.size() > longest_night) return false;
    for (char c : night)
        if (!(is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

NightFile night_file(std::string_view name, std::string* stem) {
    if (name.substr(0, prefix.size()) != prefix) return NightFile::none;
    NightFile kind = ends_with(name, part_end)     ? NightFile::part
                     : ends_with(name, moving_end) ? NightFile::moving
                     : ends_with(name, packed_end) ? NightFile::packed
                     : ends_with(name, plain_end)  ? NightFile::plain
                     : ends_with(name, list_end)   ? NightFile::list
                                                   : NightFile::none;
    if (kind == NightFile::none) return kind;
    std::string_view body = name.substr(prefix.size());
    body = body.substr(0, body.size() - night_file_name("", kind).size());
    // A count is the night's only where what comes before it is a tag; a night may itself
    // end in one (-t 2026-x-2).
    std::size_t count = count_length(body);
    if (!is_tag(body) && (count == 0 || !is_tag(body.substr(0, body.size() - count))))
        return NightFile::none;
    *stem = std::string(name.substr(0, prefix.size() + body.size()));
    return kind;
}

std::string night_stem(const std::string& tag, int count) {
    return prefix + tag + (count > 1 ? "-" + std::to_string(count) : "");
}

std::string night_file_name(const std::string& stem, NightFile kind) {
    switch (kind) {
    case NightFile::plain:
        return stem + plain_end;
    case NightFile::packed:
        return stem + packed_end;
    case NightFile::part:
        return stem + part_end;
    case NightFile::moving:
        return stem + moving_end;
    case NightFile::list:
        return stem + list_end;
    case NightFile::none:
        break;
    }
    return stem;
}

std::string stem_of(const std::string& name, NightFile kind) {
    std::size_t end = night_file_name("", kind).size();
    return name.substr(0, name.size() >= end ? name.size() - end : 0);
}

int compare_nights(const std::string& a, const std::string& b) {
    std::string a_order = night_order(a), b_order = night_order(b);
    if (int order = compare_naturally(a_order, b_order)) return order;
    return a_order.compare(b_order);
}
