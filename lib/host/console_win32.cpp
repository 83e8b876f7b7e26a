// Standard output and error on Windows: a console is written in wide characters.
#include "host/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <dulvan/console.h>

#include "host/win32.h"

namespace dulvan {

using namespace host_detail;

namespace {

// A console shows wide characters whatever its code page; "\n" moves to a new line there.
StreamWrite write_console(HANDLE console, const char* utf8, std::size_t size) {
    if (size == 0) return StreamWrite::done;
    if (size > 1u << 30) return StreamWrite::failed;
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size), nullptr, 0);
    if (length <= 0) return StreamWrite::failed;
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size), &text[0], length);
    for (DWORD done = 0; done < text.size();) {
        DWORD wrote = 0;
        if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done),
                           &wrote, nullptr) ||
            wrote == 0)
            return StreamWrite::failed;
        done += wrote;
    }
    return StreamWrite::done;
}

} // namespace

StreamWrite write_stream(std::FILE* stream, const void* data, std::size_t size) {
    if (std::fflush(stream) != 0)
        return errno == EPIPE ? StreamWrite::reader_gone : StreamWrite::failed;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode))
        return write_console(handle, static_cast<const char*>(data), size);
    // _write keeps the stream's text mode, so "\n" still reaches a file as CR LF.
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        unsigned piece = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
        int wrote = _write(_fileno(stream), at, piece);
        DWORD error = GetLastError();
        if (wrote < 0 && (errno == EPIPE || error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE))
            return StreamWrite::reader_gone;
        if (wrote <= 0) return StreamWrite::failed;
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return StreamWrite::done;
}

bool host_is_terminal(std::FILE* stream) {
    // _isatty also holds for the NUL device; only a console has a console mode.
    DWORD mode = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return GetConsoleMode(handle, &mode) != 0;
}

Terminal terminal_kind(std::FILE* stream) {
    return host_is_terminal(stream) ? Terminal::utf8 : Terminal::none;
}

int terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!host_is_terminal(stream) || !GetConsoleScreenBufferInfo(handle, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::size_t cp437_to_utf8(unsigned char byte, char* out) {
    if (byte < 0x80) return 0;
    char in = static_cast<char>(byte);
    wchar_t character[2];
    if (MultiByteToWideChar(437, MB_ERR_INVALID_CHARS, &in, 1, character, 2) != 1) return 0;
    int length = WideCharToMultiByte(CP_UTF8, 0, character, 1, out, 4, nullptr, nullptr);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void console_init() {
    _setmode(_fileno(stdout), _O_TEXT);
    _setmode(_fileno(stderr), _O_TEXT);
}

} // namespace dulvan
