// The records that a switch of the log cut short after its rename (a kill, a power cut, a node
// that held the old log past the wait, a full disk) left in the backup beside it, BINLOG.BAK,
// past what the live log was made from: put back into the live log, those of the users the
// index holds, in their order and exactly once, while no node can write it.
//
//   LeftBehind left;
//   put_back_left_behind("C:\\BBS\\BINLOG.PB", &left);
//   if (left.result != RewriteResult::done) ... the backup holds records the log lacks: keep it
//   else if (left.records > 0) ... say how many were put back
//
// Every program that moves, compresses, prunes or reads that backup calls this first: a record
// only in a backup is lost to the BBS. Where no switch was cut short it reads one small file
// and returns.
#pragma once

#include <cstdint>

#include <dulvan/rewrite.h>

namespace dulvan {

struct LeftBehind {
    RewriteResult result;  // done, or why nothing was put back, as rewrite_put_back says
    bool no_users;         // read_failed because the index holds no users, or cannot be read
    std::uint64_t records; // records put back
    std::uint64_t dropped; // records left behind of users the index lacks, in the backup alone
    Rewrite rewrite;       // the names of the files, and the holder after in_use
};

// Puts back what the backup of the log at the DOS path holds past what the log was made from,
// by the mark of its switch, keeping the records of the users that the user index (found as
// load_user_keys finds it) holds; the index is read only when there is something to put back.
// A record cut short at the backup's end is no record. The backup's extension is .BAK, the
// work file's .$$$, as the purge's.
void put_back_left_behind(const char* log_path, LeftBehind* left);

} // namespace dulvan
