// Backups kept in gzip format, as zcat restores them, and the check of such a copy.
#pragma once

#include <dulvan/file.h>

// Writes a gzip copy of the file plain, from its present position, to the empty file packed,
// with plain's mode, and flushes it to disk; true when all of it held. Check it with
// unpacks_to before relying on it.
bool write_gzip_copy(dulvan::File& plain, dulvan::File& packed);

// Whether the gzip file packed unpacks, whole and with nothing after its end, to exactly the
// bytes of the file plain; both read from their present positions.
bool unpacks_to(dulvan::File& packed, dulvan::File& plain);
