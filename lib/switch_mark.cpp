#include "switch_mark.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <dulvan/crc32.h>

#include "host/files.h"
#include "host/folder.h"

namespace dulvan {

namespace {

constexpr std::size_t slot_size = 128;
constexpr char slot_head[] = "DULVAN-MARK";

// One slot: its fields as text, the CRC-32 of that text, spaces to its size and a line end.
bool format_slot(const SwitchMark& mark, char (&slot)[slot_size]) {
    int length = std::snprintf(
        slot, slot_size,
        "%s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %08" PRIx32, slot_head,
        mark.sequence, mark.copied, mark.to, mark.at, mark.length, mark.crc);
    if (length < 0 || static_cast<std::size_t>(length) + 10 > slot_size - 1) return false;
    if (mark.switch_known) { // two more fields, which a mark of an older version lacks
        int more = std::snprintf(slot + length, slot_size - static_cast<std::size_t>(length),
                                 " %" PRIu64 " %" PRIu64, mark.switch_from, mark.switch_kept);
        if (more < 0 || static_cast<std::size_t>(length + more) + 10 > slot_size - 1) return false;
        length += more;
    }
    std::uint32_t check = crc32(slot, static_cast<std::size_t>(length));
    int with_check = std::snprintf(slot + length, slot_size - static_cast<std::size_t>(length),
                                   " %08" PRIx32, check);
    if (with_check < 0) return false;
    std::size_t used = static_cast<std::size_t>(length + with_check);
    std::memset(slot + used, ' ', slot_size - 1 - used);
    slot[slot_size - 1] = '\n';
    return true;
}

bool parse_slot(const char* bytes, SwitchMark* mark) {
    char slot[slot_size + 1];
    std::memcpy(slot, bytes, slot_size);
    slot[slot_size] = '\0';
    // The check is the last field before the padding.
    std::size_t end = slot_size - 1;
    while (end > 0 && slot[end - 1] == ' ')
        --end;
    slot[end] = '\0';
    char* check_at = std::strrchr(slot, ' ');
    if (check_at == nullptr) return false;
    unsigned long check = 0;
    char tail = '\0';
    if (std::sscanf(check_at + 1, "%8lx%c", &check, &tail) != 1) return false;
    if (crc32(slot, static_cast<std::size_t>(check_at - slot)) != check) return false;
    *check_at = '\0';
    SwitchMark read{};
    char head[sizeof slot_head + 1];
    unsigned long crc = 0;
    int fields = std::sscanf(slot,
                             "%11s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                             " %8lx %" SCNu64 " %" SCNu64,
                             head, &read.sequence, &read.copied, &read.to, &read.at, &read.length,
                             &crc, &read.switch_from, &read.switch_kept);
    if ((fields != 7 && fields != 9) || std::strcmp(head, slot_head) != 0 || read.to < read.copied)
        return false;
    read.switch_known = fields == 9;
    read.crc = static_cast<std::uint32_t>(crc);
    *mark = read;
    return true;
}

int write_slot(File& stream, const SwitchMark& mark, std::size_t index) {
    char slot[slot_size];
    if (!format_slot(mark, slot) || file_seek(stream, index * slot_size) < 0) return -1;
    FilePiece piece{slot, slot_size};
    return file_write_pieces(stream, &piece, 1);
}

} // namespace

File make_switch_mark(Folder& folder, const char* name) {
    File stream = host_create_new(folder, name);
    if (!stream) return File();
    if (std::setvbuf(stream.get(), nullptr, _IONBF, 0) != 0) return File();
    SwitchMark none{};
    if (write_slot(stream, none, 0) < 0 || write_slot(stream, none, 1) < 0 || file_sync(stream) < 0)
        return File();
    return stream;
}

int write_switch_mark(File& stream, SwitchMark* mark, bool flush) {
    SwitchMark next = *mark;
    ++next.sequence;
    if (write_slot(stream, next, next.sequence % 2) < 0 || (flush && file_sync(stream) < 0))
        return -1;
    *mark = next;
    return 0;
}

MarkRead read_switch_mark(Folder& folder, const char* name, SwitchMark* mark) {
    if (host_entry_in(folder, name) == HostEntry::missing) return MarkRead::missing;
    HostOpen why = HostOpen::opened;
    File stream = host_open_in(folder, name, &why);
    if (!stream) return why == HostOpen::missing ? MarkRead::missing : MarkRead::damaged;
    char bytes[2 * slot_size];
    std::uint64_t start = 0;
    long long got = host_detail::read_to_end(stream, bytes, sizeof bytes, &start);
    if (got != static_cast<long long>(sizeof bytes)) return MarkRead::damaged;
    SwitchMark slots[2];
    bool good[2] = {parse_slot(bytes, &slots[0]), parse_slot(bytes + slot_size, &slots[1])};
    if (!good[0] && !good[1]) return MarkRead::damaged;
    int newest = !good[0] || (good[1] && slots[1].sequence > slots[0].sequence) ? 1 : 0;
    *mark = slots[newest];
    return mark->sequence == 0 ? MarkRead::empty : MarkRead::marked;
}

} // namespace dulvan
