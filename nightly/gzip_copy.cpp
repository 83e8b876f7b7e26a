#include "gzip_copy.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <zlib.h>

#include <dulvan/file.h>

#include "night_clock.h"

using namespace dulvan;

namespace {

constexpr std::size_t chunk_size = 256 * 1024;
constexpr int gzip_window = 15 + 16; // zlib's largest window, with a gzip header and trailer

struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&stream);
    }
};

struct Inflater {
    z_stream stream{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
};

// Deflates what is in the stream's input, finishing it when finish, and writes it all out.
bool deflate_into(Deflater& deflater, bool finish, unsigned char* output, File& out) {
    z_stream& stream = deflater.stream;
    int result;
    do {
        stream.next_out = output;
        stream.avail_out = chunk_size;
        result = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_ERROR) return false;
        std::size_t made = chunk_size - stream.avail_out;
        if (made > 0 && std::fwrite(output, 1, made, out.get()) != made) return false;
    } while (stream.avail_out == 0);
    return !finish || result == Z_STREAM_END;
}

// Compresses the file as far as its size when it was opened: a file its user keeps growing
// (or a sparse one) costs no more than that, and no longer than the night's limit.
bool deflate_file(File& in, File& out) {
    std::uint64_t left = 0;
    if (file_size(in, &left) != 0) return false;
    Deflater deflater;
    deflater.ready = deflateInit2(&deflater.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_window,
                                  8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::vector<unsigned char> input(chunk_size), output(chunk_size);
    if (!deflater.ready) return false;
    for (;;) {
        std::size_t wanted = left < chunk_size ? static_cast<std::size_t>(left) : chunk_size;
        long long got = wanted > 0 ? night_read(in, input.data(), wanted) : 0;
        if (got < 0) return false;
        left -= static_cast<std::uint64_t>(got);
        deflater.stream.next_in = input.data();
        deflater.stream.avail_in = static_cast<uInt>(got);
        // A read stops short only at the end of the file.
        bool last = static_cast<std::size_t>(got) < chunk_size || left == 0;
        if (!deflate_into(deflater, last, output.data(), out)) return false;
        if (last) return true;
    }
}

// Compares the next size bytes of the file with expected.
bool next_bytes_are(File& file, const unsigned char* expected, std::size_t size,
                    std::vector<unsigned char>& buffer) {
    if (size == 0) return true;
    long long got = night_read(file, buffer.data(), size);
    return got == static_cast<long long>(size) && std::memcmp(buffer.data(), expected, size) == 0;
}

} // namespace

struct Unpacker {
    File* packed = nullptr;
    Inflater inflater;
    std::vector<unsigned char> input = std::vector<unsigned char>(chunk_size);
    bool input_ended = false; // the packed file is read to its end
    bool ended = false;       // the stream is
};

void UnpackerFree::operator()(Unpacker* unpacker) const {
    delete unpacker;
}

Unpacking unpack(File& packed) {
    if (!packed) return Unpacking();
    Unpacking unpacker(new Unpacker());
    unpacker->packed = &packed;
    unpacker->inflater.ready = inflateInit2(&unpacker->inflater.stream, gzip_window) == Z_OK;
    if (!unpacker->inflater.ready) return Unpacking();
    return unpacker;
}

long long read_unpacked(Unpacker& unpacker, void* buffer, std::size_t size) {
    z_stream& stream = unpacker.inflater.stream;
    if (unpacker.ended || size == 0) return 0;
    // A small packed file may unpack to any size: each piece is bounded by the night's limit.
    if (night_out_of_time()) return -1;
    stream.next_out = static_cast<unsigned char*>(buffer);
    stream.avail_out = static_cast<uInt>(size < chunk_size ? size : chunk_size);
    uInt room = stream.avail_out;
    while (stream.avail_out == room) {
        if (stream.avail_in == 0 && !unpacker.input_ended) {
            long long got = night_read(*unpacker.packed, unpacker.input.data(), chunk_size);
            if (got < 0) return -1;
            unpacker.input_ended = got == 0;
            stream.next_in = unpacker.input.data();
            stream.avail_in = static_cast<uInt>(got);
        }
        // Called also once the input has ended: what it holds back is given out first.
        int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            unsigned char extra;
            unpacker.ended = true;
            if (stream.avail_in != 0 || file_read(*unpacker.packed, &extra, 1) != 0) return -1;
            break;
        }
        if (result == Z_BUF_ERROR && unpacker.input_ended) return -1; // ended before the stream
        if (result != Z_OK && result != Z_BUF_ERROR) return -1;
    }
    return static_cast<long long>(room - stream.avail_out);
}

bool unpacks_to(File& packed, File& plain) {
    Unpacking unpacker = plain ? unpack(packed) : Unpacking();
    if (!unpacker) return false;
    std::vector<unsigned char> output(chunk_size), expected(chunk_size);
    for (long long got; (got = read_unpacked(*unpacker, output.data(), chunk_size)) != 0;)
        if (got < 0 ||
            !next_bytes_are(plain, output.data(), static_cast<std::size_t>(got), expected))
            return false;
    unsigned char extra;
    return file_read(plain, &extra, 1) == 0;
}

bool write_gzip_copy(File& plain, File& packed) {
    return plain && packed && file_copy_mode(packed, plain) == 0 && deflate_file(plain, packed) &&
           file_sync(packed) == 0;
}
