// Backups kept in gzip format, as zcat restores them, and the check of such a copy.
#pragma once

#include <cstddef>
#include <memory>

#include <dulvan/file.h>

// Writes a gzip copy of the file plain, from its present position, to the empty file packed,
// with plain's mode, and flushes it to disk; true when all of it held. Check it with
// unpacks_to before relying on it.
bool write_gzip_copy(dulvan::File& plain, dulvan::File& packed);

// Whether the gzip file packed unpacks, whole and with nothing after its end, to exactly the
// bytes of the file plain; both read from their present positions.
bool unpacks_to(dulvan::File& packed, dulvan::File& plain);

// A compressed backup read back in order, as zcat would unpack it.
struct Unpacker;
struct UnpackerFree {
    void operator()(Unpacker* unpacker) const;
};
using Unpacking = std::unique_ptr<Unpacker, UnpackerFree>;

// Starts unpacking the gzip file packed from its present position; null when it cannot.
Unpacking unpack(dulvan::File& packed);

// Unpacks up to size bytes into buffer: the bytes, 0 at the end of the stream, or -1 when the
// file is no whole gzip stream (or has anything after its end).
long long read_unpacked(Unpacker& unpacker, void* buffer, std::size_t size);
