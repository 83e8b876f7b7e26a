// The parts of open files that are the same on every host.
#include "host/files.h"

#include <new>

#include "host/trace.h"

#include <dulvan/file.h>

namespace dulvan {

int file_close(File& stream) {
    // Released first, so the stream is left empty and cannot close the file a second time.
    std::FILE* file = stream.release();
    if (file == nullptr) return -1;
    // An error mark from an earlier write fails the close even if the last flush succeeds.
    bool failed = std::ferror(file) != 0;
    if (std::fflush(file) != 0 || std::ferror(file) != 0) failed = true;
    if (std::fclose(file) != 0) failed = true;
    return failed ? -1 : 0;
}

// A count short of size means the file ended, not an error.
long long file_read(File& stream, void* buffer, std::size_t size) {
    return host_detail::read_to_end(stream, buffer, size, nullptr);
}

long long file_read_at(File& stream, void* buffer, std::size_t size, std::uint64_t offset) {
    host_detail::trace("read-at", nullptr);
    return host_detail::read_to_end(stream, buffer, size, &offset);
}

// Must name the same alignment as the new in page_buffer.
void PageBufferDeleter::operator()(unsigned char* buffer) const {
    ::operator delete[](buffer, std::align_val_t(4096));
}

// Null when memory runs out; the bytes start uninitialised.
PageBuffer page_buffer(std::size_t size) {
    return PageBuffer(new (std::align_val_t(4096), std::nothrow) unsigned char[size]);
}

} // namespace dulvan
