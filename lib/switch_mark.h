// The switch's mark: a small file beside the file being rewritten (BINLOG.$$M beside
// BINLOG.PB) that says, durably, how much of the old file, the backup once the rename is done,
// the new file was made from. A run cut short after its rename (a kill, a power cut, a holder
// of the old file past the wait, a full disk) leaves records in the backup past that point,
// and the next run finds them by it, never by their content.
//
// The mark holds two slots, written in turn, each with a sequence number and a checksum: a
// write cut short spoils at most the slot being written, and the other still says what was
// true before it. A slot also says what was being appended to the new file when it was
// written (from where in the old file to where, at which offset of the new file, how many
// bytes with which CRC-32), so that a run that finds the append done, or not begun, knows
// which, and the records go into the new file exactly once.
#pragma once

#include <cstdint>

#include <dulvan/file.h>
#include <dulvan/folder.h>

namespace dulvan {

struct SwitchMark {
    std::uint64_t sequence; // 0: no switch was marked yet
    std::uint64_t copied;   // bytes of the old file that the new file holds what it keeps of
    // An append in progress when the slot was written; to == copied when there is none.
    std::uint64_t to;     // the old file's bytes [copied, to) made...
    std::uint64_t at;     // ...length bytes at this offset of the new file...
    std::uint64_t length; // ...
    std::uint32_t crc;    // ...with this CRC-32
    // What the rename itself put in place, kept through the appends after it: the new file's
    // first switch_kept bytes held what it keeps of the old file's first switch_from. Unknown
    // in a mark made before its rename was due, or by a version that did not write it.
    bool switch_known;
    std::uint64_t switch_from;
    std::uint64_t switch_kept;
};

enum class MarkRead {
    missing, // no mark: nothing was left behind that the mark could tell
    empty,   // made, but no switch was marked in it: the rename never came
    marked,  // a switch was marked
    damaged, // unreadable, or no slot holds what the mark writes
};

// Makes the mark afresh in the folder, both slots empty, and flushes it: a run makes it before
// its switch, so that marking it later changes no size. The stream open for writing, or null.
File make_switch_mark(Folder& folder, const char* name);

// Writes the mark's next slot (sequence one past mark's, which it then holds) and, unless
// asked not to, flushes it to disk; 0, or -1 when it could not. A caller that leaves the flush
// for later makes it before anything the slot tells of is flushed.
int write_switch_mark(File& stream, SwitchMark* mark, bool flush = true);

// Reads the mark of that name in the folder: the slot of the highest sequence that holds what
// the mark writes.
MarkRead read_switch_mark(Folder& folder, const char* name, SwitchMark* mark);

} // namespace dulvan
