// Standard output and error on POSIX hosts: the terminal's character set by its locale, code
// page 437 by iconv.
#include "host/console.h"

#include <cstring>

#include <iconv.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <dulvan/console.h>

#include "host/posix.h"

namespace dulvan {

using namespace host_detail;

StreamWrite write_stream(std::FILE* stream, const void* data, std::size_t size) {
    if (std::fflush(stream) != 0)
        return errno == EPIPE ? StreamWrite::reader_gone : StreamWrite::failed;
    const unsigned char* at = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t wrote = write(fileno(stream), at, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EPIPE) return StreamWrite::reader_gone;
        if (wrote <= 0) return StreamWrite::failed;
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return StreamWrite::done;
}

bool host_is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

namespace {

bool names_utf8(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// A locale that is named but not installed (en_US.UTF-8 on a minimal system) still says what
// the terminal shows: the name that would take effect ends in its character set.
bool locale_name_says_utf8() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        name = std::getenv(variable);
        if (name != nullptr && name[0] != '\0') break;
        name = nullptr;
    }
    const char* dot = name != nullptr ? std::strchr(name, '.') : nullptr;
    if (dot == nullptr) return false;
    char codeset[16];
    std::size_t length = std::strcspn(dot + 1, "@");
    if (length >= sizeof codeset) return false;
    std::memcpy(codeset, dot + 1, length);
    codeset[length] = '\0';
    return names_utf8(codeset);
}

// The character set that the user's locale names, read once without touching the process's
// own locale, which a program linking the library may have set.
bool locale_is_utf8() {
    static int utf8 = -1;
    if (utf8 < 0) {
        locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (user != static_cast<locale_t>(0)) {
            utf8 = names_utf8(nl_langinfo_l(CODESET, user)) ? 1 : 0;
            freelocale(user);
        } else {
            utf8 = locale_name_says_utf8() ? 1 : 0;
        }
    }
    return utf8 == 1;
}

struct Cp437Table {
    bool ready = false;
    bool usable = false;
    char utf8[128][4];
    unsigned char length[128];
};

// Filled once from iconv, a byte at a time, so that a converter that lacks one character
// fails only that one.
const Cp437Table& cp437_table() {
    static Cp437Table table;
    if (table.ready) return table;
    table.ready = true;
    iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1)) return table;
    for (int i = 0; i < 128; ++i) {
        char in = static_cast<char>(0x80 + i);
        char* in_at = &in;
        std::size_t in_left = 1;
        char* out_at = table.utf8[i];
        std::size_t out_left = sizeof table.utf8[i];
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        std::size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
        table.length[i] = done == static_cast<std::size_t>(-1) || in_left != 0
                              ? 0
                              : static_cast<unsigned char>(sizeof table.utf8[i] - out_left);
    }
    iconv_close(converter);
    table.usable = true;
    return table;
}

} // namespace

Terminal terminal_kind(std::FILE* stream) {
    if (!host_is_terminal(stream)) return Terminal::none;
    return locale_is_utf8() ? Terminal::utf8 : Terminal::other;
}

int terminal_columns(std::FILE* stream) {
    winsize size{};
    if (!host_is_terminal(stream) || ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::size_t cp437_to_utf8(unsigned char byte, char* out) {
    const Cp437Table& table = cp437_table();
    if (byte < 0x80 || !table.usable) return 0;
    std::size_t length = table.length[byte - 0x80];
    std::memcpy(out, table.utf8[byte - 0x80], length);
    return length;
}

void console_init() {}

} // namespace dulvan
