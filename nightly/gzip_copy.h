// Backups kept in gzip format, as zcat restores them, and the check of such a copy.
#pragma once

#include <string>

// Writes a gzip copy of the file at the DOS path plain to the new file at packed, with
// plain's mode, flushed to disk and closed; then reads it back and compares what it unpacks
// to with plain, byte for byte. true when all of it held; false leaves packed to the caller.
bool write_gzip_copy(const std::string& plain, const std::string& packed);

// Whether the gzip file at packed unpacks, whole and with nothing after its end, to exactly
// the bytes of the file at plain.
bool unpacks_to(const std::string& packed, const std::string& plain);
