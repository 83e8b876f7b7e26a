// Open files as the library hands them out: a stream that closes itself. Where a lost write
// matters, flush and check the stream (fflush, ferror) before it goes.
#pragma once

#include <cstdio>
#include <memory>

namespace dulvan {

// Closes a stream whose errors no longer matter (a stream only read, or one being abandoned).
struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A folder held open by the library: what it then does in the folder by name stays in that
// folder, even when the folder is renamed or swapped for a link meanwhile. What it holds is
// the library's own.
struct FolderHandle;
struct FolderCloser {
    void operator()(FolderHandle* folder) const;
};
using Folder = std::unique_ptr<FolderHandle, FolderCloser>;

} // namespace dulvan
