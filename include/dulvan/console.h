// Standard output and standard error as a program on the BBS's files writes to them: texts of
// code page 437, the BBS's, shown as the terminal can show them, and writes that a reader who
// went away does not kill.
#pragma once

#include <cstddef>
#include <cstdio>

// Marks a function that formats as printf does, so that the compiler checks its callers.
#if defined(__GNUC__) || defined(__clang__)
#define DULVAN_PRINTF_LIKE(format_index, first_arg)                                                \
    __attribute__((format(printf, format_index, first_arg)))
#else
#define DULVAN_PRINTF_LIKE(format_index, first_arg)
#endif

namespace dulvan {

// Standard output and standard error write "\n" as the host's console expects; called once,
// first.
void console_init();

enum class Terminal {
    none,  // a file, a pipe or a device that is no terminal
    utf8,  // a terminal that shows UTF-8: its locale says so (a Windows console always)
    other, // a terminal of another character set
};

// What the stream writes to.
Terminal terminal_kind(std::FILE* stream);

// How many columns the terminal (on Windows, the console window) that the stream writes to
// has now; 0 when the stream is no terminal or the terminal does not say.
int terminal_columns(std::FILE* stream);

// The UTF-8 encoding of the code page 437 character of byte (0x80 to 0xFF), as the host's
// converter gives it, in out (room for 4 bytes); its length, or 0 when the host has no
// converter for code page 437.
std::size_t cp437_to_utf8(unsigned char byte, char* out);

enum class StreamWrite {
    done,
    reader_gone, // the stream is a pipe whose reader has closed it
    failed,
};

// Writes size bytes to a standard stream (in text mode on Windows) after what is buffered in
// it, straight to the system. On a Windows console the bytes are taken as UTF-8 and written as
// wide characters, whatever the console's code page.
StreamWrite write_stream(std::FILE* stream, const void* data, std::size_t size);

// A reader that closed its end of standard output, or a file-size limit, no longer kills the
// process: the write fails instead.
void ignore_write_signals();

} // namespace dulvan
