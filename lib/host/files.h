// Open files: flushes to disk, appends and copies, beyond what <dulvan/file.h> publishes.
#pragma once

#include <cstdint>

#include <dulvan/file.h>

namespace dulvan {

// Appends the bytes of source from offset from to its present end to dest, reading past any
// stream buffer; the bytes copied, or -1 on a read or write error.
long long host_copy_range(File& source, std::uint64_t from, File& dest);

// From now on every write to the stream goes to the file's end as it then stands, after
// whatever another program wrote meanwhile, never over it; 0, or -1 where no write can be
// made so beside the others (Windows).
int host_append_only(File& stream);

// Where the stream stands in its file, past any stream buffer; -1 on an error.
long long host_position(File& stream);

// Whether the file has bytes past the stream's present position: a read there returns some.
bool host_has_more(File& stream);

namespace host_detail {

// Reads until size bytes are in or the file ends: at offset when one is given, else from
// where the stream stands; the bytes read, or -1 on a read error.
long long read_to_end(File& stream, void* buffer, std::size_t size, const std::uint64_t* offset);

} // namespace host_detail

} // namespace dulvan
