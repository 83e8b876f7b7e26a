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

} // namespace dulvan
